#include "session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/short_id.h"
#include "session/pty.h"

namespace quillvex::session {

namespace {
// What an event of a session's epoll set is about.
constexpr std::uint64_t kTerminalEvent = 0;
constexpr std::uint64_t kWakeEvent = 1;

// Wakes a session's thread through its eventfd.
void wake(const base::UniqueFd& fd) {
  std::uint64_t one = 1;
  while (::write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Adds the terminal to, or changes it in, a session's epoll set: output
// edge-triggered, and room for input only when asked for.
int watchTerminal(int events, int op, int terminal, bool room) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | (room ? EPOLLOUT : 0u);
  ev.data.u64 = kTerminalEvent;
  return ::epoll_ctl(events, op, terminal, &ev);
}
}  // namespace

// A session thread's wake-up eventfd and its epoll set with the eventfd in it.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> makeWaitSet() {
  base::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return base::fail(base::Error::sys("eventfd", errno));
  base::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
  if (!events) return base::fail(base::Error::sys("epoll_create1", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeEvent;
  if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, wakeFd.get(), &ev) != 0) {
    return base::fail(base::Error::sys("epoll_ctl", errno));
  }
  return std::pair(std::move(wakeFd), std::move(events));
}

base::Result<std::shared_ptr<Session>> Session::open(Setup setup, SessionOwner& owner,
                                                     base::Logger& logger,
                                                     std::shared_ptr<base::TaskGate> gate) {
  auto waitSet = makeWaitSet();
  if (!waitSet) return base::fail(waitSet.error());
  std::vector<std::string> env = base::processEnv();
  // The shell's logical folder: a shell keeps PWD when it names the folder
  // it starts in, so a path through a symbolic link stays as given.
  if (!setup.workDir.empty()) env.push_back("PWD=" + setup.workDir);
  auto proc = startOnPty(setup.path, {setup.shell, "-l"}, sessionEnv(env, setup.id), setup.cols,
                         setup.rows, setup.workDir);
  if (!proc) return base::fail(proc.error());
  Opened opened{std::move(proc->ptmx), proc->pid, std::move(waitSet->first),
                std::move(waitSet->second)};
  return std::make_shared<Session>(std::move(setup), std::move(opened), owner, logger,
                                   std::move(gate));
}

base::Result<std::shared_ptr<Session>> Session::restore(SavedSession saved,
                                                        std::size_t scrollbackSize,
                                                        std::chrono::nanoseconds gracePeriod,
                                                        SessionOwner& owner, base::Logger& logger,
                                                        std::shared_ptr<base::TaskGate> gate) {
  const std::string name = "session " + std::string(base::shortID(saved.id));
  if (saved.id.empty()) return base::fail("session without an id");
  if (saved.terminal < 0 || ::isatty(saved.terminal) == 0) {
    return base::fail(name + ": descriptor " + std::to_string(saved.terminal) +
                      " is not a terminal");
  }
  // The shell must be this process's own child, or it could be neither
  // waited for nor safely signalled.
  siginfo_t info{};
  if (saved.pid <= 0 ||
      (::waitid(P_PID, static_cast<id_t>(saved.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
       errno == ECHILD)) {
    return base::fail(name + ": process " + std::to_string(saved.pid) + " is not a child");
  }
  auto waitSet = makeWaitSet();
  if (!waitSet) return base::fail(waitSet.error());
  const int flags = ::fcntl(saved.terminal, F_GETFL);
  if (flags < 0 || ::fcntl(saved.terminal, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(saved.terminal, F_SETFD, FD_CLOEXEC) != 0) {
    return base::fail(base::Error::sys("fcntl", errno));
  }
  Setup setup{.id = std::move(saved.id),
              .shell = std::move(saved.shell),
              .seq = saved.seq,
              .cols = saved.cols != 0 ? saved.cols : kDefaultCols,
              .rows = saved.rows != 0 ? saved.rows : kDefaultRows,
              .scrollbackSize = scrollbackSize,
              .gracePeriod = gracePeriod,
              .createdAt = saved.createdAt};
  Opened opened{base::UniqueFd(saved.terminal), saved.pid, std::move(waitSet->first),
                std::move(waitSet->second)};
  auto s = std::make_shared<Session>(std::move(setup), std::move(opened), owner, logger,
                                     std::move(gate));
  s->restored_ = true;
  s->scrollback_.write(saved.scrollback);
  s->input_.preload(std::move(saved.input));
  for (const auto& [subID, size] : saved.sizes) {
    if (size.first != 0 && size.second != 0) s->subSizes_[subID] = WinSize{size.first, size.second};
  }
  s->graceOnStart_ = saved.graceLeft;
  // The terminal gets the size the session had decided, whether or not its
  // last image had applied it yet (an unchanged size is not signalled).
  struct winsize ws {};
  ws.ws_row = s->rows_;
  ws.ws_col = s->cols_;
  ::ioctl(s->terminalFd_, TIOCSWINSZ, &ws);
  return s;
}

Session::Session(Setup setup, Opened opened, SessionOwner& owner, base::Logger& logger,
                 std::shared_ptr<base::TaskGate> gate)
    : owner_(owner),
      logger_(logger),
      gate_(std::move(gate)),
      id_(std::move(setup.id)),
      shell_(std::move(setup.shell)),
      createdAt_(setup.createdAt ? *setup.createdAt : base::Time::now()),
      seq_(setup.seq),
      pid_(opened.pid),
      gracePeriod_(setup.gracePeriod),
      wake_(std::move(opened.wake)),
      events_(std::move(opened.events)),
      terminalFd_(opened.terminal.get()),
      scrollback_(setup.scrollbackSize),
      input_(opened.terminal.get()),
      terminal_(std::move(opened.terminal)),
      cols_(setup.cols),
      rows_(setup.rows) {}

Session::~Session() = default;

SessionInfo Session::info() const {
  std::lock_guard lk(mu_);
  return infoLocked();
}

SessionInfo Session::infoLocked() const {
  return SessionInfo{id_, shell_, cols_, rows_, createdAt_, static_cast<int>(subscribers_.size())};
}

bool Session::waitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(doneMu_);
  return doneCv_.wait_for(lk, timeout, [&] { return done_; });
}

base::Result<> Session::start() {
  {
    std::lock_guard lk(mu_);
    if (subscribers_.empty()) armGraceLocked(graceOnStart_.value_or(gracePeriod_));
    graceOnStart_.reset();
  }
  if (restored_) {
    logger_.info("session restored", {{"session_id", base::shortID(id_)}, {"shell", shell_}});
  } else {
    logger_.info("session started", {{"session_id", base::shortID(id_)}, {"shell", shell_}});
  }
  return startThread();
}

base::Result<> Session::startThread() {
  std::optional<std::string> failure;
  if (!gate_->enter()) {
    failure = "session manager closed";
  } else {
    try {
      std::thread([gate = gate_, self = shared_from_this()]() mutable {
        self->run();
        self.reset();
        gate->leave();
      }).detach();
      return {};
    } catch (const std::system_error& e) {
      gate_->leave();
      failure = std::string("start session thread: ") + e.what();
    }
  }
  // Without its thread the session cannot live: undo it quietly.
  std::lock_guard lk(mu_);
  closed_ = true;
  stopGraceLocked();
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return base::fail(*failure);
}

bool Session::pause(std::chrono::milliseconds timeout) {
  pausing_ = true;
  wake(wake_);
  {
    std::unique_lock lk(doneMu_);
    if (!doneCv_.wait_for(lk, timeout, [&] { return paused_ || done_; }) || done_) return false;
  }
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (graceTimer_) {
    const auto left = graceDue_ - std::chrono::steady_clock::now();
    graceOnStart_ = std::max(std::chrono::nanoseconds(0),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  } else {
    graceOnStart_.reset();
  }
  stopGraceLocked();
  resizePaused_ = resizeTimer_.stop() || resizePaused_;
  return true;
}

SavedSession Session::save() const {
  SavedSession out;
  out.id = id_;
  out.shell = shell_;
  out.seq = seq_;
  out.createdAt = createdAt_;
  out.pid = pid_;
  out.terminal = terminalFd_;
  out.input = input_.queued();
  std::lock_guard lk(mu_);
  out.cols = cols_;
  out.rows = rows_;
  for (const auto& [subID, ws] : subSizes_) out.sizes[subID] = {ws.cols, ws.rows};
  out.graceLeft = graceOnStart_;
  out.scrollback = scrollback_.bytes();
  return out;
}

base::Result<> Session::resume() {
  bool wasPaused;
  {
    std::lock_guard lk(doneMu_);
    pausing_ = false;
    wasPaused = paused_;
    paused_ = false;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    if (subscribers_.empty()) armGraceLocked(graceOnStart_.value_or(gracePeriod_));
    graceOnStart_.reset();
    if (std::exchange(resizePaused_, false)) armResizeLocked();
  }
  return wasPaused ? startThread() : base::Result<>{};
}

void Session::write(std::span<const std::uint8_t> bytes) {
  switch (input_.offer(bytes)) {
    case InputQueue::Offer::Taken:
      return;
    case InputQueue::Offer::WakeWriter:
      wake(wake_);
      return;
    case InputQueue::Offer::Overflow:
      logger_.warn("session input dropped", {{"session_id", base::shortID(id_)},
                                             {"bytes", static_cast<std::uint64_t>(bytes.size())}});
      return;
  }
}

void Session::kill() {
  std::lock_guard lk(mu_);
  stopGraceLocked();
  killLocked();
}

void Session::shutdown() {
  stopping_ = true;
  kill();
  wake(wake_);
}

void Session::killLocked() {
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

// The session's thread: reads output into the ring and out to the
// subscribers, writes queued input as the terminal takes it, and ends the
// session when the terminal is gone.
//
// It waits in epoll, with the terminal's output edge-triggered, rather than
// in poll: polling a terminal that has nothing to read waits for the
// kernel's worker still busy handing over the output just read (and so
// often sleeps and wakes once more after an echo), while an epoll wait
// looks at the terminal only when it has signalled. Edge-triggered, one
// read per signal is enough: a read takes everything the terminal holds
// (its controller side is raw) unless it fills the buffer, and whatever
// arrives after it signals anew. The next read comes without waiting after
// a full buffer, and after the other side has closed, which signals once.
void Session::run() {
  // One buffer for the session's life; its pages are touched only as output
  // fills them.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  std::vector<std::shared_ptr<Subscriber>> live;
  const int fd = terminalFd_;
  std::optional<base::Error> readErr;
  // Adding the terminal signals at once when output is already waiting.
  if (watchTerminal(events_.get(), EPOLL_CTL_ADD, fd, false) != 0) {
    readErr = base::Error::sys("epoll_ctl /dev/ptmx", errno);
  }
  bool watchingRoom = false;  // the terminal is watched for room for input
  bool readAgain = false;     // a read may find more without a signal
  bool hungUp = false;        // the terminal signalled its end

  while (!readErr && !stopping_.load()) {
    if (pausing_.load()) {
      ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, fd, nullptr);
      bool paused = false;
      {
        std::lock_guard lk(doneMu_);
        if (pausing_.load()) paused = paused_ = true;
      }
      if (paused) {
        doneCv_.notify_all();
        return;
      }
      // Resumed before the pause took hold: watch the terminal again.
      if (watchTerminal(events_.get(), EPOLL_CTL_ADD, fd, false) != 0) {
        readErr = base::Error::sys("epoll_ctl /dev/ptmx", errno);
        break;
      }
      watchingRoom = false;
      readAgain = true;
    }
    bool readable = readAgain, writable = false;
    readAgain = false;
    if (!readable) {
      // Room for input is watched only while input waits for it.
      if (const bool room = input_.pending(); room != watchingRoom) {
        if (watchTerminal(events_.get(), EPOLL_CTL_MOD, fd, room) != 0) {
          readErr = base::Error::sys("epoll_ctl /dev/ptmx", errno);
          break;
        }
        watchingRoom = room;
      }
      epoll_event evs[2];
      const int n = ::epoll_wait(events_.get(), evs, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr = base::Error::sys("epoll_wait /dev/ptmx", errno);
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kWakeEvent) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof count);
          continue;
        }
        readable = (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
        writable = (evs[i].events & EPOLLOUT) != 0;
        hungUp = hungUp || (evs[i].events & (EPOLLHUP | EPOLLERR)) != 0;
      }
    }
    if (writable) input_.flush();
    if (!readable) continue;
    ssize_t n = ::read(fd, buf.get(), kReadBufferSize);
    if (n > 0) {
      std::span<const std::uint8_t> chunk(buf.get(), static_cast<std::size_t>(n));
      deliver(chunk, live);
      // One Output for every live subscriber: its frame is built once.
      const Output output(id_, chunk, Delivery::Live);
      for (const auto& sub : live) {
        if (auto r = sub->write(output); !r) logWriteError(sub->id(), r.error());
      }
      live.clear();
      readAgain = hungUp || static_cast<std::size_t>(n) == kReadBufferSize;
      continue;
    }
    if (n == 0) break;  // end of file: nothing to report
    if (errno == EINTR) readAgain = true;
    if (errno == EAGAIN || errno == EINTR) continue;
    readErr = base::Error::sys("read /dev/ptmx", errno);
    break;
  }
  if (readErr) {
    logger_.warn("pty read error", {{"session_id", base::shortID(id_)}, {"error", *readErr}});
  }
  end();
}

// Writes the chunk into the ring and collects the subscribers to hand it to;
// a subscriber whose replay is still being written gets a copy queued
// instead, which its attaching thread writes after the replay.
void Session::deliver(std::span<const std::uint8_t> chunk,
                      std::vector<std::shared_ptr<Subscriber>>& live) {
  std::lock_guard lk(mu_);
  scrollback_.write(chunk);
  for (auto& [subID, a] : subscribers_) {
    if (a.catchUp)
      a.catchUp->chunks.emplace_back(chunk.begin(), chunk.end());
    else
      live.push_back(a.sub);
  }
}

// Waits for the shell without reaping it, so that kill() never signals a pid
// that has been reaped and reused; the caller reaps it under mu_. Returns
// the exit code (-1 for a signal or when no final state is available).
int Session::waitForShell() {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) return errno == ECHILD ? -1 : 0;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

void Session::end() {
  {
    std::lock_guard lk(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
  // First, so that write() stops using the descriptor before it is closed.
  input_.close();
  {
    std::lock_guard lk(mu_);
    terminal_.reset();
  }

  const int exitCode = waitForShell();
  std::map<std::string, Attachment> subs;
  {
    std::lock_guard lk(mu_);
    while (::waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    closed_ = true;
    stopGraceLocked();
    resizeTimer_.stop();
    subs.swap(subscribers_);
  }
  for (auto& [subID, a] : subs) a.sub->close(kReasonClosed, exitCode);
  subs.clear();
  owner_.sessionEnded(*this, exitCode);
}

base::Result<> Session::addSubscriber(std::shared_ptr<Subscriber> sub, bool replay) {
  std::string subID;
  std::shared_ptr<Subscriber> replaced;
  std::vector<std::uint8_t> replayBytes;
  std::shared_ptr<CatchUp> catchUp;
  SessionInfo info;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail("session closed");
    subID = sub->id();
    auto it = subscribers_.find(subID);
    if (it != subscribers_.end()) replaced = it->second.sub;
    if (subscribers_.empty()) stopGraceLocked();
    // Taking the copy and attaching happen in one hold of the lock that the
    // session's thread needs to deliver a chunk: each chunk is either in the
    // replay or queued for this subscriber, never both and never neither.
    if (replay) replayBytes = scrollback_.bytes();
    if (!replayBytes.empty()) catchUp = std::make_shared<CatchUp>();
    subscribers_[subID] = Attachment{sub, catchUp};
    info = infoLocked();
  }
  if (replaced) replaced->close(kReasonReplaced, 0);
  if (!replayBytes.empty()) {
    if (auto r = sub->write(Output(id_, replayBytes, Delivery::Replay)); !r) {
      logger_.debug("scrollback replay error",
                    {{"session_id", base::shortID(id_)}, {"error", r.error()}});
    }
    std::vector<std::uint8_t>().swap(replayBytes);
    drainCatchUp(subID, sub, catchUp);
  }
  if (!replaced) owner_.sessionUpdated(info);
  return {};
}

// After a replay: writes the output queued for the subscriber meanwhile, in
// order, until none is left, then lets the session's thread write to it
// directly. Stops when the attachment has ended (removed, replaced, closed).
void Session::drainCatchUp(const std::string& subID, const std::shared_ptr<Subscriber>& sub,
                           const std::shared_ptr<CatchUp>& catchUp) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (;;) {
    chunks.clear();
    {
      std::lock_guard lk(mu_);
      auto it = subscribers_.find(subID);
      if (it == subscribers_.end() || it->second.catchUp != catchUp) return;
      if (catchUp->chunks.empty()) {
        it->second.catchUp.reset();
        return;
      }
      chunks.swap(catchUp->chunks);
    }
    for (const auto& c : chunks) {
      if (auto r = sub->write(Output(id_, c, Delivery::CatchUp)); !r) {
        logWriteError(subID, r.error());
      }
    }
  }
}

void Session::logWriteError(const std::string& subID, const base::Error& err) {
  logger_.debug("subscriber write error",
                {{"session_id", base::shortID(id_)}, {"sub", subID}, {"error", err}});
}

void Session::removeSubscriber(const std::string& subID) {
  std::shared_ptr<Subscriber> removed;
  SessionInfo info;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = subscribers_.find(subID);
    if (it == subscribers_.end()) return;
    removed = std::move(it->second.sub);
    subscribers_.erase(it);
    subSizes_.erase(subID);
    recomputeSizeLocked();
    if (subscribers_.empty()) armGraceLocked(gracePeriod_);
    info = infoLocked();
  }
  removed->close(kReasonDetached, 0);
  owner_.sessionUpdated(info);
}

std::vector<std::string> Session::matchSubscribers(
    const std::function<bool(const std::string& subID)>& pred) const {
  std::vector<std::string> ids;
  std::lock_guard lk(mu_);
  for (const auto& [subID, a] : subscribers_) {
    if (pred(subID)) ids.push_back(subID);
  }
  return ids;
}

void Session::setSubscriberSize(const std::string& subID, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (cols != 0 && rows != 0)
    subSizes_[subID] = WinSize{cols, rows};
  else
    subSizes_.erase(subID);
  recomputeSizeLocked();
}

// Decides the terminal's size: the smallest columns and the smallest rows
// among the reported sizes. When the size changed, (re)starts the debounce:
// the terminal follows kResizeDebounce after the last change (replacing the
// timer stops the earlier one).
void Session::recomputeSizeLocked() {
  if (subSizes_.empty()) return;
  std::uint16_t cols = UINT16_MAX, rows = UINT16_MAX;
  for (const auto& [id, ws] : subSizes_) {
    cols = std::min(cols, ws.cols);
    rows = std::min(rows, ws.rows);
  }
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  armResizeLocked();
}

void Session::armResizeLocked() {
  resizeTimer_ = base::runAfter(kResizeDebounce, [weak = weak_from_this(), gate = gate_] {
    base::TaskGate::Hold hold(*gate);
    if (!hold) return;
    if (auto s = weak.lock()) s->resize();
  });
}

// The debounced resize, on a timer thread: sets the terminal to the decided
// size and tells the subscribers and the owner.
void Session::resize() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::uint16_t cols, rows;
  SessionInfo info;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    cols = cols_;
    rows = rows_;
    for (const auto& [id, a] : subscribers_) subs.push_back(a.sub);
    info = infoLocked();
    // Under the lock, so that the descriptor cannot be closed (and its number
    // reused) between the check and the call. The result is ignored.
    if (terminal_) {
      struct winsize ws {};
      ws.ws_row = rows;
      ws.ws_col = cols;
      ::ioctl(terminal_.get(), TIOCSWINSZ, &ws);
    }
  }
  for (const auto& sub : subs) sub->notifyResize(cols, rows);
  owner_.sessionUpdated(info);
}

void Session::armGraceLocked(std::chrono::nanoseconds after) {
  const std::uint64_t gen = ++graceGen_;
  graceDue_ = std::chrono::steady_clock::now() + after;
  graceTimer_ = base::runAfter(after, [weak = weak_from_this(), gen, gate = gate_] {
    base::TaskGate::Hold hold(*gate);
    if (!hold) return;
    if (auto s = weak.lock()) s->graceExpired(gen);
  });
}

void Session::stopGraceLocked() {
  ++graceGen_;
  graceTimer_.stop();
}

// The grace period ran out. A timer that was stopped or re-armed after it had
// begun (a subscriber attached at that moment) finds its generation gone and
// does nothing.
void Session::graceExpired(std::uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || graceGen_ != gen) return;
  }
  logger_.info("session grace expired", {{"session_id", base::shortID(id_)}});
  std::lock_guard lk(mu_);
  if (closed_ || graceGen_ != gen) return;
  stopGraceLocked();
  killLocked();
}

}  // namespace quillvex::session
