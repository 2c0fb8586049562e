// One terminal session: a login shell on its own pseudo-terminal, the thread
// that serves it, its scrollback and its subscribers.
//
// A session's life: open() starts the shell; start() arms the grace period
// and starts the session's thread, which reads output into the scrollback
// and out to the subscribers, writes queued input as the terminal takes it,
// and, once the terminal is gone, reaps the shell, closes every subscriber
// and reports the end to its owner. Subscribers attach (with the scrollback
// replayed first), detach and report their sizes; the terminal takes the
// smallest size reported, kResizeDebounce after the last change. A session
// with no subscriber for the grace period has its shell killed, and so ends.
//
// A session can also be paused (its thread stops, the shell and terminal
// stay), written down as a SavedSession, and carried on from that record by
// another image of the program in the same process (restore()), or resumed
// where it stood.
//
// Sessions are made and kept by the Manager (session/manager.h), the one
// caller of the operations below open(); everyone else uses the read-only
// view (id, shell, createdAt, pid, info, waitDone).
//
// Threads: callers' threads; the session's own thread; callbacks of the
// process's TimerQueue for the grace period and the resize debounce. The
// thread and the callbacks hold the owner's TaskGate while they run, so the
// owner can wait for them.
//
// Lock order (whole module): Manager::mu_, then Session::mu_, then the ring's
// lock. The input queue's lock and doneMu_ are leaves. No owner callback and
// no subscriber operation but id() runs under any of these locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/task_gate.h"
#include "base/time.h"
#include "base/timer.h"
#include "session/input_queue.h"
#include "session/ring_buffer.h"
#include "session/subscriber.h"

namespace quillvex::session {

inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;
// Size of a session's one read buffer; the largest chunk a subscriber gets live.
inline constexpr std::size_t kReadBufferSize = 32768;
// A burst of size changes closer together than this ends in one resize.
inline constexpr std::chrono::milliseconds kResizeDebounce{50};
// The environment variable that tells a session's shell, and every program
// it starts, the id of the session it runs in (so that a client run there
// can tell that session apart).
inline constexpr std::string_view kSessionIDVariable = "QUILLVEX_SESSION";

// A plain snapshot of a session, as the hooks receive it and listSessions
// returns it.
struct SessionInfo {
  std::string id;     // the session id, whole
  std::string shell;  // the shell program started
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  base::Time createdAt;  // when the shell started (local zone)
  int subscribers = 0;   // subscribers attached when the snapshot was taken
};

// A paused session written down, so that the next image of the program (in
// the same process, after an exec) carries it on: the same shell process and
// terminal, its scrollback, the input not yet written, its size table and
// what was left of its grace period. Its JSON form is in saved_session.h.
struct SavedSession {
  std::string id;
  std::string shell;
  std::uint64_t seq = 0;
  base::Time createdAt;
  pid_t pid = -1;
  int terminal = -1;  // descriptor number of the PTY's controller side
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // The sizes the subscribers reported, by subscriber id.
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> sizes;
  // What was left of the grace period; empty when it was not running.
  std::optional<std::chrono::nanoseconds> graceLeft;
  std::vector<std::uint8_t> scrollback;
  std::vector<std::uint8_t> input;  // queued for the terminal, not yet written
};

class Session;

// What a session reports to the registry that keeps it. Called with no lock
// held; the owner must outlive the session's thread and timer callbacks
// (which hold its TaskGate).
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // The session's subscribers or size changed.
  virtual void sessionUpdated(const SessionInfo& info) = 0;
  // The session has ended, once, on its own thread, after every subscriber
  // was closed: the shell's exit code, -1 when a signal killed it.
  virtual void sessionEnded(Session& session, int exitCode) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What a new session is.
  struct Setup {
    std::string id;
    std::string shell;      // as asked for (argv[0] of the login shell)
    std::string path;       // the program to run
    std::string workDir;    // the shell's folder; empty: the agent's own
    std::uint64_t seq = 0;  // creation order, breaks ties of the creation time
    std::uint16_t cols = kDefaultCols;
    std::uint16_t rows = kDefaultRows;
    std::size_t scrollbackSize = 0;
    std::chrono::nanoseconds gracePeriod{};
    std::optional<base::Time> createdAt;  // a restored session's; else now
  };

  // Starts the login shell (argv {shell, "-l"}) on a new PTY of the given
  // size. The session does nothing yet: start() sets it going. `owner`,
  // `logger` and `gate` must outlive the session's thread and callbacks.
  static base::Result<std::shared_ptr<Session>> open(Setup setup, SessionOwner& owner,
                                                     base::Logger& logger,
                                                     std::shared_ptr<base::TaskGate> gate);

  // Carries on a session written down by another image of the program:
  // takes over its terminal descriptor (checked to be a terminal) and its
  // shell, which must be a child of this process, and refills the
  // scrollback, queued input and size table. Nothing runs yet: subscribers
  // may be added, then start() sets it going, with the grace period it had
  // left (when it has no subscriber then). On error the descriptor is left
  // open.
  static base::Result<std::shared_ptr<Session>> restore(SavedSession saved,
                                                        std::size_t scrollbackSize,
                                                        std::chrono::nanoseconds gracePeriod,
                                                        SessionOwner& owner, base::Logger& logger,
                                                        std::shared_ptr<base::TaskGate> gate);

  // Use open(); public only for make_shared.
  struct Opened {
    base::UniqueFd terminal;  // the controller side of the PTY
    pid_t pid;
    base::UniqueFd wake;    // eventfd that wakes the session's thread
    base::UniqueFd events;  // the thread's epoll set, the eventfd in it
  };
  Session(Setup setup, Opened opened, SessionOwner& owner, base::Logger& logger,
          std::shared_ptr<base::TaskGate> gate);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The read-only view.
  // A snapshot taken under the session's lock.
  SessionInfo info() const;
  const std::string& id() const { return id_; }
  const std::string& shell() const { return shell_; }
  const base::Time& createdAt() const { return createdAt_; }
  std::uint64_t seq() const { return seq_; }
  // The shell's process id (it may have ended and been reaped since).
  pid_t pid() const { return pid_; }
  // Waits until the session's thread has stopped reading ("done"), at most
  // `timeout`; true when it has.
  bool waitDone(std::chrono::milliseconds timeout) const;

  // The owner's operations.

  // Arms the grace period (unless a subscriber is attached) and starts the
  // session's thread. When the thread cannot start, the shell is killed and
  // reaped, nothing is reported to the owner, and the error is returned.
  base::Result<> start();

  // Stops the session's thread without ending the session (the shell and
  // the terminal stay; output waits in the terminal) and stops its timers.
  // Waits at most `timeout`; true when the session is paused, false when it
  // has ended (or is ending) or its thread did not stop in time (it then
  // pauses later; resume() takes it up again either way). Subscribers keep
  // what was written to them.
  bool pause(std::chrono::milliseconds timeout);
  // The paused session written down. REQUIRES: pause() returned true.
  SavedSession save() const;
  // Takes a paused session up again where it stood: the thread starts again
  // and the grace period goes on with what was left of it.
  base::Result<> resume();

  // Queues input for the terminal and returns at once (see InputQueue).
  void write(std::span<const std::uint8_t> bytes);

  // Stops the grace timer and sends SIGKILL to the shell (not its process
  // group). Does not wait: the session ends through its own thread.
  void kill();

  // The owner is going away: kill(), and the session's thread stops reading
  // at once even when a background job still holds the terminal open
  // (closing the PTY then hangs that job up).
  void shutdown();

  // Attaches `sub` (replacing, with Close "replaced", one attached under the
  // same id). With replay, the scrollback is written to it first, and live
  // output follows it in order, every byte exactly once. Errors: "session
  // closed"; on error no operation of `sub` has been called.
  base::Result<> addSubscriber(std::shared_ptr<Subscriber> sub, bool replay);

  // Detaches a subscriber (Close "detached"), drops its size and, when it was
  // the last one, arms the grace timer. Unknown ids are ignored.
  void removeSubscriber(const std::string& subID);

  // The ids of the attached subscribers that `pred` matches; `pred` runs
  // under the session's lock.
  std::vector<std::string> matchSubscribers(
      const std::function<bool(const std::string& subID)>& pred) const;

  // Records the size a subscriber (attached or not yet) reports; a zero
  // dimension removes its entry.
  void setSubscriberSize(const std::string& subID, std::uint16_t cols, std::uint16_t rows);

 private:
  // Output queued for a subscriber while its replay is being written by the
  // attaching thread; that thread writes it after the replay, in order.
  struct CatchUp {
    std::vector<std::vector<std::uint8_t>> chunks;
  };
  struct Attachment {
    std::shared_ptr<Subscriber> sub;
    std::shared_ptr<CatchUp> catchUp;  // set while the replay is being written
  };
  struct WinSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };

  base::Result<> startThread();
  void run();
  void deliver(std::span<const std::uint8_t> chunk, std::vector<std::shared_ptr<Subscriber>>& live);
  void end();
  int waitForShell();
  void drainCatchUp(const std::string& subID, const std::shared_ptr<Subscriber>& sub,
                    const std::shared_ptr<CatchUp>& catchUp);
  void killLocked();
  void armGraceLocked(std::chrono::nanoseconds after);
  void stopGraceLocked();
  void graceExpired(std::uint64_t gen);
  void recomputeSizeLocked();
  void armResizeLocked();
  void resize();
  SessionInfo infoLocked() const;
  void logWriteError(const std::string& subID, const base::Error& err);

  // Set at construction, never changed; read without a lock.
  SessionOwner& owner_;
  base::Logger& logger_;
  const std::shared_ptr<base::TaskGate> gate_;
  const std::string id_;
  const std::string shell_;
  const base::Time createdAt_;
  const std::uint64_t seq_;
  const pid_t pid_;  // the shell; signalled only while !reaped_
  const std::chrono::nanoseconds gracePeriod_;
  // Wakes the session's thread; lives as long as the session so that a late
  // write never signals a descriptor number that has been reused.
  const base::UniqueFd wake_;
  // What the session's thread waits on: the terminal and wake_.
  const base::UniqueFd events_;
  // The terminal's descriptor number, for the session's thread, which is the
  // only one to close it (at the end, under mu_).
  const int terminalFd_;
  RingBuffer scrollback_;  // internally locked
  InputQueue input_;       // internally locked

  // Guarded by doneMu_ (leaf lock): the session's thread has stopped reading.
  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;

  // Set by shutdown(): the session's thread ends at once.
  std::atomic<bool> stopping_{false};
  // Set by pause(): the session's thread returns without ending the session.
  std::atomic<bool> pausing_{false};
  bool paused_ = false;  // guarded by doneMu_: the thread has returned for a pause

  // Guarded by mu_.
  mutable std::mutex mu_;
  // Controller side of the PTY; empty once closed (end of session). The
  // resize uses it under mu_, so it never touches a reused number.
  base::UniqueFd terminal_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::map<std::string, Attachment> subscribers_;
  std::map<std::string, WinSize> subSizes_;  // only sizes with both dimensions non-zero
  base::Timer resizeTimer_;
  base::Timer graceTimer_;      // armed only while subscribers_ is empty
  std::uint64_t graceGen_ = 0;  // changes whenever graceTimer_ is armed or stopped
  std::chrono::steady_clock::time_point graceDue_;  // when graceTimer_ fires
  // The grace time the session's first start() (or resume()) arms; a
  // restored session's is what its last image had left.
  std::optional<std::chrono::nanoseconds> graceOnStart_;
  bool resizePaused_ = false;  // pause() stopped a pending resize
  bool restored_ = false;      // carried on from a SavedSession
  bool closed_ = false;
  bool reaped_ = false;  // the shell has been waited for; pid_ must not be signalled
};

}  // namespace quillvex::session
