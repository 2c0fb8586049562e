#include "attach/attach_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "attach/attach_frames.h"
#include "attach/frame_writer.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/scope_exit.h"
#include "base/task_gate.h"

namespace quillvex::attach {
using localipc::Conn;
using localipc::JsonReader;

namespace {

using namespace std::chrono_literals;

// A lone Ctrl+B is sent on its own once this long has passed without a key.
constexpr std::chrono::seconds kPrefixTimeout{1};
// How long tear-down lets the input and signal tasks finish a frame they are
// writing (the detach frame above all) before the connection is shut down
// under them; only a peer that stopped reading makes this wait at all.
constexpr std::chrono::seconds kFrameFlushWait{2};

constexpr unsigned char kPrefixKey = 0x02;  // Ctrl+B
constexpr unsigned char kDetachKey = 'd';

// Signals that end the attach like a closed terminal would.
constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// attachCtx: the loop's stop signal, an eventfd that becomes readable once
// cancel() has run; cancel() may be called any number of times from any task.
class AttachCtx {
 public:
  explicit AttachCtx(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void cancel() {
    std::call_once(once_, [this] {
      cancelled_.store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    });
  }
  bool cancelled() const { return cancelled_.load(); }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::once_flag once_;
  std::atomic<bool> cancelled_{false};
};

// The exit queue: every task reports how it ended without ever waiting; the
// caller takes the first report only.
class ExitQueue {
 public:
  void report(AttachExitReason r) {
    std::lock_guard lock(mu_);
    reasons_.push_back(r);
    cv_.notify_all();
  }
  AttachExitReason waitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !reasons_.empty(); });
    return reasons_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AttachExitReason> reasons_;  // guarded by mu_
};

// Blocks a set of signals in the calling thread (and so in the tasks it
// starts) and restores the previous mask when it goes away.
class SignalBlock {
 public:
  explicit SignalBlock(const sigset_t& set) { ::pthread_sigmask(SIG_BLOCK, &set, &old_); }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Raw mode on a terminal, with the previous settings restored when it goes
// away.
class RawMode {
 public:
  static base::Result<std::unique_ptr<RawMode>> enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
      return base::fail(base::wrap("enter raw mode", base::Error::sys("", errno)));
    }
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
      return base::fail(base::wrap("enter raw mode", base::Error::sys("", errno)));
    }
    return std::unique_ptr<RawMode>(new RawMode(fd, saved));
  }
  ~RawMode() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// The signals the loop takes over: SIGWINCH, and each terminating signal the
// process does not ignore (an ignored one stays ignored).
sigset_t attachSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  for (int sig : kTerminatingSignals) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// resetTimer: disarms the one-shot timer, dropping an expiry not yet taken,
// and arms it for `d` (zero leaves it stopped).
void resetTimer(int timerFd, std::chrono::nanoseconds d) {
  itimerspec expiry{};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  expiry.it_value.tv_sec = secs.count();
  expiry.it_value.tv_nsec = (d - secs).count();
  // timerfd_settime discards any expiry that has not been read.
  ::timerfd_settime(timerFd, 0, &expiry, nullptr);
}

void stopTimer(int timerFd) {
  resetTimer(timerFd, std::chrono::nanoseconds{0});
}

// The input task: reads standard input one byte per read, polling it together
// with the stop signal and the prefix timer so that it ends without waiting
// for a key, and runs the detach key state machine.
void runInputLoop(AttachCtx& ctx, FrameWriter& frames, ExitQueue& exits, int stdinFd, int timerFd) {
  enum class State { Normal, PrefixPending } state = State::Normal;
  base::ScopeExit timerStop([timerFd] { stopTimer(timerFd); });
  const unsigned char prefixAlone[] = {kPrefixKey};

  pollfd fds[3] = {{ctx.fd(), POLLIN, 0}, {timerFd, POLLIN, 0}, {stdinFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      exits.report(ExitError);
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t expiries = 0;
      if (::read(timerFd, &expiries, sizeof expiries) == sizeof expiries &&
          state == State::PrefixPending) {
        frames.sendData(prefixAlone);
        state = State::Normal;
      }
    }
    if (fds[2].revents == 0) continue;
    unsigned char b = 0;
    const ssize_t n = ::read(stdinFd, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      exits.report(ExitError);
      return;
    }
    // A byte that comes in once the loop is ending is dropped, not forwarded.
    if (ctx.cancelled()) return;
    if (state == State::Normal) {
      if (b == kPrefixKey) {
        resetTimer(timerFd, kPrefixTimeout);
        state = State::PrefixPending;
      } else {
        frames.sendData(std::span<const std::uint8_t>(&b, 1));
      }
      continue;
    }
    // Prefix pending.
    if (b == kDetachKey) {
      // Reported before the frame goes out, so that the agent closing the
      // connection on reading it cannot make the reader's report come first;
      // tear-down waits for this task before it shuts the connection.
      exits.report(ExitDetached);
      frames.sendDetach();
      return;
    }
    if (b == kPrefixKey) {
      frames.sendData(prefixAlone);
      resetTimer(timerFd, kPrefixTimeout);
      continue;
    }
    const unsigned char pair[] = {kPrefixKey, b};
    frames.sendData(pair);
    stopTimer(timerFd);
    state = State::Normal;
  }
}

// The signal task: takes window changes and terminating signals from the
// signalfd until the stop signal. A window change re-measures the bar and
// reports the size it returns; a terminating signal is recorded in `caught`
// and ends the loop.
void runSignalLoop(AttachCtx& ctx, int sigFd, StatusBar& bar, FrameWriter& frames, ExitQueue& exits,
                   std::atomic<int>& caught) {
  pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {sigFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    bool winch = false;
    signalfd_siginfo si{};
    while (::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGWINCH) {
        winch = true;
      } else {
        int none = 0;
        if (caught.compare_exchange_strong(none, static_cast<int>(si.ssi_signo))) {
          exits.report(ExitError);
        }
      }
    }
    if (winch) {
      // Resize first, then the write lock: never the bar's lock inside it.
      const auto [cols, rows] = bar.resize();
      if (cols != 0 && rows != 0) {
        std::lock_guard lock(frames.writerMu());
        frames.sendResize(cols, rows);
      }
    }
  }
}

// The reader task: decodes the agent's envelopes until the stream ends.
void runReader(JsonReader& reader, Conn& conn, StatusBar& bar, ExitQueue& exits) {
  for (;;) {
    auto obj = reader.next();
    if (!obj) {
      const bool ended = base::is(obj.error(), localipc::kEOF) || conn.closed();
      exits.report(ended ? ExitSessionEnded : ExitError);
      return;
    }
    // A data frame the reader has already recognised is not parsed again.
    auto frame = reader.dataFrame()
                     ? base::Result<AttachFrame>(outputFrame(reader.dataFrame()->data))
                     : decodeAttachFrame(*obj);
    if (!frame) {
      exits.report(ExitError);
      return;
    }
    switch (frame->kind) {
      case AttachFrame::Kind::Output: {
        if (!frame->valid) break;
        if (!bar.write(frame->output)) {
          exits.report(ExitError);
          return;
        }
        break;
      }
      case AttachFrame::Kind::Closed:
        exits.report(ExitSessionEnded);
        return;
      case AttachFrame::Kind::Updated:
        if (frame->valid) bar.applyEffectiveSize(frame->cols, frame->rows);
        break;
      case AttachFrame::Kind::Other:
        break;
    }
  }
}

// The part of the loop that runs with the attach signals blocked.
base::Result<AttachExitReason> runBlocked(Conn& conn, JsonReader& reader, const std::string& sid,
                                          const AttachTerminal& term, std::atomic<int>& caught) {
  // Everything that can fail for want of resources is made before the
  // terminal is touched.
  base::UniqueFd doneFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const sigset_t signals = attachSignals();
  SignalBlock block(signals);
  base::UniqueFd sigFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!doneFd || !timerFd || !sigFd) {
    return base::fail(base::wrap("attach", base::Error::sys("", errno)));
  }

  // Raw mode; restored last on every way out (RawMode's destructor),
  // before the signal mask is given back.
  auto raw = RawMode::enter(term.stdinFd);
  if (!raw) return base::fail(raw.error());

  // The bar; left on every way out, just before the restore.
  FrameWriter frames(conn, sid);
  StatusBar bar(
      term.out ? term.out : fdByteWriter(term.stdoutFd), term.stdoutFd,
      [&frames](std::uint16_t cols, std::uint16_t rows) {
        std::lock_guard lock(frames.writerMu());
        frames.sendResize(cols, rows);
      },
      sid);
  base::ScopeExit leaver([&bar] { bar.leave(); });

  // The size of the area above the bar.
  if (const auto [cols, rows] = bar.enter(); cols != 0 && rows != 0) {
    std::lock_guard lock(frames.writerMu());
    frames.sendResize(cols, rows);
  }

  // The stop signal and the three tasks.
  ExitQueue exits;
  AttachCtx ctx(std::move(doneFd));
  base::TaskGate keyTasks;  // the input and signal tasks
  std::vector<std::jthread> tasks;
  // On every way out: stop, let a frame in flight finish, shut the
  // connection (which ends the reader), and join (jthread destructors).
  base::ScopeExit tearDown([&] {
    ctx.cancel();
    keyTasks.waitIdleFor(kFrameFlushWait);
    conn.close();
    tasks.clear();
  });

  // Each key task's entry is taken before its thread starts and goes with
  // the thread's function, so it is left when the task ends, or at once
  // when the thread cannot be started.
  tasks.emplace_back([&, entry = base::TaskGate::Hold(keyTasks)] {
    runSignalLoop(ctx, sigFd.get(), bar, frames, exits, caught);
  });
  tasks.emplace_back([&, entry = base::TaskGate::Hold(keyTasks)] {
    runInputLoop(ctx, frames, exits, term.stdinFd, timerFd.get());
  });
  tasks.emplace_back([&] { runReader(reader, conn, bar, exits); });

  // The first report decides. The rest runs in the destructors, in reverse
  // order: tearDown (cancel, close, join), the signalfd, leaver (leave), raw
  // (restore), block (signal mask).
  return exits.waitFirst();
}

}  // namespace

base::Result<AttachExitReason> runAttachLoop(localipc::Conn& conn, localipc::JsonReader& reader,
                                             const std::string& sid, AttachTerminal term) {
  if (::isatty(term.stdinFd) != 1) return base::fail("stdin is not a terminal");
  std::atomic<int> caught{0};
  auto result = runBlocked(conn, reader, sid, term, caught);
  if (const int sig = caught.load(); sig != 0) {
    // The terminal is restored and the signal mask given back: let the signal
    // do what it would have done.
    ::raise(sig);
  }
  return result;
}

std::pair<std::uint16_t, std::uint16_t> localTerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace quillvex::attach
