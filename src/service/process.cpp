#include "service/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quillvex::service {
namespace {

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves fd to a number above 2 (close-on-exec), so that the child's dup2 onto
// 0, 1 and 2 never overwrites a descriptor it still has to copy.
base::Result<UniqueFd> aboveStdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::fail(base::Error::sys("fcntl", errno));
  return UniqueFd(moved);
}

// A pipe whose two ends are close-on-exec and above the standard descriptors.
base::Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::sys("pipe", errno));
  auto r = aboveStdio(fds[0]);  // each call owns its descriptor from here on
  auto w = aboveStdio(fds[1]);
  if (!r) return base::fail(r.error());
  if (!w) return base::fail(w.error());
  return std::pair{std::move(*r), std::move(*w)};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of `program`: itself when it holds a slash, else the first
// executable regular file of that name in an absolute PATH folder.
base::Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) ::confstr(_CS_PATH, path.data(), n);
    if (!path.empty() && path.back() == '\0') path.pop_back();
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + name;
    if (isExecutableFile(full)) return full;
  }
  return base::fail("exec " + name + ": executable file not found in $PATH");
}

// Reads fd to its end, appending to out.
base::Result<> readAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return base::fail(base::Error::sys("read output", errno));
    }
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   Capture capture) {
  auto path = lookPath(program);
  if (!path) return base::fail(path.error());

  // Everything the child needs is built before fork: it may not allocate.
  std::string argv0(program);
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  std::vector<std::string> argsCopy(args.begin(), args.end());
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int nullRaw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullRaw < 0) return base::fail(base::Error::sys("open /dev/null", errno));
  auto devNull = aboveStdio(nullRaw);
  if (!devNull) return base::fail(devNull.error());
  auto out = makePipe();
  if (!out) return base::fail(out.error());
  // Carries errno from a failed execve back to us; closed by a successful one.
  auto execErr = makePipe();
  if (!execErr) return base::fail(execErr.error());

  const int nullFd = devNull->get();
  const int outW = out->second.get();
  const int errW = capture == Capture::StdoutAndStderr ? outW : nullFd;
  const int reportW = execErr->second.get();
  const char* file = path->c_str();

  pid_t pid = ::fork();
  if (pid < 0) return base::fail(base::Error::sys("fork", errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::dup2(nullFd, 0) < 0 || ::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) {
      int e = errno;
      ssize_t ignored = ::write(reportW, &e, sizeof e);
      static_cast<void>(ignored);
      ::_exit(127);
    }
    ::execve(file, argv.data(), environ);
    int e = errno;
    ssize_t ignored = ::write(reportW, &e, sizeof e);
    static_cast<void>(ignored);
    ::_exit(127);
  }

  out->second.reset();
  execErr->second.reset();
  devNull->reset();

  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(execErr->first.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    waitFor(pid);
    return base::fail(base::Error::sys("exec " + *path, childErr));
  }

  Completed done;
  auto read = readAll(out->first.get(), done.output);
  done.waitStatus = waitFor(pid);
  if (!read) return base::fail(read.error());
  return done;
}

std::optional<base::Error> exitError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) {
    const char* descr = ::sigdescr_np(WTERMSIG(waitStatus));
    std::string text = descr ? descr : std::to_string(WTERMSIG(waitStatus));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return base::Error("signal: " + text);
  }
  return base::Error("wait status " + std::to_string(waitStatus));
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

}  // namespace quillvex::service
