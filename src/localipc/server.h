// The agent's end of the local control socket.
//
// The server accepts connections on the private socket, serves one request
// per connection against the session manager, and for "new" and "attach"
// turns the connection into a viewer of a session (a LocalSubscriber), whose
// attach stream it then reads: keystrokes, size reports, detach and close.
//
// Threads: one, the server's event loop, whatever the number of connections
// and attach streams. It waits on every descriptor (the listening socket and
// each connection), reads and writes them without blocking, and runs the
// deadlines. A slow, silent or hostile peer costs a bounded buffer, never a
// thread (see ServerOptions): a request may be maxRequest bytes long and must
// have arrived within requestTimeout; a response must have gone within
// writeTimeout; each frame of an attach stream may be maxFrame bytes long,
// and the stream itself may stay silent as long as the viewer likes. A
// connection past a cap is closed with a warning; past a deadline, quietly.
// Output to a viewer goes through its subscriber's bounded outbox, which the
// loop drains. An idle connection holds no buffer: every read goes through
// one buffer of the server's. The number of connections is bounded by the
// process's descriptor limit: while accept fails for want of a descriptor
// (or memory), the loop says so once and tries again every acceptRetry, and
// serves on. A failure to get memory while serving one connection ends that
// connection only; nothing a peer does throws out of the loop.
//
// Only connections of the agent's own (effective) user are served; any
// other peer is turned away at once with a warning, even if the socket's
// mode has been loosened.
//
// One agent a socket: start() takes an exclusive lock on a file beside the
// socket (its path with ".lock" appended) and holds it until close() or the
// process's end, so two agents started at the same instant cannot both pass
// the probe and bind.
//
// The loop calls the session manager (starting a session forks and waits for
// the exec; adding or removing a viewer runs the manager's hooks), so those
// calls must return promptly; nothing else on the loop waits.
//
// Locks: none of the server's own: every connection's state belongs to the
// loop thread. Subscribers take theirs (see subscriber.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "localipc/protocol.h"
#include "localipc/socket.h"
#include "session/manager.h"

namespace quillvex::localipc {

// A fresh random version-4 UUID in its 36-character lower-case form, from
// the kernel's secure random source.
base::Result<std::string> newSessionID();

// The local form of the manager's session snapshots, order kept.
std::vector<SessionEntry> toWireSessions(const std::vector<session::SessionInfo>& sessions);

// The limits a server applies to its peers; the defaults are the agent's.
struct ServerOptions {
  // From accept until the whole request has arrived.
  std::chrono::milliseconds requestTimeout{10'000};
  // From the first byte of a response until its last has gone.
  std::chrono::milliseconds writeTimeout{10'000};
  // Pause before accepting again after accept failed.
  std::chrono::milliseconds acceptRetry{100};
  // Longest request, in bytes.
  std::size_t maxRequest = 64 * 1024;
  // Longest frame (one JSON object) of an attach stream from the viewer.
  std::size_t maxFrame = 1024 * 1024;
};

// One attach stream written down for the next image of the program.
struct SavedViewer {
  int fd = -1;            // the connection, left open across the exec
  std::int64_t conn = 0;  // its number: the subscriber is "local:<conn>"
  std::string session;    // the full id of the session it streams
  std::string input;      // bytes read from the viewer and not acted on yet
  std::string output;     // the session's output not written to the viewer yet
};

// A server written down for the next image of the program: its listening
// socket and single-instance lock (both left open across the exec), the
// last connection number given out, and the attach streams.
struct SavedServer {
  int listener = -1;
  int lock = -1;
  std::int64_t lastConn = 0;
  std::vector<SavedViewer> viewers;
};

class Server {
 public:
  // A server for `mgr` that logs to `logger` (both must outlive it) and
  // answers "status" with `statusFn` (may be empty; called on the loop
  // thread). Opens nothing.
  Server(session::Manager& mgr, base::Logger& logger, StatusFn statusFn,
         ServerOptions options = {});
  // close()s.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket's folder (0700), takes the single-instance lock,
  // refuses to start when another agent holds it or answers on the socket
  // ("agent already running (socket PATH is responsive)"), removes a stale
  // socket file, listens with the file at mode 0600 and starts the loop
  // thread. Never throws; on failure nothing is left open or bound (the
  // folder and the lock file stay). Called once.
  base::Result<> start();

  // Stops accepting, ends every connection (attach streams included: their
  // viewers are removed from their sessions), ends the loop thread, removes
  // the socket file and releases the lock. Waits only for the loop to finish
  // the step it is in. Safe to call more than once; not from the loop thread.
  void close();

  // Handing the server over to the next image of the program, in the same
  // process.

  // Stops accepting (new connections wait in the socket's backlog), gives
  // the requests under way until `timeout` to be answered (and ends those
  // that are not), then stops the loop with every attach stream as it
  // stands; their viewers stay attached. Not from the loop thread.
  base::Result<> pause(std::chrono::milliseconds timeout);
  // The paused server written down. REQUIRES: pause() succeeded and the
  // sessions are paused too, so that no output moves.
  SavedServer save() const;
  // Takes the paused server up again where it stood.
  base::Result<> resume();
  // start() for a server an earlier image wrote down, instead of start():
  // takes over its socket, lock and attach streams. Each viewer is added
  // again to its session (which the manager must hold: restored, not yet
  // started), without replay and with its unsent output first, and what it
  // had typed is acted on; a viewer whose session is gone is closed. On
  // failure nothing is served and the descriptors are closed.
  base::Result<> start(SavedServer saved);

  // The socket path, set by start().
  const std::string& path() const { return path_; }

  // The full id of the one live session that `query` names: an exact match
  // wins, else the single id that begins with it. Errors: "no session
  // matching %q", "ambiguous prefix %q (%d matches)". `query` is not empty.
  base::Result<std::string> resolveID(const std::string& query) const;

 private:
  // One accepted connection, from its request to its end; lives on the loop.
  class Connection;

  // Waits until a connection is pending.
  void waitAccept();
  // Tries accepting again after options_.acceptRetry.
  void retryAccept();
  // Accepts what is pending, a batch at a time.
  void acceptSome();
  // Serves a freshly accepted socket, or turns it away.
  void admit(int fd);
  // Carries on an attach stream of an earlier image; start(SavedServer) only.
  void adoptViewer(const SavedViewer& v, base::UniqueFd fd);
  void untrack(const std::shared_ptr<Connection>& conn);
  // Ends every connection and the loop; runs on the loop.
  void shutdownLoop();
  // The loop thread's body.
  void runLoop();
  // pause() on the loop: ends the requests still under way once none is
  // left or `deadline` has passed, then stops the loop and tells `done`.
  void pauseWhenIdle(std::chrono::steady_clock::time_point deadline,
                     std::shared_ptr<std::promise<void>> done);
  // The answer to one request, and the session whose viewer the connection
  // becomes after it (empty for none).
  Resp answer(const Cmd& cmd, std::int64_t n, std::string& streamID);

  // Set at construction, never changed.
  session::Manager& mgr_;
  base::Logger& logger_;
  const StatusFn statusFn_;
  const ServerOptions options_;
  const uid_t uid_;  // the agent's effective user, whose peers are served

  // Set by start() before the loop thread runs; read-only after, until
  // close() has ended the loop thread.
  std::string path_;
  base::UniqueFd lockFd_;  // holds the single-instance lock
  std::unique_ptr<Listener> listener_;
  struct Loop;  // the I/O context and what waits on it for the listener
  std::unique_ptr<Loop> loop_;
  std::thread loopThread_;

  // Loop thread only.
  std::int64_t connID_ = 0;
  std::set<std::shared_ptr<Connection>> conns_;  // every open connection
  bool acceptArmed_ = false;         // a wait, retry or batch of the accept loop is pending
  bool acceptFailing_ = false;       // an accept error was logged; no success since
  bool closing_ = false;             // shutdownLoop() has run
  bool pausing_ = false;             // pause() stopped accepting; until resume()
  std::unique_ptr<char[]> readBuf_;  // one read of any connection

  std::once_flag closeOnce_;
};

}  // namespace quillvex::localipc
