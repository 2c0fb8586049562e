#include "session/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "session/pty.h"

namespace quillvex::session {

namespace {
// Queued input keeps at most this much capacity once it has drained, so that
// one burst does not cost an idle session memory for good.
constexpr std::size_t kInputKeepCapacity = 64 * 1024;

// Wakes a session's thread through its eventfd.
void wake(int fd) {
  std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Writes into the non-blocking terminal `fd` what it takes without waiting;
// returns the part it did not take. Input the terminal refuses (its other
// side is gone) is dropped: the result is then empty.
std::span<const std::uint8_t> writeSome(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return bytes;
    return {};
  }
  return bytes;
}
}  // namespace

// Counts the manager's running session threads and timer callbacks. Shared
// with them, so it outlives the manager; once closed, a callback that has not
// begun finds it closed and leaves without touching the manager.
struct Manager::Gate {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool closed = false;

  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++active;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--active == 0) cv.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lk(mu);
    closed = true;
    cv.wait(lk, [&] { return active == 0; });
  }

  // An entry held for the length of a scope; false when the gate is closed.
  class Hold {
   public:
    explicit Hold(Gate& g) : g_(g.enter() ? &g : nullptr) {}
    ~Hold() {
      if (g_) g_->leave();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_;
  };
};

Manager::Manager(base::Logger& logger, std::size_t scrollbackSize,
                 std::chrono::nanoseconds gracePeriod, Hooks hooks)
    : logger_(logger),
      scrollbackSize_(scrollbackSize),
      gracePeriod_(gracePeriod),
      hooks_(std::move(hooks)),
      gate_(std::make_shared<Gate>()) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    // Ends the read loop even when a background job still holds the
    // terminal open; closing the PTY then hangs that job up.
    s->stopping_ = true;
    closeSession(*s);
    wake(s->wakeFd_);
  }
  all.clear();
  gate_->closeAndWait();
}

std::shared_ptr<Session> Manager::lookup(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Session>> Manager::StartSession(const std::string& id,
                                                             const std::string& shellArg,
                                                             std::uint16_t cols,
                                                             std::uint16_t rows) {
  // The id is reserved before the shell starts, so two racing calls for one
  // id cannot both start a shell.
  {
    std::lock_guard lk(mu_);
    if (sessions_.contains(id) || starting_.contains(id))
      return base::fail("session " + std::string(shortID(id)) + " already exists");
    starting_.insert(id);
  }
  auto unreserve = [&] {
    std::lock_guard lk(mu_);
    starting_.erase(id);
  };

  std::string shell = shellArg;
  if (shell.empty()) {
    const char* env = std::getenv("SHELL");
    shell = env != nullptr && *env != '\0' ? env : std::string(kDefaultShell);
  }
  const char* pathVar = std::getenv("PATH");
  auto path = lookPath(shell, pathVar != nullptr ? pathVar : "");
  if (!path) {
    unreserve();
    return base::fail(path.error());
  }
  if (cols == 0) cols = kDefaultCols;
  if (rows == 0) rows = kDefaultRows;

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    unreserve();
    return base::fail(base::Error::sys("eventfd", errno));
  }
  auto proc = startOnPty(*path, {shell, "-l"}, sessionEnv(processEnv()), cols, rows);
  if (!proc) {
    ::close(wakeFd);
    unreserve();
    return base::fail(proc.error());
  }

  base::Time createdAt = base::Time::now();
  std::uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = nextSeq_++;
  }
  auto s = std::make_shared<Session>(Session::Private{}, id, shell, createdAt, seq, proc->ptmx,
                                     proc->pid, wakeFd, scrollbackSize_, cols, rows);
  gate_->enter();  // left by the session's thread (or below if it cannot start)
  {
    std::lock_guard lk(mu_);
    starting_.erase(id);
    sessions_[id] = s;
  }
  SessionInfo info;
  {
    std::lock_guard lk(s->mu_);
    armGraceLocked(s);
    info = s->infoLocked();
  }
  logger_.info("session started", {{"session_id", shortID(id)}, {"shell", shell}});

  try {
    std::thread([this, s]() mutable {
      ptyReadLoop(std::move(s));
      gate_->leave();
    }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the session cannot live: undo it quietly.
    {
      std::lock_guard lk(mu_);
      sessions_.erase(id);
    }
    {
      std::lock_guard lk(s->mu_);
      s->closed_ = true;
      stopGraceLocked(*s);
      ::kill(s->pid_, SIGKILL);
      while (::waitpid(s->pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      s->reaped_ = true;
    }
    gate_->leave();
    return base::fail(std::string("start session thread: ") + e.what());
  }

  if (hooks_.onCreated) hooks_.onCreated(info);
  return s;
}

std::shared_ptr<Session> Manager::GetSession(const std::string& id) const {
  return lookup(id);
}

std::vector<SessionInfo> Manager::ListSessions() const {
  std::vector<std::pair<std::uint64_t, SessionInfo>> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) list.emplace_back(s->seq_, s->Info());
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const base::Time& ta = a.second.createdAt;
    const base::Time& tb = b.second.createdAt;
    if (ta.unixSec() != tb.unixSec()) return ta.unixSec() < tb.unixSec();
    if (ta.nanos() != tb.nanos()) return ta.nanos() < tb.nanos();
    return a.first < b.first;
  });
  std::vector<SessionInfo> out;
  out.reserve(list.size());
  for (auto& [seq, info] : list) out.push_back(std::move(info));
  return out;
}

void Manager::Write(const std::string& id, std::string_view base64Data) {
  auto s = lookup(id);
  if (!s) return;
  auto data = base::base64Decode(base64Data);
  if (!data || data->empty()) return;

  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(data->data()),
                                     data->size());
  bool wakeThread = false;
  bool logDrop = false;
  {
    std::lock_guard lk(s->inputMu_);
    if (s->inputClosed_) return;
    std::size_t queued = s->input_.size() - s->inputOff_;
    // With nothing queued ahead of it, the piece goes straight into the
    // terminal as far as it takes it without waiting; only the rest waits
    // for the read thread. A keystroke so reaches the shell without waking
    // another thread. (ptmx_ stays open while inputClosed_ is false.)
    if (queued == 0 && rest.size() <= kInputQueueLimit) {
      rest = writeSome(s->ptmx_, rest);
      if (rest.empty()) return;
    }
    if (queued + rest.size() > kInputQueueLimit) {
      // A whole piece is dropped, never a part of it: half an escape
      // sequence would do more harm than none.
      logDrop = !s->inputDropping_;
      s->inputDropping_ = true;
    } else {
      if (s->inputOff_ > 0 && s->input_.size() + rest.size() > s->input_.capacity()) {
        s->input_.erase(s->input_.begin(),
                        s->input_.begin() + static_cast<std::ptrdiff_t>(s->inputOff_));
        s->inputOff_ = 0;
      }
      wakeThread = queued == 0;
      s->input_.insert(s->input_.end(), rest.begin(), rest.end());
    }
  }
  if (wakeThread) wake(s->wakeFd_);
  if (logDrop) {
    logger_.warn("session input dropped", {{"session_id", shortID(id)},
                                           {"bytes", static_cast<std::uint64_t>(data->size())}});
  }
}

void Manager::closeSession(Session& s) {
  std::lock_guard lk(s.mu_);
  stopGraceLocked(s);
  killLocked(s);
}

void Manager::killLocked(Session& s) {
  // Once reaped, the pid may belong to an unrelated process.
  if (!s.reaped_) ::kill(s.pid_, SIGKILL);
}

void Manager::Close(const std::string& id) {
  if (auto s = lookup(id)) closeSession(*s);
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) closeSession(*s);
}

// The session's thread: reads output into the ring and out to the
// subscribers, writes queued input as the terminal takes it, and runs the
// end-of-session steps when the terminal is gone.
void Manager::ptyReadLoop(std::shared_ptr<Session> s) {
  // One buffer for the session's life; its pages are touched only as output
  // fills them.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  std::vector<std::shared_ptr<Subscriber>> live;
  const int fd = s->ptmx_;  // only this thread changes ptmx_ (it closes it at the end)
  std::optional<base::Error> readErr;

  while (!s->stopping_.load()) {
    bool haveInput;
    {
      std::lock_guard lk(s->inputMu_);
      haveInput = s->inputOff_ < s->input_.size();
    }
    struct pollfd fds[2] = {
        {fd, static_cast<short>(POLLIN | (haveInput ? POLLOUT : 0)), 0},
        {s->wakeFd_, POLLIN, 0},
    };
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readErr = base::Error::sys("poll /dev/ptmx", errno);
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(s->wakeFd_, &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) flushInput(*s);
    if (fds[0].revents & POLLNVAL) {
      readErr = base::Error::sys("read /dev/ptmx", EBADF);
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf.get(), kReadBufferSize);
      if (n > 0) {
        std::span<const std::uint8_t> chunk(buf.get(), static_cast<std::size_t>(n));
        {
          std::lock_guard lk(s->mu_);
          deliverLocked(*s, chunk, live);
        }
        for (const auto& sub : live) {
          if (auto r = sub->Write(chunk); !r) {
            logger_.debug(
                "subscriber write error",
                {{"session_id", shortID(s->id_)}, {"sub", sub->ID()}, {"error", r.error()}});
          }
        }
        live.clear();
        continue;
      }
      if (n == 0) break;  // end of file: nothing to report
      if (errno == EAGAIN || errno == EINTR) continue;
      readErr = base::Error::sys("read /dev/ptmx", errno);
      break;
    }
  }
  if (readErr) {
    logger_.warn("pty read error", {{"session_id", shortID(s->id_)}, {"error", *readErr}});
  }
  endSession(*s);
}

// With the session's lock held: writes the chunk into the ring and collects
// the subscribers to hand it to; a subscriber whose replay is still being
// written gets a queued copy instead, written after its replay.
void Manager::deliverLocked(Session& s, std::span<const std::uint8_t> chunk,
                            std::vector<std::shared_ptr<Subscriber>>& live) {
  s.scrollback_.Write(chunk);
  for (auto& [subID, a] : s.subscribers_) {
    if (a.replay)
      a.replay->chunks.emplace_back(chunk.begin(), chunk.end());
    else
      live.push_back(a.sub);
  }
}

// Writes queued input into the (non-blocking) terminal as far as it takes it.
void Manager::flushInput(Session& s) {
  std::lock_guard lk(s.inputMu_);
  std::span<const std::uint8_t> queued(s.input_.data() + s.inputOff_,
                                       s.input_.size() - s.inputOff_);
  const auto rest = writeSome(s.ptmx_, queued);
  s.inputOff_ = s.input_.size() - rest.size();
  if (!rest.empty()) return;
  s.input_.clear();
  s.inputOff_ = 0;
  s.inputDropping_ = false;  // the queue has drained: an overflow episode ends
  if (s.input_.capacity() > kInputKeepCapacity) std::vector<std::uint8_t>().swap(s.input_);
}

void Manager::endSession(Session& s) {
  {
    std::lock_guard lk(s.doneMu_);
    s.done_ = true;
  }
  s.doneCv_.notify_all();
  {
    // First, so that Write stops using the descriptor before it is closed.
    std::lock_guard lk(s.inputMu_);
    s.inputClosed_ = true;
    std::vector<std::uint8_t>().swap(s.input_);
    s.inputOff_ = 0;
  }
  {
    // Under the lock: the resize timer uses the descriptor under it too, so
    // it never touches a number that has been closed and reused.
    std::lock_guard lk(s.mu_);
    ::close(s.ptmx_);
    s.ptmx_ = -1;
  }

  // Wait for the shell without reaping it, then reap it under the session's
  // lock, so that Close never signals a pid that has been reaped and reused.
  int exitCode = 0;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(s.pid_), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) {
    exitCode = errno == ECHILD ? -1 : 0;  // no final state available / any other failure
  } else if (info.si_code == CLD_EXITED) {
    exitCode = info.si_status;
  } else {
    exitCode = -1;  // killed by a signal
  }

  std::map<std::string, Session::Attachment> subs;
  {
    std::lock_guard lk(s.mu_);
    if (rc == 0) {
      while (::waitpid(s.pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    s.reaped_ = true;
    s.closed_ = true;
    stopGraceLocked(s);
    s.resizeTimer_.stop();
    subs.swap(s.subscribers_);
  }
  for (auto& [subID, a] : subs) a.sub->Close(kReasonClosed, exitCode);
  subs.clear();
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s.id_);
    if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
  }
  logger_.info("session ended", {{"session_id", shortID(s.id_)}, {"exit_code", exitCode}});
  if (hooks_.onClosed) hooks_.onClosed(s.id_, exitCode);
}

base::Result<> Manager::AddSubscriber(const std::string& sessionID, std::shared_ptr<Subscriber> sub,
                                      bool replay) {
  if (!sub) return base::fail("nil subscriber");
  auto s = lookup(sessionID);
  if (!s) return base::fail("session not found");

  std::string subID;
  std::shared_ptr<Subscriber> replaced;
  std::vector<std::uint8_t> replayBytes;
  std::shared_ptr<Session::ReplayQueue> queue;
  SessionInfo info;
  {
    std::lock_guard lk(s->mu_);
    if (s->closed_) return base::fail("session closed");
    subID = sub->ID();
    auto it = s->subscribers_.find(subID);
    if (it != s->subscribers_.end()) replaced = it->second.sub;
    if (s->subscribers_.empty()) stopGraceLocked(*s);
    // Taking the copy and attaching happen in one hold of the lock that the
    // read thread needs to deliver a chunk: each chunk is either in the
    // replay or queued for this subscriber, never both and never neither.
    if (replay) replayBytes = s->scrollback_.Bytes();
    if (!replayBytes.empty()) queue = std::make_shared<Session::ReplayQueue>();
    s->subscribers_[subID] = Session::Attachment{sub, queue};
    info = s->infoLocked();
  }
  if (replaced) replaced->Close(kReasonReplaced, 0);
  if (!replayBytes.empty()) {
    if (auto r = sub->Write(replayBytes); !r) {
      logger_.debug("scrollback replay error",
                    {{"session_id", shortID(sessionID)}, {"error", r.error()}});
    }
    std::vector<std::uint8_t>().swap(replayBytes);
    drainReplay(*s, subID, sub, queue);
  }
  if (!replaced && hooks_.onUpdated) hooks_.onUpdated(info);
  return {};
}

// After a replay: writes the live chunks queued for the subscriber meanwhile,
// in order, until none is left, then lets the read thread write to it
// directly. Stops when the attachment has ended (removed, replaced, closed).
void Manager::drainReplay(Session& s, const std::string& subID,
                          const std::shared_ptr<Subscriber>& sub,
                          const std::shared_ptr<Session::ReplayQueue>& queue) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (;;) {
    chunks.clear();
    {
      std::lock_guard lk(s.mu_);
      auto it = s.subscribers_.find(subID);
      if (it == s.subscribers_.end() || it->second.replay != queue) return;
      if (queue->chunks.empty()) {
        it->second.replay.reset();
        return;
      }
      chunks.swap(queue->chunks);
    }
    for (const auto& c : chunks) {
      if (auto r = sub->Write(c); !r) {
        logger_.debug("subscriber write error",
                      {{"session_id", shortID(s.id_)}, {"sub", subID}, {"error", r.error()}});
      }
    }
  }
}

void Manager::RemoveSubscriber(const std::string& sessionID, const std::string& subID) {
  auto s = lookup(sessionID);
  if (!s) return;
  std::shared_ptr<Subscriber> removed;
  SessionInfo info;
  {
    std::lock_guard lk(s->mu_);
    if (s->closed_) return;
    auto it = s->subscribers_.find(subID);
    if (it == s->subscribers_.end()) return;
    removed = std::move(it->second.sub);
    s->subscribers_.erase(it);
    s->subSizes_.erase(subID);
    recomputeSizeLocked(s);
    if (s->subscribers_.empty()) armGraceLocked(s);
    info = s->infoLocked();
  }
  removed->Close(kReasonDetached, 0);
  if (hooks_.onUpdated) hooks_.onUpdated(info);
}

void Manager::RemoveSubscriberBy(const SubscriberPredicate& pred) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [sid, s] : sessions_) {
      std::lock_guard slk(s->mu_);
      for (const auto& [subID, a] : s->subscribers_) {
        if (pred(sid, subID)) pairs.emplace_back(sid, subID);
      }
    }
  }
  for (const auto& [sid, subID] : pairs) RemoveSubscriber(sid, subID);
}

void Manager::SetSubscriberSize(const std::string& sessionID, const std::string& subID,
                                std::uint16_t cols, std::uint16_t rows) {
  auto s = lookup(sessionID);
  if (!s) return;
  std::lock_guard lk(s->mu_);
  if (s->closed_) return;
  if (cols != 0 && rows != 0)
    s->subSizes_[subID] = Session::WinSize{cols, rows};
  else
    s->subSizes_.erase(subID);
  recomputeSizeLocked(s);
}

// Decides the terminal's size: the smallest columns and the smallest rows
// among the reported sizes. Schedules the resize when the size changed.
void Manager::recomputeSizeLocked(const std::shared_ptr<Session>& s) {
  if (s->subSizes_.empty()) return;
  std::uint16_t cols = UINT16_MAX, rows = UINT16_MAX;
  for (const auto& [id, ws] : s->subSizes_) {
    cols = std::min(cols, ws.cols);
    rows = std::min(rows, ws.rows);
  }
  if (cols == s->cols_ && rows == s->rows_) return;
  s->cols_ = cols;
  s->rows_ = rows;
  scheduleSetsizeLocked(s);
}

// (Re)starts the debounce: the terminal follows kResizeDebounce after the
// last change. Replacing the timer stops the earlier one.
void Manager::scheduleSetsizeLocked(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Session> weak = s;
  s->resizeTimer_ = base::afterFunc(kResizeDebounce, [this, weak, gate = gate_] {
    Gate::Hold hold(*gate);
    if (!hold) return;
    if (auto sp = weak.lock()) Resize(sp);
  });
}

// The debounced resize, on a timer thread: sets the terminal to the decided
// size and tells the subscribers and the owner.
void Manager::Resize(const std::shared_ptr<Session>& s) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::uint16_t cols, rows;
  SessionInfo info;
  {
    std::lock_guard lk(s->mu_);
    if (s->closed_) return;
    cols = s->cols_;
    rows = s->rows_;
    for (const auto& [id, a] : s->subscribers_) subs.push_back(a.sub);
    info = s->infoLocked();
    // Under the lock, so that the descriptor cannot be closed (and its number
    // reused) between the check and the call. The result is ignored.
    if (s->ptmx_ >= 0) {
      struct winsize ws {};
      ws.ws_row = rows;
      ws.ws_col = cols;
      ::ioctl(s->ptmx_, TIOCSWINSZ, &ws);
    }
  }
  for (const auto& sub : subs) sub->NotifyResize(cols, rows);
  if (hooks_.onUpdated) hooks_.onUpdated(info);
}

void Manager::armGraceLocked(const std::shared_ptr<Session>& s) {
  std::uint64_t gen = ++s->graceGen_;
  std::weak_ptr<Session> weak = s;
  s->graceTimer_ = base::afterFunc(gracePeriod_, [this, weak, gen, gate = gate_] {
    Gate::Hold hold(*gate);
    if (!hold) return;
    if (auto sp = weak.lock()) graceExpired(sp, gen);
  });
}

void Manager::stopGraceLocked(Session& s) {
  ++s.graceGen_;
  s.graceTimer_.stop();
}

// The grace period ran out. A timer that was stopped or re-armed after it had
// begun (a subscriber attached at that moment) finds its generation gone and
// does nothing.
void Manager::graceExpired(const std::shared_ptr<Session>& s, std::uint64_t gen) {
  {
    std::lock_guard lk(s->mu_);
    if (s->closed_ || s->graceGen_ != gen) return;
  }
  logger_.info("session grace expired", {{"session_id", shortID(s->id_)}});
  std::lock_guard lk(s->mu_);
  if (s->closed_ || s->graceGen_ != gen) return;
  stopGraceLocked(*s);
  killLocked(*s);
}

}  // namespace quillvex::session
