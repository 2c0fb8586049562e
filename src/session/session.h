// One terminal session: a login shell on its own pseudo-terminal, its
// scrollback and its viewers, served by the agent's loop.
//
// A session's life: open() starts the shell; start() arms the grace period
// and starts reading. Each read of the terminal goes into the scrollback once
// and every viewer is told (Viewer::outputReady); viewers take the output at
// their own pace (take()). Input is written as the terminal takes it. Once
// the terminal is gone and the shell has been reaped (the manager reaps on
// SIGCHLD), every viewer is closed and the owner told. Viewers attach and
// detach and report their sizes; the terminal takes the smallest size
// reported, kResizeDebounce after the last change. A session with no viewer
// for the grace period has its shell killed, and so ends.
//
// A session can also be paused (it stops reading; the shell and terminal
// stay), written down as a SavedSession, and carried on from that record by
// another image of the program in the same process (restore()), or resumed
// where it stood.
//
// Sessions are made and kept by the Manager (session/manager.h).
//
// Threads: the loop's only. No lock: nothing else touches a session.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/time.h"
#include "session/query_filter.h"
#include "session/ring_buffer.h"
#include "session/viewer.h"

namespace quillvex::session {

inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;
// The most one turn of reading the terminal takes before the viewers are
// told (bulk reads follow each other up to it): the largest piece of output
// a viewer that keeps up gets.
inline constexpr std::size_t kReadBufferSize = 32768;
// A read of the terminal that returned at least this much is followed by
// another at once rather than by a wait for readiness.
inline constexpr std::size_t kReadAgainAfter = 1024;
// The longest the terminal waits, unread, at a stretch, for a viewer to take
// output that the next read would overwrite (see viewer.h).
inline constexpr std::chrono::milliseconds kCatchUpWait{100};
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
  int subscribers = 0;   // viewers attached when the snapshot was taken
};

// Where a paused session's scrollback lies in a slot of a scrollback arena
// (session/scrollback_arena.h): the ring's offsets [begin, end), each byte at
// its offset modulo the slot size.
struct ScrollbackSlot {
  std::uint64_t index = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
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
  // The sizes the viewers reported, by viewer id.
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> sizes;
  // What was left of the grace period; empty when it was not running.
  std::optional<std::chrono::nanoseconds> graceLeft;
  std::vector<std::uint8_t> scrollback;
  // Instead of `scrollback`, where the bytes lie without a copy: in the
  // paused session's ring (Session::save(), valid while the session stays
  // paused), or in the handed-over record's mapping (valid while the record
  // is). At most two runs, oldest first.
  RingBuffer::Slice held;
  // The slot of the arena its ring lies in, when it has one (Session::save()
  // sets `held` too); a handed-over record names either the slot or the
  // bytes.
  std::optional<ScrollbackSlot> slot;
  // `scrollback` and `held` as one copy.
  std::vector<std::uint8_t> scrollbackBytes() const {
    std::vector<std::uint8_t> out(scrollback);
    out.insert(out.end(), held.first.begin(), held.first.end());
    out.insert(out.end(), held.second.begin(), held.second.end());
    return out;
  }
  // The output offset just past the scrollback's newest byte, so that the
  // cursors of viewers carried over stay valid.
  std::uint64_t outputEnd = 0;
  std::vector<std::uint8_t> input;  // queued for the terminal, not yet written
};

// Input queued for one session that its terminal has not taken yet; input
// that does not fit is dropped whole (half an escape sequence would do more
// harm than none), and logged once per overflow episode.
inline constexpr std::size_t kInputQueueLimit = std::size_t{1} << 20;

// A "session.data" frame (the compact JSON envelope with the Base64 of the
// bytes), built once and shared, never changed, by every viewer that sends it.
using Frame = std::shared_ptr<const std::string>;

// A viewer's replay of the scrollback: the output before `end` (the
// scrollback's end when the viewer attached) reaches it with the terminal's
// queries left out (session/query_filter.h), and so does the rest of a
// sequence begun before `end`; nothing after that.
struct Replay {
  std::uint64_t end = 0;
  QueryFilter filter;

  // Nothing of the output from offset `pos` on is filtered any more: the
  // viewer takes it as any other does (Session::take).
  bool over(std::uint64_t pos) const { return pos >= end && !filter.pending(); }
  // Where a new replay of the same end, started at that offset, goes on as
  // this one does from `pos`: the start of a sequence still pending, else
  // `pos`.
  std::uint64_t resumeAt(std::uint64_t pos) const { return pos - filter.pendingSize(); }
};

class Session;

// What a session reports to the registry that keeps it, on the loop.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // The session's viewers or size changed.
  virtual void sessionUpdated(const SessionInfo& info) = 0;
  // The session has ended, once, after every viewer was closed: the shell's
  // exit code, -1 when a signal killed it.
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
    // Where the ring's storage comes from: a slot of this arena, or private
    // memory when null. REQUIRES: slots of scrollbackSize bytes.
    std::shared_ptr<ScrollbackArena> arena;
    std::chrono::nanoseconds gracePeriod{};
    std::optional<base::Time> createdAt;  // a restored session's; else now
  };

  // Starts the login shell (argv {shell, "-l"}) on a new PTY of the given
  // size, served by `ioc`. The session does nothing yet: start() sets it
  // going. `owner` and `logger` must outlive the session.
  static base::Result<std::shared_ptr<Session>> open(boost::asio::io_context& ioc, Setup setup,
                                                     SessionOwner& owner, base::Logger& logger);

  // Carries on a session written down by another image of the program:
  // takes over its terminal descriptor (checked to be a terminal) and its
  // shell, which must be a child of this process, and the queued input and
  // size table; its scrollback goes on at the same offsets in `storage`.
  // With saved.slot, `storage` is that slot, which holds the scrollback
  // where it lies (nothing is copied; the offsets must fit the storage and
  // end at saved.outputEnd); else the bytes saved are copied into it.
  // Nothing runs yet: viewers may be added, then start() sets it going, with
  // the grace period it had left (when it has no viewer then). On error the
  // descriptor is left open and the storage dropped.
  static base::Result<std::shared_ptr<Session>> restore(boost::asio::io_context& ioc,
                                                        SavedSession saved, RingStorage storage,
                                                        std::chrono::nanoseconds gracePeriod,
                                                        SessionOwner& owner, base::Logger& logger);

  // Use open(); public only for make_shared.
  Session(boost::asio::io_context& ioc, Setup setup, RingStorage storage, base::UniqueFd terminal,
          pid_t pid, SessionOwner& owner, base::Logger& logger);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The read-only view.
  SessionInfo info() const;
  const std::string& id() const { return id_; }
  const std::string& shell() const { return shell_; }
  const base::Time& createdAt() const { return createdAt_; }
  std::uint64_t seq() const { return seq_; }
  // The shell's process id (it may have ended and been reaped since).
  pid_t pid() const { return pid_; }
  // The session has ended (every viewer closed, the owner told).
  bool ended() const { return ended_; }
  // The ids of the attached viewers.
  std::vector<std::string> viewerIDs() const;

  // The output, for viewers.
  const RingBuffer& scrollback() const { return scrollback_; }
  // The output after `cursor`, at most `max` bytes, as one "session.data"
  // frame; the cursor moves past it. A cursor older than the oldest byte
  // held jumps to it first (counted in the cursor, logged at debug level).
  // Null when nothing lies after the cursor. Two viewers that take the same
  // range share one frame.
  // `viewer` names the viewer in that log record.
  Frame take(Cursor& cursor, std::size_t max, std::string_view viewer = {});
  // take() for a viewer in its replay: the same at most `max` bytes after
  // the cursor, with the terminal's queries among them left out as
  // `replay` says; the cursor moves past all of them. The frame is the
  // viewer's own, never shared with one that takes the same range. Null when
  // nothing lies after the cursor, or when all that was taken was left out
  // (the cursor has moved then, and more may follow). A jump past output
  // lost to the scrollback starts the filter afresh.
  Frame takeReplay(Cursor& cursor, std::size_t max, Replay& replay, std::string_view viewer = {});
  // take() for a viewer that may be in its replay: through takeReplay while
  // `replay` holds (let go once it is over), passing output that was all
  // left out, then take(). The cursor goes no further than `until`; null
  // when nothing lies between it and there.
  Frame take(Cursor& cursor, std::size_t max, std::optional<Replay>& replay,
             std::string_view viewer,
             std::uint64_t until = std::numeric_limits<std::uint64_t>::max());

  // The owner's operations.

  // Arms the grace period (unless a viewer is attached) and starts reading.
  void start();
  // Stops reading and writing (the shell and the terminal stay; output waits
  // in the terminal) and stops the timers, keeping what was left of the
  // grace period and whether a resize was due. False when the session has
  // ended (or is ending).
  bool pause();
  // The paused session written down.
  SavedSession save() const;
  // Takes a paused session up again where it stood.
  void resume();

  // Queues input for the terminal: written at once as far as the terminal
  // takes it, the rest when it has room (bounded by kInputQueueLimit).
  void write(std::span<const std::uint8_t> bytes);
  // Stops the grace timer and sends SIGKILL to the shell (not its process
  // group). The session ends once the terminal is gone and the shell reaped.
  void kill();
  // The owner is going away: kill(), and the session stops reading at once
  // even when a background job still holds the terminal open (closing the
  // PTY then hangs that job up).
  void shutdown();
  // Reaps the shell when it has exited (the manager calls it on SIGCHLD);
  // the session ends once its terminal is gone too. Does nothing while the
  // session is paused: its shell is the next image's to wait for.
  void reap();
  // After shutdown(), for a shell that could not be reaped in time: ends the
  // session now, with exit code -1.
  void abandon();

  // Attaches a viewer (replacing, with closed "replaced", one attached under
  // the same id). The viewer's cursor is its own: at the oldest byte for a
  // replay, at the end for live output only. Errors: "session closed".
  base::Result<> addViewer(std::shared_ptr<Viewer> viewer);
  // Detaches a viewer (closed "detached"), drops its size and, when it was
  // the last one, arms the grace timer. Unknown ids are ignored.
  void removeViewer(const std::string& viewerID);
  // Records the size a viewer (attached or not yet) reports; a zero
  // dimension removes its entry.
  void setViewerSize(const std::string& viewerID, std::uint16_t cols, std::uint16_t rows);
  // How long the terminal waits for a lagging viewer (kCatchUpWait unless
  // set); for tests.
  void setCatchUpWait(std::chrono::milliseconds wait) { catchUpWait_ = wait; }
  // Reading waits for a lagging viewer now.
  bool readingHeld() const { return held_; }

 private:
  struct WinSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };

  // Moves a cursor older than the oldest byte held to it (counted, logged);
  // true when it did.
  bool catchUp(Cursor& cursor, std::string_view viewer);
  void waitReadable();
  void readAgain();
  void readSome();
  void announce();
  void setBulk(bool bulk);
  std::size_t readRoom(std::size_t most);
  void holdReading();
  void releaseHold();
  void endHold();
  void waitWritable();
  void flushInput();
  void terminalGone();
  void maybeEnd();
  void end();
  void armGrace(std::chrono::nanoseconds after);
  void stopGrace();
  void recomputeSize();
  void armResize();
  void resize();

  // Set at construction, never changed.
  SessionOwner& owner_;
  base::Logger& logger_;
  const std::string id_;
  const std::string shell_;
  const base::Time createdAt_;
  const std::uint64_t seq_;
  const pid_t pid_;  // the shell; signalled only while !reaped_
  const std::chrono::nanoseconds gracePeriod_;

  RingBuffer scrollback_;
  boost::asio::posix::stream_descriptor terminal_;  // closed once the terminal is gone
  int terminalFd_ = -1;  // its descriptor number, for the record of a handover
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::map<std::string, std::shared_ptr<Viewer>> viewers_;
  std::map<std::string, WinSize> sizes_;  // only sizes with both dimensions non-zero
  std::vector<std::uint8_t> input_;       // queued for the terminal
  bool inputOverflow_ = false;            // input was dropped; until the queue drains
  // Viewers not waited for: added and not yet caught up with the newest
  // output, or given up on after a wait (until they catch up).
  std::set<std::string> unwaited_;
  // How long a viewer has held the terminal up, less a tenth of the time
  // since: a viewer may hold it up for catchUpWait_ at a stretch and a tenth
  // of the time in the long run; one that owes more is not waited for.
  struct HoldDebt {
    std::chrono::steady_clock::duration owed{};
    std::chrono::steady_clock::time_point at{};
    bool skipping = false;  // it was in the way and not waited for
    std::chrono::steady_clock::duration owedAt(std::chrono::steady_clock::time_point now) {
      const auto paid = (now - at) / 10;
      owed = owed > paid ? owed - paid : std::chrono::steady_clock::duration{};
      at = now;
      return owed;
    }
  };
  std::map<std::string, HoldDebt> debts_;
  std::vector<std::string> inTheWay_;    // found by the last readRoom()
  std::vector<std::string> holdingFor_;  // the viewers the current hold waits for
  std::chrono::steady_clock::time_point holdUntil_;
  std::chrono::steady_clock::time_point holdStart_;
  boost::asio::steady_timer holdTimer_;  // the wait for a lagging viewer, while held_
  bool held_ = false;                    // reading waits for a viewer to take output
  std::uint64_t holdGen_ = 0;            // changes whenever a wait starts or ends
  std::chrono::milliseconds catchUpWait_ = kCatchUpWait;
  boost::asio::steady_timer resizeTimer_;
  boost::asio::steady_timer graceTimer_;  // armed only while viewers_ is empty
  bool graceArmed_ = false;
  std::chrono::steady_clock::time_point graceDue_;
  // The grace time the next start() (or resume()) arms; a restored
  // session's is what its last image had left.
  std::optional<std::chrono::nanoseconds> graceOnStart_;
  std::uint64_t graceGen_ = 0;   // changes whenever the grace timer is armed or stopped
  std::uint64_t readGen_ = 0;    // the current wait for output
  std::uint64_t writeGen_ = 0;   // the current wait for room for input
  bool resizePending_ = false;   // a resize is due when the debounce fires
  bool reading_ = false;         // a wait for output is under way
  std::size_t unannounced_ = 0;  // output read in this turn, the viewers not told yet
  bool bulk_ = false;            // the last read was bulk output (counted in tBulkReaders)
  bool writing_ = false;         // a wait for room for input is under way
  bool paused_ = false;
  bool restored_ = false;      // carried on from a SavedSession
  bool terminalGone_ = false;  // the terminal read its end, or shutdown() closed it
  bool reaped_ = false;        // the shell has been waited for; pid_ must not be signalled
  int exitCode_ = -1;          // the shell's, once reaped_
  bool ended_ = false;
  // The last frame take() built, shared by the viewers that take the same range.
  std::uint64_t frameFrom_ = 0;
  std::uint64_t frameTo_ = 0;
  Frame frame_;
};

}  // namespace quillvex::session
