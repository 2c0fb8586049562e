#include "session/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/process.h"
#include "base/short_id.h"
#include "session/pty.h"

namespace quillvex::session {
namespace {

// True when `dir` is an absolute path (without a NUL byte, which no path
// holds) to an existing folder, symbolic links followed.
bool isAbsoluteFolder(const std::string& dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Manager::Manager(boost::asio::io_context& ioc, base::Logger& logger, std::size_t scrollbackSize,
                 std::chrono::nanoseconds gracePeriod, Hooks hooks,
                 std::shared_ptr<ScrollbackArena> arena)
    : ioc_(ioc),
      logger_(logger),
      scrollbackSize_(scrollbackSize),
      gracePeriod_(gracePeriod),
      arena_(std::move(arena)),
      hooks_(std::move(hooks)),
      children_(ioc, SIGCHLD) {
  watchChildren();
}

Manager::~Manager() {
  shutdown();
}

// Every SIGCHLD (several may arrive as one) has each session look whether its
// shell has exited. Only the sessions' own shells are waited for, by pid, so
// other children of the process stay with whoever started them.
//
// A signal taken just before shutdown() (or the destruction) has its handler
// queued already, beyond cancel()'s reach: the handler checks, through a
// token the manager holds, that the manager is still there and watching.
void Manager::watchChildren() {
  children_.async_wait(
      [this, alive = std::weak_ptr<void>(alive_)](const boost::system::error_code& ec, int) {
        if (ec || alive.expired() || shutDown_) return;
        std::vector<std::shared_ptr<Session>> all;
        all.reserve(sessions_.size());
        for (auto& [id, s] : sessions_) all.push_back(s);
        for (auto& s : all) s->reap();
        watchChildren();
      });
}

base::Result<std::shared_ptr<Session>> Manager::startSession(const std::string& id,
                                                             const std::string& shellArg,
                                                             std::uint16_t cols, std::uint16_t rows,
                                                             const std::string& workDir) {
  if (shutDown_) return base::fail("session manager closed");
  if (sessions_.contains(id))
    return base::fail("session " + std::string(base::shortID(id)) + " already exists");
  Session::Setup setup{.id = id,
                       .shell = shellArg,
                       .cols = cols != 0 ? cols : kDefaultCols,
                       .rows = rows != 0 ? rows : kDefaultRows,
                       .scrollbackSize = scrollbackSize_,
                       .arena = arena_,
                       .gracePeriod = gracePeriod_};
  if (setup.shell.empty()) {
    const char* env = std::getenv("SHELL");
    setup.shell = env != nullptr && *env != '\0' ? env : std::string(kDefaultShell);
  }
  if (isAbsoluteFolder(workDir)) setup.workDir = workDir;
  const char* pathVar = std::getenv("PATH");
  auto path = base::lookPath(setup.shell, pathVar != nullptr ? pathVar : "");
  if (!path) return base::fail(path.error());
  setup.path = std::move(*path);
  setup.seq = nextSeq_++;
  auto opened = Session::open(ioc_, std::move(setup), *this, logger_);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<Session> s = std::move(*opened);
  sessions_[id] = s;
  s->start();
  if (hooks_.onCreated) hooks_.onCreated(s->info());
  return s;
}

std::shared_ptr<Session> Manager::getSession(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<SessionInfo> Manager::listSessions() const {
  std::vector<const Session*> list;
  list.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) list.push_back(s.get());
  std::sort(list.begin(), list.end(), [](const Session* a, const Session* b) {
    const base::Time& ta = a->createdAt();
    const base::Time& tb = b->createdAt();
    if (ta.unixSec() != tb.unixSec()) return ta.unixSec() < tb.unixSec();
    if (ta.nanos() != tb.nanos()) return ta.nanos() < tb.nanos();
    return a->seq() < b->seq();
  });
  std::vector<SessionInfo> out;
  out.reserve(list.size());
  for (const Session* s : list) out.push_back(s->info());
  return out;
}

std::vector<std::string> Manager::ids() const {
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

void Manager::write(const std::string& id, std::string_view base64Data) {
  auto s = getSession(id);
  if (!s) return;
  auto data = base::base64Decode(base64Data);
  if (!data || data->empty()) return;
  s->write(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
}

void Manager::close(const std::string& id) {
  if (auto s = getSession(id)) s->kill();
}

void Manager::closeAll() {
  for (auto& [id, s] : sessions_) s->kill();
}

base::Result<> Manager::addViewer(const std::string& sessionID, std::shared_ptr<Viewer> viewer) {
  if (!viewer) return base::fail("no viewer");
  auto s = getSession(sessionID);
  if (!s) return base::fail("session not found");
  return s->addViewer(std::move(viewer));
}

void Manager::removeViewer(const std::string& sessionID, const std::string& viewerID) {
  if (auto s = getSession(sessionID)) s->removeViewer(viewerID);
}

void Manager::removeViewerEverywhere(const std::string& viewerID) {
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (auto& s : all) s->removeViewer(viewerID);
}

void Manager::setViewerSize(const std::string& sessionID, const std::string& viewerID,
                            std::uint16_t cols, std::uint16_t rows) {
  if (auto s = getSession(sessionID)) s->setViewerSize(viewerID, cols, rows);
}

void Manager::pause() {
  paused_.clear();
  for (auto& [id, s] : sessions_) {
    if (s->pause()) paused_.push_back(s);
  }
}

std::vector<SavedSession> Manager::save() const {
  std::vector<std::shared_ptr<Session>> paused = paused_;
  std::sort(paused.begin(), paused.end(),
            [](const auto& a, const auto& b) { return a->seq() < b->seq(); });
  std::vector<SavedSession> out;
  out.reserve(paused.size());
  for (const auto& s : paused) out.push_back(s->save());
  return out;
}

void Manager::resume() {
  std::vector<std::shared_ptr<Session>> paused;
  paused.swap(paused_);
  for (const auto& s : paused) s->resume();
}

RingStorage Manager::newStorage() {
  return arena_ ? arena_->take() : RingStorage::anonymous(scrollbackSize_);
}

base::Result<std::shared_ptr<Session>> Manager::restoreOne(
    SavedSession rec, const std::shared_ptr<ScrollbackArena>& handed) {
  const std::string name = "session " + std::string(base::shortID(rec.id));
  // A slot of another size, mapped for the copy out of it: it goes (and
  // is freed) once the copy is made.
  std::optional<RingBuffer> old;
  RingStorage storage;
  if (rec.slot) {
    const ScrollbackSlot slot = *rec.slot;
    if (!handed) {
      return base::fail(name + ": slot " + std::to_string(slot.index) +
                        " named, but no scrollback arena handed over");
    }
    auto claimed = handed->claim(slot.index);
    if (!claimed) return base::fail(base::wrap(name, claimed.error()));
    if (handed == arena_) {
      storage = std::move(*claimed);  // the ring stays where it lies
    } else {
      old.emplace(std::move(*claimed));
      if (!old->adopt(slot.begin, slot.end) || slot.end != rec.outputEnd) {
        return base::fail(name + ": scrollback offsets " + std::to_string(slot.begin) + ".." +
                          std::to_string(slot.end) + " do not fit a slot of " +
                          std::to_string(old->capacity()) + " bytes ending at " +
                          std::to_string(rec.outputEnd));
      }
      rec.held = old->peek(old->begin(), old->capacity());
      rec.scrollback.clear();
      rec.slot.reset();
    }
  }
  if (!storage.data()) {
    try {
      storage = newStorage();
    } catch (const std::bad_alloc& e) {
      return base::fail(name + ": " + e.what());
    }
  }
  return Session::restore(ioc_, std::move(rec), std::move(storage), gracePeriod_, *this, logger_);
}

void Manager::restore(std::vector<SavedSession> saved, std::shared_ptr<ScrollbackArena> handed) {
  // The rings of an arena of this image's ring size stay where they lie, in
  // what becomes this manager's arena; the new arena it had goes unused.
  const bool inPlace = handed && handed->slotSize() == scrollbackSize_;
  if (inPlace) arena_ = handed;
  for (auto& rec : saved) {
    const std::string id = rec.id;
    const pid_t pid = rec.pid;
    const int terminal = rec.terminal;
    if (sessions_.contains(id)) {
      logger_.error("session restore failed",
                    {{"session_id", base::shortID(id)}, {"error", "duplicate id"}});
      continue;
    }
    auto s = restoreOne(std::move(rec), handed);
    if (!s) {
      logger_.error("session restore failed",
                    {{"session_id", base::shortID(id)}, {"error", s.error()}});
      // What cannot be carried on must not linger: the shell, when it is
      // this process's child, and the terminal.
      siginfo_t info{};
      if (pid > 0 &&
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      if (terminal > 2 && ::isatty(terminal) != 0) ::close(terminal);
      continue;
    }
    nextSeq_ = std::max(nextSeq_, (*s)->seq() + 1);
    sessions_[id] = *s;
    restored_.push_back(std::move(*s));
  }
  // What no session claimed (a session that ended, or whose restore failed)
  // gives its memory back now. A handed arena of another size is closed as
  // this reference goes: every slot copied out of it has been freed.
  if (inPlace) arena_->releaseUnclaimed();
}

void Manager::startRestored() {
  std::vector<std::shared_ptr<Session>> restored;
  restored.swap(restored_);
  for (const auto& s : restored) s->start();
}

void Manager::shutdown(std::chrono::milliseconds reapWait) {
  if (shutDown_) return;
  shutDown_ = true;
  boost::system::error_code ignored;
  children_.cancel(ignored);
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (auto& s : all) s->shutdown();
  // SIGKILL takes effect at once; a shell still there after reapWait (stuck
  // in the kernel) is ended without its status and left to init.
  const auto deadline = std::chrono::steady_clock::now() + reapWait;
  for (;;) {
    bool waiting = false;
    for (auto& s : all) {
      s->reap();
      waiting = waiting || !s->ended();
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& s : all) s->abandon();
}

void Manager::sessionUpdated(const SessionInfo& info) {
  if (hooks_.onUpdated) hooks_.onUpdated(info);
}

void Manager::sessionEnded(Session& s, int exitCode) {
  auto it = sessions_.find(s.id());
  if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
  std::erase_if(paused_, [&](const auto& p) { return p.get() == &s; });
  std::erase_if(restored_, [&](const auto& p) { return p.get() == &s; });
  logger_.info("session ended", {{"session_id", base::shortID(s.id())}, {"exit_code", exitCode}});
  if (hooks_.onClosed) hooks_.onClosed(s.id(), exitCode);
}

}  // namespace quillvex::session
