#include "session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "base/process.h"
#include "base/short_id.h"
#include "proto/envelope.h"
#include "session/pty.h"

namespace quillvex::session {

namespace asio = boost::asio;

namespace {

// How many sessions of this thread's loop had bulk output at their last
// read (see Session::readSome). A session is touched only by its loop's
// thread; one that ends or pauses while counted takes itself off first, and
// a count left too high only makes sessions read a step at a time.
thread_local int tBulkReaders = 0;

// One buffer for the frames that take() builds from a range that wraps
// around the ring's end: the loop's only thread uses it, one frame at a time.
std::vector<std::uint8_t>& joinBuffer() {
  static std::vector<std::uint8_t> buf;
  return buf;
}

// The bytes of a replay frame once filtered; the loop's only thread uses it,
// one frame at a time.
std::vector<std::uint8_t>& filterBuffer() {
  static std::vector<std::uint8_t> buf;
  return buf;
}

}  // namespace

base::Result<std::shared_ptr<Session>> Session::open(asio::io_context& ioc, Setup setup,
                                                     SessionOwner& owner, base::Logger& logger) {
  // The scrollback's storage first: without it there is no session, and no
  // shell to end.
  RingStorage storage;
  try {
    storage = setup.arena ? setup.arena->take() : RingStorage::anonymous(setup.scrollbackSize);
  } catch (const std::bad_alloc& e) {
    return base::fail(std::string("start session: ") + e.what());
  }
  std::vector<std::string> env = base::processEnv();
  // The shell's logical folder: a shell keeps PWD when it names the folder
  // it starts in, so a path through a symbolic link stays as given.
  if (!setup.workDir.empty()) env.push_back("PWD=" + setup.workDir);
  auto proc = startOnPty(setup.path, {setup.shell, "-l"}, sessionEnv(env, setup.id), setup.cols,
                         setup.rows, setup.workDir);
  if (!proc) return base::fail(proc.error());
  const pid_t pid = proc->pid;
  try {
    return std::make_shared<Session>(ioc, std::move(setup), std::move(storage),
                                     std::move(proc->ptmx), pid, owner, logger);
  } catch (const std::exception& e) {
    // The descriptor went back with the failed construction; the shell must
    // not outlive it unwatched.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(std::string("start session: ") + e.what());
  }
}

base::Result<std::shared_ptr<Session>> Session::restore(asio::io_context& ioc, SavedSession saved,
                                                        RingStorage storage,
                                                        std::chrono::nanoseconds gracePeriod,
                                                        SessionOwner& owner, base::Logger& logger) {
  const std::string name = "session " + std::string(base::shortID(saved.id));
  if (saved.id.empty()) return base::fail("session without an id");
  if (const auto& slot = saved.slot;
      slot && (slot->end < slot->begin || slot->end - slot->begin > storage.size() ||
               slot->end != saved.outputEnd)) {
    return base::fail(name + ": scrollback offsets " + std::to_string(slot->begin) + ".." +
                      std::to_string(slot->end) + " do not fit a slot of " +
                      std::to_string(storage.size()) + " bytes ending at " +
                      std::to_string(saved.outputEnd));
  }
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
              .scrollbackSize = storage.size(),
              .gracePeriod = gracePeriod,
              .createdAt = saved.createdAt};
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(ioc, std::move(setup), std::move(storage),
                                  base::UniqueFd(saved.terminal), saved.pid, owner, logger);
  } catch (const std::exception& e) {
    return base::fail(name + ": " + e.what());
  }
  s->restored_ = true;
  if (saved.slot) {
    // Checked above: the offsets fit.
    (void)s->scrollback_.adopt(saved.slot->begin, saved.slot->end);
  } else if (saved.held.empty()) {
    s->scrollback_.restore(saved.scrollback,
                           std::max<std::uint64_t>(saved.outputEnd, saved.scrollback.size()));
  } else {
    const std::uint64_t end = std::max<std::uint64_t>(saved.outputEnd, saved.held.size());
    if (saved.held.second.empty()) {
      s->scrollback_.restore(saved.held.first, end);
    } else {
      s->scrollback_.restore(saved.scrollbackBytes(), end);
    }
  }
  s->input_ = std::move(saved.input);
  for (const auto& [viewerID, size] : saved.sizes) {
    if (size.first != 0 && size.second != 0) s->sizes_[viewerID] = WinSize{size.first, size.second};
  }
  s->graceOnStart_ = saved.graceLeft;
  // The terminal gets the size the session had decided, whether or not its
  // last image had applied it yet (an unchanged size is not signalled).
  struct winsize ws {};
  ws.ws_row = s->rows_;
  ws.ws_col = s->cols_;
  ::ioctl(s->terminal_.native_handle(), TIOCSWINSZ, &ws);
  return s;
}

Session::Session(asio::io_context& ioc, Setup setup, RingStorage storage, base::UniqueFd terminal,
                 pid_t pid, SessionOwner& owner, base::Logger& logger)
    : owner_(owner),
      logger_(logger),
      id_(std::move(setup.id)),
      shell_(std::move(setup.shell)),
      createdAt_(setup.createdAt ? *setup.createdAt : base::Time::now()),
      seq_(setup.seq),
      pid_(pid),
      gracePeriod_(setup.gracePeriod),
      scrollback_(std::move(storage)),
      terminal_(ioc),
      cols_(setup.cols),
      rows_(setup.rows),
      holdTimer_(ioc),
      resizeTimer_(ioc),
      graceTimer_(ioc) {
  // Last: from here on the stream owns the descriptor.
  terminalFd_ = terminal.get();
  terminal_.assign(terminalFd_);
  (void)terminal.release();
}

Session::~Session() {
  boost::system::error_code ignored;
  terminal_.close(ignored);
}

SessionInfo Session::info() const {
  return SessionInfo{id_, shell_, cols_, rows_, createdAt_, static_cast<int>(viewers_.size())};
}

std::vector<std::string> Session::viewerIDs() const {
  std::vector<std::string> ids;
  ids.reserve(viewers_.size());
  for (const auto& [id, v] : viewers_) ids.push_back(id);
  return ids;
}

bool Session::catchUp(Cursor& cursor, std::string_view viewer) {
  const std::uint64_t oldest = scrollback_.begin();
  if (cursor.pos >= oldest) return false;
  const std::uint64_t lost = oldest - cursor.pos;
  ++cursor.jumps;
  cursor.skipped += lost;
  logger_.debug("viewer fell behind the scrollback", {{"session_id", base::shortID(id_)},
                                                      {"viewer", std::string(viewer)},
                                                      {"bytes_skipped", lost},
                                                      {"jumps", cursor.jumps}});
  cursor.pos = oldest;
  return true;
}

Frame Session::take(Cursor& cursor, std::size_t max, std::string_view viewer) {
  catchUp(cursor, viewer);
  const RingBuffer::Slice slice = scrollback_.peek(cursor.pos, max);
  if (slice.empty()) return nullptr;
  const std::uint64_t from = cursor.pos;
  const std::uint64_t to = from + slice.size();
  cursor.pos = to;
  if (held_) releaseHold();
  if (frame_ && frameFrom_ == from && frameTo_ == to) return frame_;
  std::span<const std::uint8_t> bytes = slice.first;
  if (!slice.second.empty()) {
    auto& joined = joinBuffer();
    joined.assign(slice.first.begin(), slice.first.end());
    joined.insert(joined.end(), slice.second.begin(), slice.second.end());
    bytes = joined;
  }
  auto frame = std::make_shared<const std::string>(proto::sessionDataFrame(id_, bytes));
  // Only a frame of one read is kept for the next viewer: viewers that keep
  // up share those, and a replay or a merged frame (up to the whole ring)
  // must not stay in memory after it went out.
  if (to - from <= kReadBufferSize) {
    frame_ = frame;
    frameFrom_ = from;
    frameTo_ = to;
  } else {
    frame_.reset();
  }
  return frame;
}

Frame Session::takeReplay(Cursor& cursor, std::size_t max, Replay& replay,
                          std::string_view viewer) {
  // Output lost in between: what the filter held belongs to a sequence whose
  // rest is gone.
  if (catchUp(cursor, viewer)) replay.filter.reset();
  const RingBuffer::Slice slice = scrollback_.peek(cursor.pos, max);
  if (slice.empty()) return nullptr;
  auto& out = filterBuffer();
  out.clear();
  std::uint64_t at = cursor.pos;
  for (std::span<const std::uint8_t> run : {slice.first, slice.second}) {
    if (at < replay.end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), replay.end - at));
      replay.filter.feed(run.first(n), out);
      run = run.subspan(n);
      at += n;
    }
    if (!run.empty() && replay.filter.pending()) {
      const std::size_t n = replay.filter.finish(run, out);
      run = run.subspan(n);
      at += n;
    }
    out.insert(out.end(), run.begin(), run.end());
    at += run.size();
  }
  cursor.pos = at;
  if (held_) releaseHold();
  if (out.empty()) return nullptr;
  return std::make_shared<const std::string>(proto::sessionDataFrame(id_, out));
}

Frame Session::take(Cursor& cursor, std::size_t max, std::optional<Replay>& replay,
                    std::string_view viewer, std::uint64_t until) {
  while (cursor.pos < until) {
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(max, until - cursor.pos));
    if (!replay) return take(cursor, most, viewer);
    const std::uint64_t from = cursor.pos;
    Frame frame = takeReplay(cursor, most, *replay, viewer);
    if (replay->over(cursor.pos)) replay.reset();
    if (frame || cursor.pos == from) return frame;
  }
  return nullptr;
}

void Session::start() {
  if (ended_) return;
  if (viewers_.empty()) armGrace(graceOnStart_.value_or(gracePeriod_));
  graceOnStart_.reset();
  if (restored_) {
    logger_.info("session restored", {{"session_id", base::shortID(id_)}, {"shell", shell_}});
  } else {
    logger_.info("session started", {{"session_id", base::shortID(id_)}, {"shell", shell_}});
  }
  paused_ = false;
  waitReadable();
  if (!input_.empty()) waitWritable();
  // A shell that exited before the manager watched for it is reaped here.
  reap();
}

bool Session::pause() {
  if (ended_ || terminalGone_) return false;
  paused_ = true;
  // Output read but not told of yet is in the ring: a viewer takes it when
  // it is resumed (or carried on by the next image), as it takes what
  // lies after its cursor then.
  unannounced_ = 0;
  setBulk(false);
  boost::system::error_code ignored;
  terminal_.cancel(ignored);
  endHold();
  if (graceArmed_) {
    const auto left = graceDue_ - std::chrono::steady_clock::now();
    graceOnStart_ = std::max(std::chrono::nanoseconds(0),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  } else {
    graceOnStart_.reset();
  }
  stopGrace();
  resizeTimer_.cancel();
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
  out.input = input_;
  out.cols = cols_;
  out.rows = rows_;
  for (const auto& [viewerID, ws] : sizes_) out.sizes[viewerID] = {ws.cols, ws.rows};
  out.graceLeft = graceOnStart_;
  out.held = scrollback_.peek(scrollback_.begin(), scrollback_.capacity());
  out.outputEnd = scrollback_.end();
  if (const auto slot = scrollback_.storage().slot()) {
    out.slot = ScrollbackSlot{*slot, scrollback_.begin(), scrollback_.end()};
  }
  return out;
}

void Session::resume() {
  if (!paused_ || ended_) return;
  paused_ = false;
  if (viewers_.empty()) armGrace(graceOnStart_.value_or(gracePeriod_));
  graceOnStart_.reset();
  if (resizePending_) armResize();
  // The cancelled waits' handlers may not have run yet: they find a wait of
  // a later generation under way and leave it alone.
  reading_ = false;
  writing_ = false;
  waitReadable();
  if (!input_.empty()) waitWritable();
}

// Output: one wait for the terminal to be readable at a time; each readiness
// is one read, straight into the ring (so that a viewer that keeps up gets
// each read as one piece), then the viewers are told.
void Session::waitReadable() {
  if (reading_ || paused_ || terminalGone_) return;
  reading_ = true;
  terminal_.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this(), gen = ++readGen_](boost::system::error_code ec) {
                         if (gen != self->readGen_) return;
                         self->reading_ = false;
                         if (ec) return;  // cancelled (pause, shutdown)
                         self->readSome();
                       });
}

void Session::readAgain() {
  if (reading_ || paused_ || terminalGone_) return;
  reading_ = true;
  asio::post(terminal_.get_executor(), [self = shared_from_this(), gen = ++readGen_] {
    if (gen != self->readGen_) return;
    self->reading_ = false;
    self->readSome();
  });
}

void Session::readSome() {
  if (paused_ || terminalGone_) return;
  // Reads straight into the ring. The viewers are told of bulk output once
  // a turn of reads: when a read comes back short or finds nothing, or when
  // the turn has taken kReadBufferSize. The terminal hands bulk output over
  // about 4 KiB a read, so a turn spares the viewers a frame (and the link
  // a write) for every such read; a keystroke's echo, a short read, is told
  // at once.
  //
  // A session that alone prints in bulk reads its turn in one step of the
  // loop. While others print too, each read is a step of its own, so that
  // they and the viewers are served between two reads of one terminal: a
  // read that finds the terminal's reading side empty waits in the kernel
  // for the terminal to move what was written into it, and with many
  // sessions printing that wait is long.
  ssize_t n;
  for (;;) {
    const std::size_t room =
        readRoom(kReadBufferSize - unannounced_);  // below kReadBufferSize here
    if (room == 0) {
      if (unannounced_ == 0) {
        holdReading();
        return;
      }
      // The viewers in the way may take what they have not been told of yet.
      announce();
      readAgain();
      return;
    }
    const auto [first, second] = scrollback_.writeSpace(room);
    iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    do {
      n = ::readv(terminal_.native_handle(), iov, second.empty() ? 1 : 2);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    scrollback_.commit(static_cast<std::size_t>(n));
    unannounced_ += static_cast<std::size_t>(n);
    const bool bulk = static_cast<std::size_t>(n) >= kReadAgainAfter;
    setBulk(bulk);
    if (bulk && unannounced_ < kReadBufferSize && tBulkReaders <= 1) continue;
    // The next read first: whatever a viewer does (or fails to do) when
    // told, the terminal goes on being read. Bulk output is read again
    // straight away, in a later step of the loop, for more is likely
    // ready: a read then costs no wait for readiness (with an
    // edge-triggered reactor, a wait costs two calls into the kernel
    // besides the read).
    if (bulk) {
      readAgain();
    } else {
      waitReadable();
    }
    if (!bulk || unannounced_ >= kReadBufferSize) announce();
    return;
  }
  setBulk(false);
  const int err = n < 0 ? errno : 0;
  if (n < 0 && err == EAGAIN) {
    waitReadable();
    announce();
    return;
  }
  // The end of the terminal: every process holding its other side is gone,
  // or it failed. What was read before goes to the viewers first. A read
  // error is reported whatever it is: on Linux the ordinary end of a shell
  // shows as EIO, so the record comes with most session ends. End of file
  // is reported by nothing.
  announce();
  if (ended_ || terminalGone_) return;
  if (n < 0) {
    logger_.warn("pty read error", {{"session_id", base::shortID(id_)},
                                    {"error", base::Error::sys("read /dev/ptmx", err)}});
  }
  terminalGone();
}

// Notes whether the last read of the terminal was bulk output.
void Session::setBulk(bool bulk) {
  if (bulk == bulk_) return;
  bulk_ = bulk;
  tBulkReaders += bulk ? 1 : -1;
}

// Tells the viewers of the output read since they were last told.
void Session::announce() {
  if (unannounced_ == 0) return;
  unannounced_ = 0;
  // The viewers may detach or end the session while being told.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Viewer>> viewers;
  viewers.reserve(viewers_.size());
  for (auto& [id, v] : viewers_) viewers.push_back(v);
  for (auto& v : viewers) v->outputReady();
}

// How much the next read may take: `most`, or nothing while that
// would overwrite output that a waited-for viewer has yet to take. A viewer
// is waited for once it has caught up with the newest output after it was
// added, and while it owes less than catchUpWait_ of holding the terminal
// up (see HoldDebt). Notes the viewers in the way (inTheWay_) and when the
// first of them is to be given up on (holdUntil_).
std::size_t Session::readRoom(std::size_t most) {
  const std::size_t capacity = scrollback_.capacity();
  const std::size_t want = std::min(most, capacity);
  const std::uint64_t end = scrollback_.end();
  const auto now = std::chrono::steady_clock::now();
  inTheWay_.clear();
  for (const auto& [id, v] : viewers_) {
    const std::uint64_t pos = v->position();
    const std::uint64_t untaken = pos < end ? end - pos : 0;
    if (auto it = unwaited_.find(id); it != unwaited_.end()) {
      if (untaken > 0) continue;
      unwaited_.erase(it);
    }
    HoldDebt& debt = debts_[id];
    if (untaken + want <= capacity) {
      debt.skipping = false;
      continue;
    }
    const auto owed = debt.owedAt(now);
    if (owed >= catchUpWait_) {
      if (!debt.skipping) {
        debt.skipping = true;
        logger_.debug("viewer too slow, output goes on without it",
                      {{"session_id", base::shortID(id_)}, {"viewer", id}});
      }
      continue;
    }
    const auto until = now + (catchUpWait_ - owed);
    if (inTheWay_.empty() || until < holdUntil_) holdUntil_ = until;
    inTheWay_.push_back(id);
  }
  return inTheWay_.empty() ? want : 0;
}

// Reading stops until the viewers in the way take output (releaseHold) or
// holdUntil_, when readRoom gives up on the first of them.
void Session::holdReading() {
  if (held_) return;
  held_ = true;
  holdStart_ = std::chrono::steady_clock::now();
  holdingFor_ = inTheWay_;
  holdTimer_.expires_at(holdUntil_);
  holdTimer_.async_wait(
      [self = shared_from_this(), gen = ++holdGen_](boost::system::error_code ec) {
        if (ec || gen != self->holdGen_) return;
        self->endHold();
        self->waitReadable();
      });
}

// A viewer took output or went: reading goes on as soon as there is room.
void Session::releaseHold() {
  if (!held_ || readRoom(kReadBufferSize) == 0) return;
  endHold();
  waitReadable();
}

// The viewers the terminal waited for owe the time it waited.
void Session::endHold() {
  if (!held_) return;
  held_ = false;
  ++holdGen_;
  holdTimer_.cancel();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& id : holdingFor_) {
    if (auto it = debts_.find(id); it != debts_.end()) {
      it->second.owed = it->second.owedAt(now) + (now - holdStart_);
    }
  }
  holdingFor_.clear();
}

void Session::terminalGone() {
  if (terminalGone_) return;
  terminalGone_ = true;
  setBulk(false);
  endHold();
  boost::system::error_code ignored;
  terminal_.close(ignored);
  input_.clear();
  input_.shrink_to_fit();
  resizeTimer_.cancel();
  reap();
  maybeEnd();
}

void Session::write(std::span<const std::uint8_t> bytes) {
  if (terminalGone_ || ended_ || bytes.empty()) return;
  if (input_.empty() && !paused_) {
    // Nothing ahead of it: straight into the terminal, as far as it goes.
    ssize_t n;
    do {
      n = ::write(terminal_.native_handle(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0)
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN)
      return;  // the other side is gone: dropped
    if (bytes.empty()) return;
  }
  if (input_.size() + bytes.size() > kInputQueueLimit) {
    if (!inputOverflow_) {
      inputOverflow_ = true;
      logger_.warn("session input dropped", {{"session_id", base::shortID(id_)},
                                             {"bytes", static_cast<std::uint64_t>(bytes.size())}});
    }
    return;
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  waitWritable();
}

void Session::waitWritable() {
  if (writing_ || paused_ || terminalGone_) return;
  writing_ = true;
  terminal_.async_wait(
      asio::posix::descriptor_base::wait_write,
      [self = shared_from_this(), gen = ++writeGen_](boost::system::error_code ec) {
        if (gen != self->writeGen_) return;
        self->writing_ = false;
        if (ec) return;
        self->flushInput();
      });
}

void Session::flushInput() {
  if (paused_ || terminalGone_) return;
  while (!input_.empty()) {
    const ssize_t n = ::write(terminal_.native_handle(), input_.data(), input_.size());
    if (n > 0) {
      input_.erase(input_.begin(), input_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      waitWritable();
      return;
    }
    input_.clear();  // the other side is gone: dropped
  }
  input_.shrink_to_fit();
  inputOverflow_ = false;
}

void Session::kill() {
  stopGrace();
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_ && !ended_) ::kill(pid_, SIGKILL);
}

void Session::shutdown() {
  kill();
  paused_ = false;
  terminalGone();
}

void Session::reap() {
  // A paused session's shell is left to the image that carries the session
  // on, which waits for it and so learns its exit code.
  if (paused_) return;
  if (!reaped_ && !ended_) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      reaped_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;  // not ours to wait for any more: no status
      exitCode_ = -1;
    }
  }
  maybeEnd();
}

void Session::abandon() {
  if (ended_) return;
  terminalGone_ = true;
  reaped_ = true;  // never signalled again
  end();
}

void Session::maybeEnd() {
  if (!ended_ && terminalGone_ && reaped_) end();
}

void Session::end() {
  auto self = shared_from_this();  // the owner drops its reference below
  ended_ = true;
  stopGrace();
  resizeTimer_.cancel();
  boost::system::error_code ignored;
  terminal_.close(ignored);
  std::map<std::string, std::shared_ptr<Viewer>> viewers;
  viewers.swap(viewers_);
  for (auto& [id, v] : viewers) v->closed(kReasonClosed, exitCode_);
  viewers.clear();
  owner_.sessionEnded(*this, exitCode_);
}

base::Result<> Session::addViewer(std::shared_ptr<Viewer> viewer) {
  if (ended_ || terminalGone_) return base::fail("session closed");
  const std::string& viewerID = viewer->id();
  std::shared_ptr<Viewer> replaced;
  if (auto it = viewers_.find(viewerID); it != viewers_.end()) replaced = it->second;
  if (viewers_.empty()) stopGrace();
  viewers_[viewerID] = viewer;
  unwaited_.insert(viewerID);
  if (replaced) {
    replaced->closed(kReasonReplaced, 0);
  } else {
    owner_.sessionUpdated(info());
  }
  // Whatever lies after its cursor already (a replay) goes out now.
  if (viewers_.contains(viewerID) && viewers_[viewerID] == viewer) viewer->outputReady();
  return {};
}

void Session::removeViewer(const std::string& viewerID) {
  if (ended_) return;
  auto it = viewers_.find(viewerID);
  if (it == viewers_.end()) return;
  std::shared_ptr<Viewer> removed = std::move(it->second);
  viewers_.erase(it);
  unwaited_.erase(viewerID);
  debts_.erase(viewerID);
  sizes_.erase(viewerID);
  if (held_) releaseHold();
  recomputeSize();
  if (viewers_.empty() && !terminalGone_ && !paused_) armGrace(gracePeriod_);
  removed->closed(kReasonDetached, 0);
  owner_.sessionUpdated(info());
}

void Session::setViewerSize(const std::string& viewerID, std::uint16_t cols, std::uint16_t rows) {
  if (ended_) return;
  if (cols != 0 && rows != 0)
    sizes_[viewerID] = WinSize{cols, rows};
  else
    sizes_.erase(viewerID);
  recomputeSize();
}

// Decides the terminal's size: the smallest columns and the smallest rows
// among the reported sizes. When the size changed, (re)starts the debounce:
// the terminal follows kResizeDebounce after the last change.
void Session::recomputeSize() {
  if (sizes_.empty()) return;
  std::uint16_t cols = UINT16_MAX, rows = UINT16_MAX;
  for (const auto& [id, ws] : sizes_) {
    cols = std::min(cols, ws.cols);
    rows = std::min(rows, ws.rows);
  }
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  armResize();
}

void Session::armResize() {
  resizePending_ = true;
  if (paused_) return;
  resizeTimer_.expires_after(kResizeDebounce);
  resizeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->resize();
  });
}

// The debounced resize: sets the terminal to the decided size and tells the
// viewers and the owner.
void Session::resize() {
  resizePending_ = false;
  if (ended_ || terminalGone_) return;
  struct winsize ws {};
  ws.ws_row = rows_;
  ws.ws_col = cols_;
  ::ioctl(terminal_.native_handle(), TIOCSWINSZ, &ws);
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (auto& [id, v] : viewers_) viewers.push_back(v);
  for (auto& v : viewers) v->resized(cols_, rows_);
  owner_.sessionUpdated(info());
}

void Session::armGrace(std::chrono::nanoseconds after) {
  graceArmed_ = true;
  graceDue_ = std::chrono::steady_clock::now() + after;
  graceTimer_.expires_at(graceDue_);
  graceTimer_.async_wait(
      [weak = weak_from_this(), gen = ++graceGen_](boost::system::error_code ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s || s->graceGen_ != gen || !s->graceArmed_ || s->ended_) return;
        s->graceArmed_ = false;
        s->logger_.info("session grace expired", {{"session_id", base::shortID(s->id_)}});
        s->kill();
      });
}

void Session::stopGrace() {
  graceArmed_ = false;
  ++graceGen_;
  graceTimer_.cancel();
}

}  // namespace quillvex::session
