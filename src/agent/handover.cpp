#include "agent/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "agent/agent.h"
#include "agent/saved_server.h"
#include "base/fd.h"
#include "base/io.h"
#include "service/process.h"
#include "session/saved_session.h"

namespace quillvex::agent {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// Sets or clears close-on-exec on every descriptor of `fds`.
void setCloseOnExec(const std::vector<int>& fds, bool on) {
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
  }
}

}  // namespace
}  // namespace quillvex::agent

// The configuration as the record carries it, under the file's own keys.
namespace quillvex::config {

void writeJSON(proto::JsonWriter& w, const Config& c) {
  w.beginObject();
  w.field("api_url", c.apiURL);
  w.field("gateway_url", c.gatewayURL);
  w.field("agent_token", c.agentToken);
  w.field("host_id", c.hostID);
  w.field("device_name", c.deviceName);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, Config& c) {
  r.string("api_url", c.apiURL);
  r.string("gateway_url", c.gatewayURL);
  r.string("agent_token", c.agentToken);
  r.string("host_id", c.hostID);
  r.string("device_name", c.deviceName);
}

}  // namespace quillvex::config

namespace quillvex::agent {

void writeJSON(proto::JsonWriter& w, const Handover& h) {
  w.beginObject();
  w.fieldInt("format", h.format);
  w.field("version", h.version);
  if (h.config) {
    w.key("config");
    config::writeJSON(w, *h.config);
  }
  w.key("sessions");
  w.beginArray();
  for (const auto& s : h.sessions) session::writeJSON(w, s);
  w.endArray();
  w.key("server");
  writeJSON(w, h.server);
  w.key("scrollbacks");
  w.beginArray();
  for (std::uint64_t n : h.scrollbacks) w.uint64(n);
  w.endArray();
  if (h.arenaFd >= 0) {
    w.key("arena");
    w.beginObject();
    w.fieldInt("fd", h.arenaFd);
    w.key("slot_size");
    w.uint64(h.arenaSlotSize);
    w.endObject();
  }
  w.endObject();
}

namespace {

// The "arena" object of a record.
struct SavedArena {
  std::int64_t fd = -1;
  std::int64_t slotSize = 0;
};

void readJSON(proto::ObjectReader& r, SavedArena& a) {
  r.int64("fd", a.fd);
  r.int64("slot_size", a.slotSize);
}

}  // namespace

void readJSON(proto::ObjectReader& r, Handover& h) {
  r.int64("format", h.format);
  if (!r.ok() || h.format < kOldestHandoverFormat || h.format > kHandoverFormat) {
    return;  // the rest may mean something else
  }
  r.string("version", h.version);
  // A record of an image that did not carry its configuration lacks it.
  if (const auto* v = r.find("config"); v != nullptr && !v->is_null()) {
    config::Config c;
    r.record("config", c);
    h.config = std::move(c);
  }
  r.list("sessions", h.sessions);
  r.record("server", h.server);
  if (h.format < 2 || !r.ok()) return;
  const auto* list = r.find("scrollbacks");
  if (list == nullptr || !list->is_array()) {
    r.fail(r.describe("scrollbacks") + ": not a list");
    return;
  }
  for (const auto& n : list->get_array()) {
    if (n.is_uint64()) {
      h.scrollbacks.push_back(n.get_uint64());
    } else if (n.is_int64() && n.get_int64() >= 0) {
      h.scrollbacks.push_back(static_cast<std::uint64_t>(n.get_int64()));
    } else {
      r.fail(r.describe("scrollbacks") + ": not a length");
      return;
    }
  }
  if (h.format < 3) return;
  if (const auto* v = r.find("arena"); v != nullptr && !v->is_null()) {
    SavedArena a;
    r.record("arena", a);
    if (!r.ok()) return;
    // An arena that cannot be is left out: the sessions that name a slot
    // of it fail, each on its own, and the others go on.
    if (a.fd > 2 && a.fd <= std::numeric_limits<int>::max() && a.slotSize > 0) {
      h.arenaFd = static_cast<int>(a.fd);
      h.arenaSlotSize = static_cast<std::uint64_t>(a.slotSize);
    }
  }
}

std::vector<int> handoverFds(const Handover& h) {
  std::vector<int> fds;
  for (const auto& s : h.sessions) fds.push_back(s.terminal);
  if (h.server.listener >= 0) fds.push_back(h.server.listener);
  if (h.server.lock >= 0) fds.push_back(h.server.lock);
  for (const auto& v : h.server.viewers) fds.push_back(v.fd);
  if (h.arenaFd >= 0) fds.push_back(h.arenaFd);
  return fds;
}

std::string formatsLine() {
  std::string line;
  for (std::int64_t f = kOldestHandoverFormat; f <= kHandoverFormat; ++f) {
    if (!line.empty()) line += ' ';
    line += std::to_string(f);
  }
  return line + "\n";
}

std::string runningProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return path;
}

base::Result<ProgramFile> checkSuccessor(const std::string& path, std::chrono::milliseconds limit) {
  const std::string name = "program file " + path;
  if (path.empty()) return base::fail("program file unknown");
  // Opening never blocks on a FIFO or takes a terminal for this process.
  ProgramFile file{
      .path = path,
      .fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
  if (!file.fd) return base::fail(name + ": " + base::Error::sys("open", errno).text());
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    return base::fail(name + ": " + base::Error::sys("stat", errno).text());
  }
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if ((st.st_mode & 0111) == 0) return base::fail(name + ": not executable");
  char magic[2] = {};
  file.script =
      ::pread(file.fd.get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  auto done = service::runCapture(path, std::vector<std::string>{std::string(kFormatsCommand)},
                                  service::RunOptions{.capture = service::Capture::StdoutOnly,
                                                      .limit = limit,
                                                      .maxOutput = kMaxFormatsAnswer,
                                                      .programFd = file.fd.get()});
  if (!done) return base::fail(name + " " + done.error().text());
  if (WIFSIGNALED(done->waitStatus)) {
    return base::fail(name + " was killed by signal " + std::to_string(WTERMSIG(done->waitStatus)));
  }
  if (auto err = service::exitError(done->waitStatus)) {
    return base::fail(name + " exited with " + err->text());
  }
  std::istringstream in(done->output);
  std::string word, seen;
  while (in >> word) {
    if (word == std::to_string(kHandoverFormat)) return file;
    seen += (seen.empty() ? "" : ", ") + word;
  }
  if (seen.empty()) return base::fail(name + " reads no handover format");
  return base::fail(name + " reads handover formats " + seen + ", not " +
                    std::to_string(kHandoverFormat));
}

base::Result<base::UniqueFd> writeHandover(Handover& h) {
  // A scrollback in a slot of the arena stays there; the others go after
  // the record as they are, straight from where they lie (a paused
  // session's ring): no encoding, one copy.
  h.format = kHandoverFormat;
  std::vector<std::pair<std::vector<std::uint8_t>, session::RingBuffer::Slice>> raw;
  raw.reserve(h.sessions.size());
  h.scrollbacks.clear();
  std::uint64_t total = 0;
  for (auto& s : h.sessions) {
    if (h.arenaFd < 0) s.slot.reset();
    if (s.slot) {
      s.scrollback.clear();
      s.held = {};
    }
    const std::uint64_t n = s.scrollback.size() + s.held.size();
    h.scrollbacks.push_back(n);
    total += n;
    raw.emplace_back(std::move(s.scrollback), s.held);
    s.scrollback.clear();
    s.held = {};
  }
  std::string record = proto::toJSON(h);
  record.push_back('\0');
  base::UniqueFd mem(::memfd_create("quillvex-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return base::fail(base::Error::sys("memfd_create", errno));
  // One size for the whole file first, so the writes below never grow it
  // piece by piece.
  if (::ftruncate(mem.get(), static_cast<off_t>(record.size() + total)) != 0)
    return base::fail(base::Error::sys("write handover", errno));
  auto put = [&](std::span<const std::uint8_t> bytes) -> base::Result<> {
    if (bytes.empty()) return {};
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto r = base::writeAll(mem.get(), view); !r)
      return base::fail(base::wrap("write handover", r.error()));
    return {};
  };
  if (auto r = put({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()}); !r)
    return base::fail(r.error());
  for (const auto& [bytes, held] : raw) {
    for (auto part : {std::span<const std::uint8_t>(bytes), held.first, held.second}) {
      if (auto r = put(part); !r) return base::fail(r.error());
    }
  }
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return base::fail(base::Error::sys("seal handover", errno));
  }
  return mem;
}

base::Error execSuccessor(const ProgramFile& program, const std::vector<std::string>& argv,
                          Handover& h) {
  auto written = writeHandover(h);
  if (!written) return written.error();
  base::UniqueFd mem = std::move(*written);
  std::vector<int> fds = handoverFds(h);
  fds.push_back(mem.get());
  // A script's interpreter reads it through the descriptor, which must then
  // stay open; a program's image is loaded by the exec itself.
  if (program.script) fds.push_back(program.fd.get());
  const std::string env(kHandoverEnv);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  setCloseOnExec(fds, false);
  ::setenv(env.c_str(), std::to_string(mem.get()).c_str(), 1);
  ::execveat(program.fd.get(), "", args.data(), environ, AT_EMPTY_PATH);
  const int err = errno;
  ::unsetenv(env.c_str());
  setCloseOnExec(fds, true);
  return base::wrap("exec " + program.path, base::Error::sys("execve", err));
}

std::optional<int> takeHandoverFd() {
  const std::string env(kHandoverEnv);
  const char* v = std::getenv(env.c_str());
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  const bool valid = *v != '\0' && *end == '\0' && errno == 0 && n > 2 && n < 1 << 20;
  ::unsetenv(env.c_str());
  if (!valid) return std::nullopt;
  return static_cast<int>(n);
}

std::vector<pid_t> reapStrays(const std::vector<pid_t>& keep, std::chrono::milliseconds limit) {
  std::vector<pid_t> strays;
  const pid_t self = ::getpid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return strays;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses.
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != self) continue;
    if (std::find(keep.begin(), keep.end(), pid) == keep.end()) {
      strays.push_back(static_cast<pid_t>(pid));
    }
  }
  std::vector<pid_t> reaped;
  for (pid_t pid : strays) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : strays) {
    for (;;) {
      const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
      if (got == pid) reaped.push_back(pid);
      if (got != 0 && !(got < 0 && errno == EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::poll(nullptr, 0, 10);
    }
  }
  return reaped;
}

base::Result<Handover> readHandover(int fd) {
  base::UniqueFd mem(fd);
  // Only a memory file sealed against writing is taken: nothing else can
  // change it after it was checked.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0) {
    return base::fail("handover descriptor " + std::to_string(fd) + " is not a sealed memory file");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::Error::sys("fstat handover", errno));
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxHandover) {
    return base::fail("handover record of " + std::to_string(st.st_size) + " bytes");
  }
  // Mapped, not read: the scrollbacks are taken from where they lie, once,
  // into the sessions' rings.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return base::fail(base::Error::sys("map handover", errno));
  std::shared_ptr<const void> mapping(
      map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  const std::string_view text(static_cast<const char*>(map), size);
  // Format 2 and later: the JSON record ends at the first NUL byte (JSON text holds
  // none); the raw scrollbacks follow it.
  const std::size_t nul = text.find('\0');
  std::string_view json(text);
  std::string_view raw;
  if (nul != std::string::npos) {
    json = json.substr(0, nul);
    raw = text.substr(nul + 1);
  }
  Handover h;
  h.format = 0;
  if (auto r = proto::fromJSON(json, h); !r)
    return base::fail(base::wrap("handover record", r.error()));
  if (h.format < kOldestHandoverFormat || h.format > kHandoverFormat) {
    return base::fail("handover record of format " + std::to_string(h.format) + ", not " +
                      std::to_string(kHandoverFormat));
  }
  if (h.format >= 2) {
    if (h.scrollbacks.size() != h.sessions.size())
      return base::fail("handover record: scrollbacks do not match the sessions");
    std::size_t at = 0;
    for (std::size_t i = 0; i < h.sessions.size(); ++i) {
      const std::uint64_t n = h.scrollbacks[i];
      if (n > raw.size() - at) return base::fail("handover record: scrollbacks cut short");
      const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data() + at);
      h.sessions[i].held = {{p, static_cast<std::size_t>(n)}, {}};
      at += static_cast<std::size_t>(n);
    }
    h.mapping = std::move(mapping);
  }
  return h;
}

Handover Agent::pauseForHandover() {
  // Nothing moves once this returns: the link is gone (the gateway resumes
  // on the next image's link), no terminal is read, no connection served.
  stopCycle();
  ipcServer_->pause();
  sessions_->pause();
  Handover h;
  h.version = version_;
  h.config = cfg_;
  h.sessions = sessions_->save();
  h.server = ipcServer_->save();
  // The rings stay where they lie, for the next image to map.
  if (const auto& arena = sessions_->arena()) {
    h.arenaFd = arena->fd();
    h.arenaSlotSize = arena->slotSize();
  }
  return h;
}

void Agent::resumeAfterHandover() {
  sessions_->resume();
  ipcServer_->resume();
  serve();
}

base::Result<> Agent::takeOver(Handover& from) {
  const std::size_t count = from.sessions.size();
  // Before anything of this image starts a child: every child but the
  // shells handed over was the earlier image's own.
  std::vector<pid_t> shells;
  for (const auto& s : from.sessions) shells.push_back(static_cast<pid_t>(s.pid));
  for (pid_t pid : reapStrays(shells)) {
    logger_.info("stray child reaped", {{"pid", static_cast<std::int64_t>(pid)}});
  }
  // The arena the earlier image's rings lie in becomes this image's.
  std::shared_ptr<session::ScrollbackArena> arena;
  if (from.arenaFd >= 0) {
    auto adopted = session::ScrollbackArena::adopt(from.arenaFd, from.arenaSlotSize);
    if (adopted) {
      arena = std::move(*adopted);
    } else {
      logger_.error("scrollback arena not taken over", {{"error", adopted.error()}});
    }
  }
  sessions_->restore(std::move(from.sessions), std::move(arena));
  if (auto r = ipcServer_->start(std::move(from.server)); !r) {
    // The server closed what it was handed, so a fresh start can lock and
    // bind again; the sessions go on, without their local viewers.
    logger_.error("local ipc server take-over failed", {{"error", r.error()}});
    sessions_->startRestored();
    return base::fail(r.error());
  }
  logger_.info("local ipc listening", {{"socket", ipcServer_->path()}});
  sessions_->startRestored();
  logger_.info(
      "agent upgraded",
      {{"from", from.version}, {"to", version_}, {"sessions", static_cast<std::int64_t>(count)}});
  return {};
}

}  // namespace quillvex::agent
