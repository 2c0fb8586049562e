// The agent as a systemd user service: the unit file quillvex.service in the
// user's own systemd folder, and `systemctl --user` for everything else
// (reloading unit files, autostart, start, stop, restart, state queries).
//
// Thread safety: a LinuxManager is an immutable value; its operations may run
// from any thread. They act on the unit file and on the user's service
// manager as they are at the time, without coordinating with each other.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::service {

// The unit's name on every systemctl command line; systemctl adds ".service".
inline constexpr std::string_view kUnitName = "quillvex";

// The unit file, byte for byte: 13 lines, each ended by a line feed, 218
// bytes. It runs the installed program as the agent and restarts it 5 seconds
// after a failure.
inline constexpr std::string_view kUnitFile =
    "[Unit]\n"
    "Description=Quillvex Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/quillvex run\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The service's state as systemd reports it.
enum class Status { Active, Failed, Inactive, Unknown };

// "active", "failed", "inactive" or "unknown".
std::string_view statusText(Status status);

// Runs `systemctl --user <args>` and waits for it. Fails, when systemctl
// cannot be started or exits with a status other than 0, with
// "systemctl <args joined by blanks>: <run error>: <output trimmed>", where
// the output is its standard output and error together, in the order written.
base::Result<> systemctl(std::span<const std::string> args);

class LinuxManager {
 public:
  // Full path of the unit file, e.g. /home/u/.config/systemd/user/quillvex.service.
  const std::string& unitPath() const { return unitPath_; }

  // Writes the unit file (its folder created 0755, the file 0644, both under
  // the umask), then reloads systemd's unit files. A unit written before a
  // failed reload stays in place.
  base::Result<> install() const;
  // Stops and disables the service (failures ignored), removes the unit file
  // (a missing one is no error) and reloads systemd's unit files (ignored).
  base::Result<> uninstall() const;

  base::Result<> enable() const;
  base::Result<> disable() const;
  base::Result<> start() const;
  base::Result<> stop() const;
  base::Result<> restart() const;

  // `systemctl --user is-active`: never fails; anything but "active",
  // "failed" or "inactive" (no output, systemctl missing) is Unknown.
  service::Status status() const;
  // `systemctl --user is-enabled`: true exactly when it prints "enabled".
  bool isEnabled() const;

 private:
  friend base::Result<LinuxManager> newLinuxManager();
  explicit LinuxManager(std::string unitPath) : unitPath_(std::move(unitPath)) {}

  std::string unitPath_;  // constant after construction
};

// The manager for the user in HOME; fails with "home dir: $HOME is not
// defined" when HOME is unset or empty. Touches nothing on disk.
base::Result<LinuxManager> newLinuxManager();

}  // namespace quillvex::service
