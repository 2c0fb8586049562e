// What the installed unit needs beyond the unit file, checked after `enable`
// and `install-service` so that the user hears of a gap before it costs the
// agent: the program the unit runs, and lingering, without which systemd
// stops the user's services when the user's last login ends.
//
// Each check returns one line for standard error (ended by a line feed), or
// nothing when all is well or the answer cannot be had. Neither fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillvex::service {

// The program the unit's ExecStart runs.
inline constexpr std::string_view kInstalledProgram = "/usr/local/bin/quillvex";
// systemd-logind keeps one file per lingering user in this folder, named
// after the user.
inline constexpr std::string_view kLingerDir = "/var/lib/systemd/linger";

// Test settings: environment variables that put the two places above in a
// test's own folders. Not meant for anything else.
inline constexpr const char* kInstalledProgramSetting = "QUILLVEX_TEST_INSTALLED_PROGRAM";
inline constexpr const char* kLingerDirSetting = "QUILLVEX_TEST_LINGER_DIR";

// The note for an installed program that is missing or is no executable file
// for this user, saying how to install it; nothing when it is in place (or
// its folder cannot be searched, which says nothing about the file).
std::optional<std::string> installedProgramNote();

// The note for a user (this process's real user) who does not linger: the
// agent stops with the user's last login, and the command that keeps it
// running; nothing when the user lingers, has no name, or the folder cannot
// be read.
std::optional<std::string> lingerNote();

}  // namespace quillvex::service
