// The session manager: the registry of the agent's terminal sessions. It
// starts sessions (each a login shell on its own pseudo-terminal, see
// session/session.h), finds them by id, lists them, closes one or all,
// reaps their shells on SIGCHLD, and passes the hooks what its sessions
// report. Whatever concerns one session (its output, input, viewers, size
// and end) is the session's own: the manager hands out the session.
//
// Threads: the loop's only (the io_context given to the constructor, run by
// one thread). No lock: nothing else touches the manager or its sessions.
// Hooks and viewer calls may call the manager again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "session/scrollback_arena.h"
#include "session/session.h"
#include "session/viewer.h"

namespace quillvex::session {

inline constexpr std::string_view kDefaultShell = "/bin/bash";

class Manager final : private SessionOwner {
 public:
  // Called once for every session started.
  using CreatedHook = std::function<void(const SessionInfo&)>;
  // Called when a session's viewers or size changed.
  using UpdatedHook = std::function<void(const SessionInfo&)>;
  // Called once for every session that ended, after it has left the
  // registry: the whole id and the shell's exit code (-1 when it was killed
  // by a signal).
  using ClosedHook = std::function<void(const std::string& id, int exitCode)>;
  struct Hooks {
    CreatedHook onCreated;  // each may be empty
    UpdatedHook onUpdated;
    ClosedHook onClosed;
  };

  // A manager with an empty registry on `ioc`. `logger` and whatever the
  // hooks use must outlive the manager; scrollbackSize is each session's
  // ring capacity in bytes; gracePeriod is how long a session lives without
  // viewers. The rings lie in slots of `arena` (of scrollbackSize bytes
  // each), or in private memory when it is null. Watches SIGCHLD (through
  // the loop) to reap its shells.
  Manager(boost::asio::io_context& ioc, base::Logger& logger, std::size_t scrollbackSize,
          std::chrono::nanoseconds gracePeriod, Hooks hooks = {},
          std::shared_ptr<ScrollbackArena> arena = nullptr);
  // shutdown().
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a login shell (argv {shell, "-l"}) on a new PTY of cols x rows
  // (0 means 80 and 24) under `id`. An empty shell means $SHELL, then
  // "/bin/bash". The shell starts in `workDir` when that is an absolute path
  // to an existing folder, else (empty, relative, missing, not a folder) in
  // the agent's own. Fails with "session <short id> already exists" when the
  // id is live, or with the error of the PTY or process start; a failure
  // leaves no trace.
  base::Result<std::shared_ptr<Session>> startSession(const std::string& id,
                                                      const std::string& shell, std::uint16_t cols,
                                                      std::uint16_t rows,
                                                      const std::string& workDir = {});

  // The live session with this id, or nullptr when there is none.
  std::shared_ptr<Session> getSession(const std::string& id) const;
  // Snapshots of every live session, oldest first.
  std::vector<SessionInfo> listSessions() const;
  // The ids of every live session.
  std::vector<std::string> ids() const;
  std::size_t size() const { return sessions_.size(); }

  // Queues the Base64-decoded input for the session's terminal. An unknown
  // id or invalid Base64 drops the input silently.
  void write(const std::string& id, std::string_view base64Data);
  // Stops the session's grace timer and sends SIGKILL to its shell (not the
  // shell's process group); the session ends with exit code -1 once its
  // shell is reaped. Unknown ids are ignored.
  void close(const std::string& id);
  // Close for every live session.
  void closeAll();

  // Attaches a viewer to a session (see Session::addViewer). Errors:
  // "session not found", "session closed".
  base::Result<> addViewer(const std::string& sessionID, std::shared_ptr<Viewer> viewer);
  // Detaches a viewer (closed "detached"). Unknown ids are ignored.
  void removeViewer(const std::string& sessionID, const std::string& viewerID);
  // removeViewer for every viewer with this id, in every session.
  void removeViewerEverywhere(const std::string& viewerID);
  // Records the size a viewer (attached or not yet) reports; a zero
  // dimension removes its entry. The terminal takes the smallest columns and
  // the smallest rows of all entries, kResizeDebounce after the last change.
  void setViewerSize(const std::string& sessionID, const std::string& viewerID, std::uint16_t cols,
                     std::uint16_t rows);

  // Handing the sessions over to the next image of the program, in the same
  // process (see Session::pause and Session::restore).
  // Pauses every session (those that have ended are left out).
  void pause();
  // The paused sessions written down, oldest first.
  std::vector<SavedSession> save() const;
  // Takes every paused session up again.
  void resume();
  // Registers the sessions an earlier image wrote down, not running yet, so
  // that viewers can be added to them before any output is read. A record
  // that cannot be taken over is logged; its shell is killed and reaped and
  // its terminal closed.
  //
  // `handed` is the arena the earlier image's rings lie in (adopted, see
  // ScrollbackArena::adopt), which the records' slots name. When its slots
  // are of this manager's ring capacity it becomes the manager's arena: each
  // ring is mapped where it lies, the slots no session claimed are freed,
  // and new sessions take their slots from it. Otherwise each scrollback is
  // copied into a new ring and the handed arena closed once done. A slot
  // that is outside the file, named twice or with offsets that do not fit
  // fails that one session. Call before any session is started.
  void restore(std::vector<SavedSession> saved, std::shared_ptr<ScrollbackArena> handed = nullptr);
  // Starts every restored session.
  void startRestored();

  // The end: kills every shell, closes every terminal, waits up to `reapWait`
  // for the shells to be reaped, and ends every session (viewers closed,
  // hooks called). Stops watching SIGCHLD. Safe to call more than once.
  void shutdown(std::chrono::milliseconds reapWait = std::chrono::milliseconds(1000));

  // Where the rings lie: the arena the manager uses, or null.
  const std::shared_ptr<ScrollbackArena>& arena() const { return arena_; }

 private:
  void watchChildren();
  // The storage of a new ring: a slot of the arena, or private memory.
  // Throws std::bad_alloc when there is none to be had.
  RingStorage newStorage();
  // Session::restore for one record, its ring's storage found first.
  base::Result<std::shared_ptr<Session>> restoreOne(SavedSession rec,
                                                    const std::shared_ptr<ScrollbackArena>& handed);
  void sessionUpdated(const SessionInfo& info) override;
  void sessionEnded(Session& session, int exitCode) override;

  boost::asio::io_context& ioc_;
  base::Logger& logger_;
  const std::size_t scrollbackSize_;
  const std::chrono::nanoseconds gracePeriod_;
  std::shared_ptr<ScrollbackArena> arena_;  // null: private memory
  const Hooks hooks_;
  boost::asio::signal_set children_;                          // SIGCHLD
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // the registry
  std::uint64_t nextSeq_ = 0;
  std::vector<std::shared_ptr<Session>> paused_;    // paused by pause()
  std::vector<std::shared_ptr<Session>> restored_;  // restored, not started yet
  bool shutDown_ = false;
  // Expires with the manager: a SIGCHLD handler already queued then leaves
  // it alone.
  const std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace quillvex::session
