#include "service/readiness.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quillvex::service {
namespace {

// The test setting `name` when set and not empty, else `fallback`.
std::string placeOf(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// The login name of this process's real user; empty when it has none.
std::string userName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

}  // namespace

std::optional<std::string> installedProgramNote() {
  const std::string path = placeOf(kInstalledProgramSetting, kInstalledProgram);
  constexpr std::string_view kHow =
      ", which the service runs; install it with: sudo cmake --install build/release\n";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return "note: " + path + " does not exist" + std::string(kHow);
    }
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return std::nullopt;
  return "note: " + path + " is not an executable file" + std::string(kHow);
}

std::optional<std::string> lingerNote() {
  const std::string user = userName();
  if (user.empty()) return std::nullopt;
  const std::string file = placeOf(kLingerDirSetting, kLingerDir) + "/" + user;
  struct stat st {};
  // No file (or no folder, before anybody lingered) is off; a folder that
  // cannot be read says nothing.
  if (::lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    return std::nullopt;
  }
  return "note: lingering is off for " + user + ", so the agent will stop when " + user +
         "'s last login ends; to keep it running after logout, run: loginctl enable-linger " +
         user + "\n";
}

}  // namespace quillvex::service
