// The session manager: the registry of the agent's terminal sessions. It
// starts sessions (each a login shell on its own pseudo-terminal, see
// session/session.h), finds them by id, lists them, closes one or all, and
// passes the hooks what its sessions report. Whatever concerns one session
// (its output, input, subscribers, size and end) is the session's own.
//
// Threads: callers' threads (the gateway connection's thread, the local
// control server's loop, the agent); each session's thread and its timer
// callbacks, which call the hooks.
//
// Lock order: Manager::mu_, then Session::mu_, then the ring's lock (a
// session's input queue lock and done lock are leaves). No path takes mu_
// while holding a session's lock. Hooks and the subscriber operations write,
// close and notifyResize are called with no lock held, so they may call the
// manager again; only Subscriber::id() and the removeSubscriberBy predicate
// run under locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task_gate.h"
#include "session/session.h"
#include "session/subscriber.h"

namespace quillvex::session {

inline constexpr std::string_view kDefaultShell = "/bin/bash";

class Manager final : private SessionOwner {
 public:
  // Called once for every session started, on the thread of startSession.
  using CreatedHook = std::function<void(const SessionInfo&)>;
  // Called when a session's subscribers or size changed.
  using UpdatedHook = std::function<void(const SessionInfo&)>;
  // Called once for every session that ended, on its own thread, after it
  // has left the registry: the whole id and the shell's exit code (-1 when it
  // was killed by a signal).
  using ClosedHook = std::function<void(const std::string& id, int exitCode)>;

  struct Hooks {
    CreatedHook onCreated;  // each may be empty
    UpdatedHook onUpdated;
    ClosedHook onClosed;
  };

  // A manager with an empty registry. `logger` and whatever the hooks use
  // must outlive the manager; scrollbackSize is each session's ring capacity
  // in bytes; gracePeriod is how long a session lives without subscribers.
  Manager(base::Logger& logger, std::size_t scrollbackSize, std::chrono::nanoseconds gracePeriod,
          Hooks hooks = {});
  // Kills every shell, ends every session (hooks and subscriber Close calls
  // still run) and waits until no session thread or timer callback of this
  // manager is running.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a login shell (argv {shell, "-l"}) on a new PTY of cols x rows
  // (0 means 80 and 24) under `id`. An empty shell means $SHELL, then
  // "/bin/bash". The shell starts in `workDir` when that is an absolute path
  // to an existing folder, else (empty, relative, missing, not a folder) in
  // the agent's own. Fails with "session <short id> already exists" when the
  // id is live or being started, or with the error of the PTY or process
  // start; a failure leaves no trace.
  base::Result<std::shared_ptr<Session>> startSession(const std::string& id,
                                                      const std::string& shell, std::uint16_t cols,
                                                      std::uint16_t rows,
                                                      const std::string& workDir = {});

  // The live session with this id, or nullptr when there is none.
  std::shared_ptr<Session> getSession(const std::string& id) const;

  // Snapshots of every live session, oldest first.
  std::vector<SessionInfo> listSessions() const;

  // Queues the Base64-decoded input for the session's terminal and returns at
  // once. An unknown id or invalid Base64 drops the input silently.
  void write(const std::string& id, std::string_view base64Data);

  // Stops the session's grace timer and sends SIGKILL to its shell (not the
  // shell's process group). Does not wait: the session ends through its own
  // thread with exit code -1. Unknown ids are ignored.
  void close(const std::string& id);

  // Close for every live session.
  void closeAll();

  // Attaches `sub` (replacing, with Close "replaced", one attached under the
  // same id). With replay, the scrollback is written to it first, and live
  // output follows it in order, every byte exactly once. Errors: "session not
  // found", "session closed"; on error no operation of `sub` has been called.
  base::Result<> addSubscriber(const std::string& sessionID, std::shared_ptr<Subscriber> sub,
                               bool replay);

  // Detaches a subscriber (Close "detached"), drops its size and, when it was
  // the last one, arms the grace timer. Unknown ids are ignored.
  void removeSubscriber(const std::string& sessionID, const std::string& subID);

  // removeSubscriber for every (session id, subscriber id) the predicate
  // matches. The predicate runs under the manager's and a session's lock: it
  // must be quick and must not call the manager.
  using SubscriberPredicate =
      std::function<bool(const std::string& sessionID, const std::string& subID)>;
  void removeSubscriberBy(const SubscriberPredicate& pred);

  // Records the size a subscriber (attached or not yet) reports; a zero
  // dimension removes its entry. The terminal takes the smallest columns and
  // the smallest rows of all entries, kResizeDebounce after the last change.
  void setSubscriberSize(const std::string& sessionID, const std::string& subID, std::uint16_t cols,
                         std::uint16_t rows);

  // Handing the sessions over to the next image of the program, in the same
  // process (see Session::pause and Session::restore).

  // Pauses every session, each within `timeout`; a session that ends
  // meanwhile is left to end. Fails when one does not pause in time; the
  // sessions paused so far stay paused until resume().
  base::Result<> pause(std::chrono::milliseconds timeout);
  // The paused sessions written down, oldest first.
  std::vector<SavedSession> save() const;
  // Takes every paused session up again.
  void resume();
  // Registers the sessions an earlier image wrote down, not running yet, so
  // that viewers can be added to them before any output is read. A record
  // that cannot be taken over is logged; its shell is killed and reaped and
  // its terminal closed.
  void restore(std::vector<SavedSession> saved);
  // Starts every restored session.
  void startRestored();

 private:
  std::shared_ptr<Session> lookup(const std::string& id) const;
  void sessionUpdated(const SessionInfo& info) override;
  void sessionEnded(Session& session, int exitCode) override;

  // Set at construction, never changed.
  base::Logger& logger_;
  const std::size_t scrollbackSize_;
  const std::chrono::nanoseconds gracePeriod_;
  const Hooks hooks_;
  // Counts the sessions' threads and timer callbacks, so that the destructor
  // can wait for them; shared with them, so it outlives the manager.
  const std::shared_ptr<base::TaskGate> gate_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // the registry
  std::set<std::string> starting_;  // ids reserved by a startSession in progress
  std::uint64_t nextSeq_ = 0;
  // Sessions paused by pause(), or restored and not started yet.
  std::vector<std::shared_ptr<Session>> paused_;
  std::vector<std::shared_ptr<Session>> restored_;
};

}  // namespace quillvex::session
