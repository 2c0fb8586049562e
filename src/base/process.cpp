#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

extern char** environ;

namespace quillvex::base {
namespace {

std::string lookContext(std::string_view name) {
  return "exec: " + quote(name);
}

// 0 when path is an executable regular file, else the errno that says why not.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

// The child's side of spawn(), after the fork: only async-signal-safe calls.
// Reports a failure's errno through reportFd.
[[noreturn]] void runChild(const ChildSetup& setup, int reportFd, const char* path, int programFd,
                           char* const* argv, char* const* envp) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = setup ? setup() : 0;
  if (err == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (programFd >= 0) {
      ::fcntl(programFd, F_SETFD, 0);
      ::execveat(programFd, "", argv, envp, AT_EMPTY_PATH);
    } else {
      ::execve(path, argv, envp);
    }
    err = errno;
  }
  while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Pointers to the entries, null-terminated, as execve takes them.
std::vector<char*> cArray(std::span<const std::string> items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> lookPath(std::string_view name, std::string_view pathVar) {
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    if (int err = executableError(file); err != 0) return fail(Error::sys(lookContext(name), err));
    return file;
  }
  if (!name.empty()) {
    std::string_view rest = pathVar;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        if (executableError(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail(lookContext(name) + ": executable file not found in $PATH");
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(Error::sys("fcntl", errno));
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::sys("pipe", errno));
  // Each end is owned from here on, whatever fails next.
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto r = aboveStdio(std::move(readEnd));
  if (!r) return fail(r.error());
  auto w = aboveStdio(std::move(writeEnd));
  if (!w) return fail(w.error());
  return std::pair{std::move(*r), std::move(*w)};
}

Result<pid_t> spawn(const std::string& path, std::span<const std::string> argv,
                    std::span<const std::string> env, const ChildSetup& setup,
                    std::string_view execContext, int programFd) {
  // The report pipe's write end must survive the setup's dup2()s onto 0-2.
  auto report = makePipe();
  if (!report) return fail(report.error());
  auto& [reportRead, reportWrite] = *report;

  const std::vector<char*> argvp = cArray(argv);
  const std::vector<char*> envp = cArray(env);

  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0)
    runChild(setup, reportWrite.get(), path.c_str(), programFd, argvp.data(), envp.data());
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  reportWrite.reset();
  if (pid < 0) return fail(Error::sys("fork", forkErr));

  // End of input: the exec closed the pipe. An errno: the child failed.
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail(
      Error::sys(execContext.empty() ? lookContext(path) : std::string(execContext), childErr));
}

}  // namespace quillvex::base
