#include "session/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "session/session.h"

namespace quillvex::session {
namespace {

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
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> openPty() {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::fail(base::Error::sys("open pty", errno));
  if (::grantpt(master.get()) != 0) return base::fail(base::Error::sys("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return base::fail(base::Error::sys("unlockpt", errno));
  base::UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    // Kernels before 4.13: open the terminal side by its name.
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0)
      return base::fail(base::Error::sys("ptsname", errno));
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return base::fail(base::Error::sys(std::string("open ") + name, errno));
  }
  return std::pair{std::move(master), std::move(slave)};
}

}  // namespace

std::vector<std::string> sessionEnv(const std::vector<std::string>& env, std::string_view id) {
  std::vector<std::string> all = env;
  std::string_view value;
  if (envValueEmpty(env, "TERM", &value) || value == "dumb") all.push_back("TERM=xterm-256color");
  if (envValueEmpty(env, "COLORTERM", &value)) all.push_back("COLORTERM=truecolor");
  all.push_back(std::string(kSessionIDVariable) + "=" + std::string(id));

  // Keep the last entry of each name, in the order of those last entries.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

base::Result<PtyProcess> startOnPty(const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, std::uint16_t cols,
                                    std::uint16_t rows, const std::string& workDir) {
  auto pty = openPty();
  if (!pty) return base::fail(pty.error());
  auto& [master, slave] = *pty;

  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
    return base::fail(base::Error::sys("set pty size", errno));

  // The shell leads a new session whose controlling terminal is the PTY, with
  // the terminal side as its standard input, output and error.
  const int slaveFd = slave.get();
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();
  auto pid = base::spawn(path, argv, env, [slaveFd, dir]() -> int {
    if (::setsid() < 0 || ::ioctl(slaveFd, TIOCSCTTY, 0) < 0) return errno;
    if (dir != nullptr && ::chdir(dir) != 0) {
      // The folder cannot be entered: the shell starts where the agent is,
      // since a session in another folder beats no session.
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slaveFd, fd) < 0) return errno;
    }
    if (slaveFd > 2) ::close(slaveFd);
    return 0;
  });
  if (!pid) return base::fail(pid.error());
  slave.reset();  // the agent's copy of the terminal side

  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return PtyProcess{std::move(master), *pid};
}

}  // namespace quillvex::session
