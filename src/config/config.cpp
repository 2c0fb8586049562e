#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include <yaml-cpp/yaml.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "config/yaml_scalar.h"

namespace quillvex::config {
namespace {

constexpr mode_t kDirMode = 0700;

// The fields in file order, with their keys.
struct Field {
  std::string_view key;
  std::string Config::*member;
};
constexpr std::array<Field, 5> kFields = {{
    {"api_url", &Config::apiURL},
    {"gateway_url", &Config::gatewayURL},
    {"agent_token", &Config::agentToken},
    {"host_id", &Config::hostID},
    {"device_name", &Config::deviceName},
}};

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for every folder it creates; existing ones keep
// their mode.
base::Result<> makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::Error::sys("mkdir " + dir, ENOTDIR));
  }
  // ENOTDIR: a file stands in place of an ancestor; the walk up names it.
  if (errno != ENOENT && errno != ENOTDIR)
    return base::fail(base::Error::sys("stat " + dir, errno));
  std::string parent = parentOf(dir);
  if (parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return base::fail(base::Error::sys("mkdir " + dir, errno));
  }
  return {};
}

// The file a save replaces: the path itself, or the target of a symbolic
// link at the path (so that the link survives the rename).
std::string saveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Replaces `path` with `data`: temporary file beside it, write, fsync,
// rename, fsync of the folder. On failure the temporary is removed and the
// earlier file is untouched. Errors read "<step> <path>: <reason>".
base::Result<> replaceFile(const std::string& path, std::string_view data) {
  const std::string target = saveTarget(path);
  const std::string dir = parentOf(target);
  std::string tmp = dir + "/.agent.yaml.tmp-XXXXXX";
  // mkostemp creates the file with mode 0600 under the umask.
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::fail(base::Error::sys("open " + path, errno));
  base::ScopeExit removeTemp([&tmp] { ::unlink(tmp.c_str()); });

  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return base::fail(base::Error::sys("chmod " + path, errno));
    }
  }
  if (auto r = base::writeAll(fd.get(), data); !r) {
    return base::fail(base::Error::sys("write " + path, r.error().sysErrno()));
  }
  if (::fsync(fd.get()) != 0) return base::fail(base::Error::sys("sync " + path, errno));
  // Closed here rather than by the owner: close's own failure (a delayed
  // write error) is the save's failure.
  if (::close(fd.release()) != 0) return base::fail(base::Error::sys("close " + path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return base::fail(base::Error::sys("rename " + path, errno));
  }
  removeTemp.release();
  // The new content is in place; syncing the folder only makes the rename
  // durable sooner, so its failure (some file systems refuse) is not reported.
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return {};
}

// Reads the configuration file at `path`: a regular file (a symbolic link to
// one is followed) of at most kMaxConfigSize bytes. The open never blocks and
// never makes the file a controlling terminal, so a FIFO or a device put in
// its place is refused at once rather than waited on or read without end.
// A missing file gives the "config not found" error; every other failure is
// wrapped as "read config: ...".
base::Result<std::string> readConfigText(const std::string& path) {
  auto readError = [&](base::Error cause) { return base::fail(base::wrap("read config", cause)); };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return base::fail("config not found at " + path + " \u2014 run 'quillvex register' first");
    }
    return readError(base::Error::sys("open " + path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return readError(base::Error::sys("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return readError(base::Error(path + ": not a regular file"));
  if (st.st_size > static_cast<off_t>(kMaxConfigSize)) {
    return readError(base::Error(path + ": file too large"));
  }
  // The size is checked again while reading: the file may grow after fstat.
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(base::Error::sys("read " + path, errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigSize) {
      return readError(base::Error(path + ": file too large"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

std::string lineOf(const YAML::Node& n) {
  return "line " + std::to_string(n.Mark().line + 1);
}

}  // namespace

base::Result<std::string> filePath() {
  std::string dir = envOrEmpty("XDG_CONFIG_HOME");
  std::string reason;
  if (dir.empty()) {
    reason = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  } else if (dir.front() != '/') {
    reason = "path in $XDG_CONFIG_HOME is relative";
    dir.clear();
  }
  if (dir.empty()) {
    std::string home = envOrEmpty("HOME");
    if (home.empty()) {
      return base::fail(base::wrap("cannot determine config directory",
                                   base::Error(reason + "\n$HOME is not defined")));
    }
    dir = home + "/.config";
  }
  return base::cleanPath(dir + "/quillvex/agent.yaml");
}

base::Result<std::string> marshal(const Config& cfg) {
  std::string out;
  for (const auto& f : kFields) {
    auto scalar = yamlScalar(cfg.*f.member);
    if (!scalar) return base::fail(std::string(f.key) + ": " + scalar.error().text());
    out += f.key;
    out += ": ";
    out += *scalar;
    out += '\n';
  }
  return out;
}

base::Result<Config> unmarshal(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Config cfg;
    if (root.IsNull()) return cfg;
    if (!root.IsMap()) {
      return base::fail("yaml: " + lineOf(root) + ": expected a mapping, found " + kindName(root));
    }
    std::map<std::string, int> seen;  // key -> line of its first use
    for (const auto& kv : root) {
      const YAML::Node& key = kv.first;
      if (!key.IsScalar()) continue;
      const int line = key.Mark().line + 1;
      if (auto [it, fresh] = seen.emplace(key.Scalar(), line); !fresh) {
        return base::fail("yaml: " + lineOf(key) + ": mapping key " + base::quote(key.Scalar()) +
                          " already defined at line " + std::to_string(it->second));
      }
      for (const auto& f : kFields) {
        if (key.Scalar() != f.key) continue;
        const YAML::Node& value = kv.second;
        if (value.IsNull()) {
          (cfg.*f.member).clear();
        } else if (value.IsScalar()) {
          cfg.*f.member = value.Scalar();
        } else {
          return base::fail("yaml: " + lineOf(value) + ": cannot read " + kindName(value) +
                            " as the text of " + std::string(f.key));
        }
      }
    }
    return cfg;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::fail("yaml: " + e.msg);
    return base::fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
}

base::Result<Config> load() {
  auto path = filePath();
  if (!path) return base::fail(path.error());
  auto text = readConfigText(*path);
  if (!text) return base::fail(text.error());
  auto cfg = unmarshal(*text);
  if (!cfg) return base::fail(base::wrap("parse config", cfg.error()));
  return cfg;
}

base::Result<> save(const Config& cfg) {
  auto path = filePath();
  if (!path) return base::fail(path.error());
  if (auto r = makeDirs(parentOf(*path)); !r) {
    return base::fail(base::wrap("create config dir", r.error()));
  }
  auto text = marshal(cfg);
  if (!text) return base::fail(base::wrap("marshal config", text.error()));
  if (auto r = replaceFile(*path, *text); !r) {
    return base::fail(base::wrap("write config", r.error()));
  }
  return {};
}

base::Result<> remove() {
  auto path = filePath();
  if (!path) return base::fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::wrap("remove config", base::Error::sys("remove " + *path, errno)));
  }
  return {};
}

}  // namespace quillvex::config
