#include "service/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "service/process.h"

namespace quillvex::service {
namespace {

// Creates dir and every missing parent with `mode`; an existing folder is fine.
base::Result<> mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::Error::sys("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = mkdirAll(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(base::Error::sys("mkdir " + dir, err));
  }
  return {};
}

// Creates or truncates path with mode 0644 (under the umask) and writes data.
base::Result<> writeWhole(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::fail(base::Error::sys("open " + path, errno));
  if (auto r = base::writeAll(fd.get(), data); !r) {
    return base::fail(base::Error::sys("write " + path, r.error().sysErrno()));
  }
  // Closed here rather than by the owner: close's own failure (a delayed
  // write error) is the write's failure.
  if (::close(fd.release()) != 0) return base::fail(base::Error::sys("close " + path, errno));
  return {};
}

// systemctl with the verb and the unit name.
base::Result<> unitVerb(std::string_view verb) {
  const std::string args[] = {std::string(verb), std::string(kUnitName)};
  return systemctl(args);
}

// The trimmed standard output of `systemctl --user <query> quillvex`; empty
// when systemctl cannot be run. Its exit status carries no extra meaning here.
std::string queryUnit(std::string_view query) {
  const std::string args[] = {"--user", std::string(query), std::string(kUnitName)};
  auto done = runCapture("systemctl", args, Capture::StdoutOnly);
  if (!done) return {};
  return std::string(trimSpace(done->output));
}

}  // namespace

std::string_view statusText(Status status) {
  switch (status) {
    case Status::Active:
      return "active";
    case Status::Failed:
      return "failed";
    case Status::Inactive:
      return "inactive";
    case Status::Unknown:
      break;
  }
  return "unknown";
}

base::Result<> systemctl(std::span<const std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());

  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  auto done = runCapture("systemctl", argv, Capture::StdoutAndStderr);
  std::optional<base::Error> runErr;
  std::string_view output;
  if (!done) {
    runErr = done.error();
  } else {
    runErr = exitError(done->waitStatus);
    output = trimSpace(done->output);
  }
  if (!runErr) return {};
  return base::fail(base::Error(
      "systemctl " + joined + ": " + runErr->text() + ": " + std::string(output), *runErr));
}

base::Result<LinuxManager> newLinuxManager() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::fail(base::wrap("home dir", base::Error("$HOME is not defined")));
  }
  return LinuxManager(
      base::cleanPath(std::string(home) + "/.config/systemd/user/quillvex.service"));
}

base::Result<> LinuxManager::install() const {
  std::string dir = unitPath_.substr(0, unitPath_.find_last_of('/'));
  if (auto made = mkdirAll(dir, 0755); !made) {
    return base::fail(base::wrap("mkdir unit dir", made.error()));
  }
  if (auto wrote = writeWhole(unitPath_, kUnitFile); !wrote) {
    return base::fail(base::wrap("write unit", wrote.error()));
  }
  const std::string reload[] = {"daemon-reload"};
  return systemctl(reload);
}

base::Result<> LinuxManager::uninstall() const {
  static_cast<void>(unitVerb("stop"));
  static_cast<void>(unitVerb("disable"));
  if (::unlink(unitPath_.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::wrap("remove unit", base::Error::sys("remove " + unitPath_, errno)));
  }
  const std::string reload[] = {"daemon-reload"};
  static_cast<void>(systemctl(reload));
  return {};
}

base::Result<> LinuxManager::enable() const {
  return unitVerb("enable");
}
base::Result<> LinuxManager::disable() const {
  return unitVerb("disable");
}
base::Result<> LinuxManager::start() const {
  return unitVerb("start");
}
base::Result<> LinuxManager::stop() const {
  return unitVerb("stop");
}
base::Result<> LinuxManager::restart() const {
  return unitVerb("restart");
}

Status LinuxManager::status() const {
  std::string out = queryUnit("is-active");
  if (out == "active") return Status::Active;
  if (out == "failed") return Status::Failed;
  if (out == "inactive") return Status::Inactive;
  return Status::Unknown;
}

bool LinuxManager::isEnabled() const {
  return queryUnit("is-enabled") == "enabled";
}

}  // namespace quillvex::service
