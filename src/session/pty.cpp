#include "session/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string_view>
#include <utility>

#include "base/quote.h"

namespace quillvex::session {
namespace {

// Closes a descriptor on every exit path unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string execContext(const std::string& file) {
  return "exec: " + base::quote(file);
}

// 0 when path is an executable regular file, else the errno that says why not.
int executableError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool envValueEmpty(const std::vector<std::string>& env, std::string_view name,
                   std::string_view* value) {
  // The later entry wins, as it will in the shell's environment.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e = *it;
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=') {
      *value = e.substr(name.size() + 1);
      return value->empty();
    }
  }
  *value = {};
  return true;
}

// Opens the controller side of a new PTY and its terminal side, both
// close-on-exec from the start so that no concurrently started program
// inherits them.
base::Result<std::pair<int, int>> openPty() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return base::fail(base::Error::sys("open pty", errno));
  if (::grantpt(master.get()) != 0) return base::fail(base::Error::sys("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return base::fail(base::Error::sys("unlockpt", errno));
  int slave = ::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    // Kernels before 4.13: open the terminal side by its name.
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0)
      return base::fail(base::Error::sys("ptsname", errno));
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return base::fail(base::Error::sys(std::string("open ") + name, errno));
  }
  return std::pair{master.release(), slave};
}

// The child's side of startOnPty, between fork and exec: only
// async-signal-safe calls. Reports a failure's errno through errFd.
[[noreturn]] void childExec(int slave, int errFd, const char* path, char* const* argv,
                            char* const* envp) {
  // Dispositions the agent set up (ignored SIGPIPE, handlers) are not the
  // shell's: every signal goes back to its default, then the mask is cleared.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) {
    err = errno;
  } else {
    for (int fd = 0; fd < 3 && err == 0; ++fd) {
      if (::dup2(slave, fd) < 0) err = errno;
    }
  }
  if (err == 0) {
    if (slave > 2) ::close(slave);
    // Whatever the rest of the process forgot to mark close-on-exec (a socket
    // of the gateway link, a local connection) does not reach the shell.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    err = errno;
  }
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

base::Result<std::string> lookPath(const std::string& file, const std::string& pathVar) {
  if (file.find('/') != std::string::npos) {
    if (int err = executableError(file); err != 0)
      return base::fail(base::Error::sys(execContext(file), err));
    return file;
  }
  if (!file.empty()) {
    std::string_view rest = pathVar;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries would resolve against the agent's working
      // directory; they are skipped.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        candidate += '/';
        candidate += file;
        if (executableError(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::fail(execContext(file) + ": executable file not found in $PATH");
}

std::vector<std::string> sessionEnv(const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  std::string_view value;
  if (envValueEmpty(env, "TERM", &value) || value == "dumb") all.push_back("TERM=xterm-256color");
  if (envValueEmpty(env, "COLORTERM", &value)) all.push_back("COLORTERM=truecolor");

  // Keep the last entry of each name, in the order of those last entries.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

base::Result<PtyProcess> startOnPty(const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, std::uint16_t cols,
                                    std::uint16_t rows) {
  auto pair = openPty();
  if (!pair) return base::fail(pair.error());
  Fd master(pair->first), slave(pair->second);

  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
    return base::fail(base::Error::sys("set pty size", errno));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::fail(base::Error::sys("pipe", errno));
  Fd errRead(pipeFds[0]), errWrite(pipeFds[1]);

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<char*> argvp, envp;
  for (const auto& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Signals stay blocked across the fork so that no handler of the agent runs
  // in the child before the child has reset the dispositions.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) childExec(slave.get(), errWrite.get(), path.c_str(), argvp.data(), envp.data());
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  slave.reset();  // the agent's copy of the terminal side, whether or not the start worked
  errWrite.reset();
  if (pid < 0) return base::fail(base::Error::sys("fork", forkErr));

  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::Error::sys(execContext(path), childErr));
  }

  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return PtyProcess{master.release(), pid};
}

}  // namespace quillvex::session
