#include "agent/handover.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "agent/agent.h"
#include "base/fd.h"
#include "base/io.h"
#include "localipc/saved_server.h"
#include "service/process.h"
#include "session/saved_session.h"

namespace quillvex::agent {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// How long the control server's requests under way may take to be answered,
// and each session's thread to stop, once a handover has begun.
constexpr std::chrono::milliseconds kPauseLimit{2000};

// Sets or clears close-on-exec on every descriptor of `fds`.
void setCloseOnExec(const std::vector<int>& fds, bool on) {
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
  }
}

}  // namespace

void writeJSON(proto::JsonWriter& w, const Handover& h) {
  w.beginObject();
  w.fieldInt("format", h.format);
  w.field("version", h.version);
  w.key("sessions");
  w.beginArray();
  for (const auto& s : h.sessions) session::writeJSON(w, s);
  w.endArray();
  w.key("server");
  localipc::writeJSON(w, h.server);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, Handover& h) {
  r.int64("format", h.format);
  if (!r.ok() || h.format != kHandoverFormat) return;  // the rest may mean something else
  r.string("version", h.version);
  r.list("sessions", h.sessions);
  r.record("server", h.server);
}

std::vector<int> handoverFds(const Handover& h) {
  std::vector<int> fds;
  for (const auto& s : h.sessions) fds.push_back(s.terminal);
  if (h.server.listener >= 0) fds.push_back(h.server.listener);
  if (h.server.lock >= 0) fds.push_back(h.server.lock);
  for (const auto& v : h.server.viewers) fds.push_back(v.fd);
  return fds;
}

std::string formatsLine() {
  return std::to_string(kHandoverFormat) + "\n";
}

std::string runningProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return path;
}

base::Result<> checkSuccessor(const std::string& path, std::chrono::milliseconds limit) {
  const std::string name = "program file " + path;
  if (path.empty()) return base::fail("program file unknown");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::fail(name + ": " + base::Error::sys("stat", errno).text());
  }
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return base::fail(name + ": not executable");
  auto done = service::runCapture(path, std::vector<std::string>{std::string(kFormatsCommand)},
                                  service::Capture::StdoutOnly, limit);
  if (!done) return base::fail(name + " " + done.error().text());
  if (WIFSIGNALED(done->waitStatus)) {
    return base::fail(name + " was killed by signal " + std::to_string(WTERMSIG(done->waitStatus)));
  }
  if (auto err = service::exitError(done->waitStatus)) {
    return base::fail(name + " exited with " + err->text());
  }
  std::optional<std::string> text = std::move(done->output);
  std::istringstream in(*text);
  std::string word, seen;
  while (in >> word) {
    if (word == std::to_string(kHandoverFormat)) return {};
    seen += (seen.empty() ? "" : ", ") + word;
  }
  if (seen.empty()) return base::fail(name + " reads no handover format");
  return base::fail(name + " reads handover formats " + seen + ", not " +
                    std::to_string(kHandoverFormat));
}

base::Error execSuccessor(const std::string& path, const std::vector<std::string>& argv,
                          const Handover& h) {
  const std::string record = proto::toJSON(h);
  base::UniqueFd mem(::memfd_create("quillvex-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return base::Error::sys("memfd_create", errno);
  if (auto r = base::writeAll(mem.get(), record); !r)
    return base::wrap("write handover", r.error());
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return base::Error::sys("seal handover", errno);
  }
  std::vector<int> fds = handoverFds(h);
  fds.push_back(mem.get());
  const std::string env(kHandoverEnv);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  setCloseOnExec(fds, false);
  ::setenv(env.c_str(), std::to_string(mem.get()).c_str(), 1);
  ::execv(path.c_str(), args.data());
  const int err = errno;
  ::unsetenv(env.c_str());
  setCloseOnExec(fds, true);
  return base::wrap("exec " + path, base::Error::sys("execve", err));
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
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::Error::sys("read handover", n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  Handover h;
  h.format = 0;
  if (auto r = proto::fromJSON(text, h); !r)
    return base::fail(base::wrap("handover record", r.error()));
  if (h.format != kHandoverFormat) {
    return base::fail("handover record of format " + std::to_string(h.format) + ", not " +
                      std::to_string(kHandoverFormat));
  }
  return h;
}

base::Result<Handover> Agent::pauseForHandover() {
  if (auto r = ipcServer_->pause(kPauseLimit); !r) {
    (void)ipcServer_->resume();
    return base::fail(base::wrap("pause local ipc server", r.error()));
  }
  if (auto r = sessions_->pause(kPauseLimit); !r) {
    sessions_->resume();
    (void)ipcServer_->resume();
    return base::fail(r.error());
  }
  Handover h;
  h.version = version_;
  h.sessions = sessions_->save();
  h.server = ipcServer_->save();
  return h;
}

void Agent::resumeAfterHandover() {
  sessions_->resume();
  if (auto r = ipcServer_->resume(); !r) {
    logger_.error("local ipc server resume failed", {{"error", r.error()}});
  }
}

base::Result<> Agent::takeOver(Handover& from) {
  const std::size_t count = from.sessions.size();
  sessions_->restore(std::move(from.sessions));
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
