// The seven commands that drive the agent's systemd user service. They take
// no arguments; further words on the command line are ignored.
#include <unistd.h>

#include <string_view>

#include "base/io.h"
#include "cli/commands.h"
#include "service/manager.h"
#include "service/readiness.h"

namespace quillvex::cli {
namespace {

using ManagerOp = base::Result<> (service::LinuxManager::*)() const;

// Writes all of `text` to the descriptor; output failures are not reported.
void writeTo(int fd, std::string_view text) {
  (void)base::writeAll(fd, text);
}

// Makes the manager, runs `op` on it and, when it succeeded, prints `line`.
base::Result<> runServiceOp(ManagerOp op, std::string_view line) {
  auto manager = service::newLinuxManager();
  if (!manager) return base::fail(manager.error());
  if (auto done = ((*manager).*op)(); !done) return done;
  writeTo(STDOUT_FILENO, std::string(line) + "\n");
  return {};
}

// After the command's own output: what would keep the enabled unit from
// running the agent, or from keeping it running after the user logs out.
void printReadinessNotes() {
  if (auto note = service::installedProgramNote()) writeTo(STDERR_FILENO, *note);
  if (auto note = service::lingerNote()) writeTo(STDERR_FILENO, *note);
}

}  // namespace

base::Result<> cmdServiceStart(Args) {
  return runServiceOp(&service::LinuxManager::start, "quillvex started");
}

base::Result<> cmdServiceStop(Args) {
  return runServiceOp(&service::LinuxManager::stop, "quillvex stopped");
}

base::Result<> cmdServiceRestart(Args) {
  return runServiceOp(&service::LinuxManager::restart, "quillvex restarted");
}

base::Result<> cmdServiceEnable(Args) {
  if (auto done = runServiceOp(&service::LinuxManager::enable, "autostart enabled"); !done) {
    return done;
  }
  printReadinessNotes();
  return {};
}

base::Result<> cmdServiceDisable(Args) {
  return runServiceOp(&service::LinuxManager::disable, "autostart disabled");
}

base::Result<> cmdUninstallService(Args) {
  return runServiceOp(&service::LinuxManager::uninstall, "service uninstalled");
}

// Writes the unit and enables autostart; a failed enable is only a warning,
// since the unit is in place and `enable` can be run again. Does not start
// the service.
base::Result<> cmdInstallService(Args) {
  auto manager = service::newLinuxManager();
  if (!manager) return base::fail(manager.error());
  if (auto installed = manager->install(); !installed) return installed;
  if (auto enabled = manager->enable(); !enabled) {
    writeTo(STDERR_FILENO, "warning: enable failed: " + enabled.error().text() + "\n");
  }
  writeTo(STDOUT_FILENO, "service installed and enabled for autostart\n");
  printReadinessNotes();
  return {};
}

}  // namespace quillvex::cli
