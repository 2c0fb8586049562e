#include "attach/attach_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "attach/attach_frames.h"
#include "attach/frame_writer.h"
#include "attach/prefix_key.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/scope_exit.h"

namespace quillvex::attach {
using localipc::Conn;
using localipc::JsonFeed;
using localipc::JsonReader;

namespace {

using Millis = std::chrono::milliseconds;

// Signals that end the attach like a closed terminal would.
constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGINT};
// Bytes taken from standard input, and from the connection, per read.
constexpr std::size_t kKeyReadSize = 4096;
// How long a redraw of the bar waits for a moment when the session's saved
// cursor is safe (see StatusBar) before it is drawn anyway: longer than a
// program's save, move, draw and restore takes, short enough that a missing
// bar is not noticed for long.
constexpr Millis kBarRedrawBound{500};
constexpr std::size_t kStreamReadSize = JsonReader::kReadSize;

Millis now() {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

// Blocks a set of signals in the calling thread and restores the previous
// mask when it goes away.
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

// Arms the one-shot timer to fire at `deadline` (on the loop's clock), or
// disarms it; an expiry not yet read is dropped either way.
void setTimer(int timerFd, std::optional<Millis> deadline) {
  itimerspec expiry{};
  if (deadline) {
    // At least a nanosecond: a zero value would disarm the timer.
    const auto left =
        std::max(std::chrono::nanoseconds(*deadline - now()), std::chrono::nanoseconds(1));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    expiry.it_value.tv_sec = secs.count();
    expiry.it_value.tv_nsec = (left - secs).count();
  }
  ::timerfd_settime(timerFd, 0, &expiry, nullptr);
}

// What the loop waits on, in the order one round serves them.
enum Source : std::uint32_t { kSignalSource, kStreamSource, kTimerSource, kKeySource, kSources };

// The loop's wait set: each source level-triggered, tagged with its Source.
// An epoll set rather than poll: the interest is made once, so a wake-up
// costs the kernel no walk over the four descriptors' wait queues.
base::Result<base::UniqueFd> makeWaitSet(const int (&fds)[kSources]) {
  base::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
  if (!events) return base::fail(base::Error::sys("epoll_create1", errno));
  for (std::uint32_t i = 0; i < kSources; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, fds[i], &ev) != 0) {
      return base::fail(base::Error::sys("epoll_ctl", errno));
    }
  }
  return events;
}

// One attach: everything the loop touches, and the first event's verdict.
class Attach {
 public:
  Attach(Conn& conn, JsonReader& reader, const std::string& sid, const AttachTerminal& term,
         std::pair<std::uint16_t, std::uint16_t> heldSize, int events, int sigFd, int timerFd,
         std::atomic<int>& caught)
      : heldSize_(heldSize),
        events_(events),
        conn_(conn),
        feed_(reader.feed()),
        term_(term),
        sigFd_(sigFd),
        timerFd_(timerFd),
        caught_(caught),
        screenOut_(term.out ? term.out : fdByteWriter(term.stdoutFd)),
        frames_(conn, sid),
        bar_(
            [this](std::string_view bytes) -> base::Result<std::size_t> {
              screen_.append(bytes);
              return bytes.size();
            },
            term.stdoutFd,
            [this](std::uint16_t cols, std::uint16_t rows) {
              sent(frames_.sendResize(cols, rows));
            },
            sid) {}

  AttachExitReason run() {
    if (const auto [cols, rows] = bar_.enter(); cols != 0 && rows != 0) {
      sent(frames_.sendResize(cols, rows));
    }
    if (heldSize_.first != 0 && heldSize_.second != 0) {
      bar_.applyEffectiveSize(heldSize_.first, heldSize_.second);
    }
    showScreen();
    // The agent's first envelopes may already sit in the feed.
    takeStream();
    showScreen();
    while (!exit_) {
      epoll_event evs[kSources];
      const int n = ::epoll_wait(events_, evs, kSources, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        end(ExitError);
        break;
      }
      bool ready[kSources] = {};
      for (int i = 0; i < n; ++i) ready[evs[i].data.u32] = true;
      if (ready[kSignalSource]) takeSignals();
      if (!exit_ && ready[kStreamSource]) readStream();
      if (!exit_ && ready[kTimerSource]) takeTimer();
      if (!exit_ && ready[kKeySource]) readKeys();
      followBar();
      showScreen();
    }
    return *exit_;
  }

  // Gives the screen back; the last thing before the terminal's settings.
  void leave() {
    bar_.leave();
    showScreen();
  }

 private:
  // The first event that ends the attach decides why.
  void end(AttachExitReason why) {
    if (!exit_) exit_ = why;
  }

  // A frame that the agent did not take in time ends the attach; any other
  // failure is the connection's end, which the reading side reports.
  void sent(const base::Result<>& r) {
    if (!r && base::is(r.error(), localipc::kWriteTimeout)) end(ExitError);
  }

  // Writes what this round put on the screen, in one write.
  void showScreen() {
    if (screen_.empty()) return;
    if (!screenOut_(screen_)) end(ExitError);
    screen_.clear();
  }

  void takeSignals() {
    bool winch = false;
    signalfd_siginfo si{};
    while (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGWINCH) {
        winch = true;
      } else if (caught_.load() == 0) {
        caught_.store(static_cast<int>(si.ssi_signo));
        end(ExitError);
      }
    }
    if (winch && !exit_) {
      const auto [cols, rows] = bar_.resize();
      if (cols != 0 && rows != 0) sent(frames_.sendResize(cols, rows));
    }
  }

  // The connection is readable (the wait said so): one read, without waiting.
  void readStream() {
    auto room = feed_.prepare(kStreamReadSize);
    const ssize_t n = ::recv(conn_.fd(), room.data(), room.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno != ECONNRESET) {
      end(ExitError);
      return;
    }
    // A connection reset by the agent is the stream's end, as a close is.
    if (n <= 0) {
      feed_.finish();
    } else {
      feed_.commit(static_cast<std::size_t>(n));
    }
    // The feed's buffer is kept between reads: the attach is short-lived, and
    // giving it back after each read would cost an allocation per echo.
    takeStream();
  }

  // Shows or takes every complete envelope in the feed, in order.
  void takeStream() {
    while (!exit_) {
      auto obj = feed_.next();
      if (!obj) {
        end(base::is(obj.error(), localipc::kEOF) ? ExitSessionEnded : ExitError);
        return;
      }
      if (!*obj) return;  // more bytes needed
      // A data frame the feed has already recognised is not parsed again.
      auto frame = feed_.dataFrame()
                       ? base::Result<AttachFrame>(outputFrame(feed_.dataFrame()->data))
                       : decodeAttachFrame(**obj);
      if (!frame) {
        end(ExitError);
        return;
      }
      switch (frame->kind) {
        case AttachFrame::Kind::Output:
          if (frame->valid) (void)bar_.write(frame->output);
          break;
        case AttachFrame::Kind::Closed:
          end(ExitSessionEnded);
          return;
        case AttachFrame::Kind::Updated:
          if (frame->valid) bar_.applyEffectiveSize(frame->cols, frame->rows);
          break;
        case AttachFrame::Kind::Other:
          break;
      }
    }
  }

  void takeTimer() {
    std::uint64_t expiries = 0;
    if (::read(timerFd_, &expiries, sizeof expiries) != sizeof expiries) return;
    timerSetFor_.reset();  // a one-shot timer that fired is disarmed
    const auto at = now();
    sendKeys(keys_.expire(at));
    if (barDue_ && at >= *barDue_) {
      barDue_.reset();
      bar_.redrawNow();
    }
    followDeadline();
  }

  // Gives a redraw of the bar that waits for the session its bound, or
  // forgets the bound once nothing waits.
  void followBar() {
    if (!bar_.redrawDeferred()) {
      barDue_.reset();
    } else if (!barDue_) {
      barDue_ = now() + kBarRedrawBound;
    }
    followDeadline();
  }

  // Arms or disarms the timer when the earliest deadline (the prefix's, the
  // bar's) changed; most rounds leave it as it was and cost no call.
  void followDeadline() {
    std::optional<Millis> due = keys_.deadline();
    if (barDue_ && (!due || *barDue_ < *due)) due = barDue_;
    if (due == timerSetFor_) return;
    timerSetFor_ = due;
    setTimer(timerFd_, timerSetFor_);
  }

  void readKeys() {
    unsigned char buf[kKeyReadSize];
    const ssize_t n = ::read(term_.stdinFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      end(ExitError);
      return;
    }
    const auto at = now();
    for (ssize_t i = 0; i < n && !exit_; ++i) {
      const auto step = keys_.feed(buf[i], at);
      sendKeys(step);
      if (step.detach) {
        // Bytes typed after the detach keys are dropped, not forwarded.
        end(ExitDetached);
        sent(frames_.sendDetach());
      }
    }
    followDeadline();
  }

  void sendKeys(const PrefixKey::Step& step) {
    for (int i = 0; i < step.count; ++i) sent(frames_.sendData(std::string_view(step.frames[i])));
  }

  const std::pair<std::uint16_t, std::uint16_t> heldSize_;
  const int events_;  // the epoll set of the four sources
  Conn& conn_;
  JsonFeed& feed_;
  const AttachTerminal& term_;
  const int sigFd_;
  const int timerFd_;
  std::atomic<int>& caught_;
  const ByteWriter screenOut_;
  std::string screen_;  // what this round puts on the screen
  FrameWriter frames_;
  StatusBar bar_;
  PrefixKey keys_;
  std::optional<Millis> timerSetFor_;  // the deadline the timer is armed for
  std::optional<Millis> barDue_;       // when a waiting redraw of the bar is drawn anyway
  std::optional<AttachExitReason> exit_;
};

// The part of the loop that runs with the attach signals blocked.
base::Result<AttachExitReason> runBlocked(Conn& conn, JsonReader& reader, const std::string& sid,
                                          const AttachTerminal& term,
                                          std::pair<std::uint16_t, std::uint16_t> heldSize,
                                          std::atomic<int>& caught) {
  // Everything that can fail for want of resources is made before the
  // terminal is touched.
  base::UniqueFd timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const sigset_t signals = attachSignals();
  SignalBlock block(signals);
  base::UniqueFd sigFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!timerFd || !sigFd) {
    return base::fail(base::wrap("attach", base::Error::sys("", errno)));
  }

  // Raw mode; restored on every way out (RawMode's destructor), after the bar
  // has been left and before the signal mask is given back.
  auto raw = RawMode::enter(term.stdinFd);
  if (!raw) return base::fail(raw.error());

  auto events = makeWaitSet({sigFd.get(), conn.fd(), timerFd.get(), term.stdinFd});
  if (!events) return base::fail(base::wrap("attach", events.error()));
  Attach attach(conn, reader, sid, term, heldSize, events->get(), sigFd.get(), timerFd.get(),
                caught);
  base::ScopeExit leaver([&] {
    attach.leave();
    conn.close();
  });
  return attach.run();
}

}  // namespace

base::Result<AttachExitReason> runAttachLoop(localipc::Conn& conn, localipc::JsonReader& reader,
                                             const std::string& sid, AttachTerminal term,
                                             std::pair<std::uint16_t, std::uint16_t> heldSize) {
  if (::isatty(term.stdinFd) != 1) return base::fail("stdin is not a terminal");
  std::atomic<int> caught{0};
  auto result = runBlocked(conn, reader, sid, term, heldSize, caught);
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
