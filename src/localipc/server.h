// The agent's end of the local control socket.
//
// The server accepts connections on the private socket, serves one request
// per connection against the session manager, and for "new" and "attach"
// turns the connection into a viewer of a session (a LocalSubscriber), whose
// attach stream it then reads: keystrokes, size reports, detach and close.
//
// Threads: one accept thread; one thread per connection, which also reads its
// attach stream; one writer thread per attach stream (LocalSubscriber::pump).
//
// Locks: connsMu_ guards conns_ and tasksMu_ guards the thread bookkeeping;
// neither is held while calling the session manager or while waiting for a
// thread, and they are never nested.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "localipc/json_reader.h"
#include "localipc/protocol.h"
#include "localipc/socket.h"
#include "session/manager.h"

namespace quillvex::localipc {

// A fresh random version-4 UUID in its 36-character lower-case form, from
// the kernel's secure random source.
base::Result<std::string> newSessionID();

// The local form of the manager's session snapshots, order kept.
std::vector<SessionInfo> toWireSessions(const std::vector<session::SessionInfo>& sessions);

class Server {
 public:
  // A server for `mgr` that logs to `logger` (both must outlive it) and
  // answers "status" with `statusFn` (may be empty). Opens nothing.
  Server(session::Manager& mgr, base::Logger& logger, StatusFn statusFn);
  static std::unique_ptr<Server> NewServer(session::Manager& mgr, base::Logger& logger,
                                           StatusFn statusFn) {
    return std::make_unique<Server>(mgr, logger, std::move(statusFn));
  }
  // Close()s.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket's folder (0700), refuses to start when another agent
  // answers on the socket ("agent already running (socket PATH is
  // responsive)"), removes a stale socket file, listens with the file at mode
  // 0600 and starts accepting. Called once.
  base::Result<> Start();

  // Stops accepting, closes every open connection, waits until the accept
  // thread and every connection thread (attach streams included) have ended,
  // and removes the socket file. Safe to call more than once.
  void Close();

  // The socket path, set by Start().
  const std::string& Path() const { return path_; }

  // The full id of the one live session that `query` names: an exact match
  // wins, else the single id that begins with it. Errors: "no session
  // matching %q", "ambiguous prefix %q (%d matches)". `query` is not empty.
  base::Result<std::string> resolveID(const std::string& query) const;

 private:
  void acceptLoop();
  // Runs one connection's task: handleConn, then close and untrack.
  void connTask(std::shared_ptr<Conn> conn, std::int64_t n);
  void handleConn(const std::shared_ptr<Conn>& conn, std::int64_t n);
  void runAttachStream(const std::shared_ptr<Conn>& conn, JsonReader& reader,
                       const std::string& sid, std::int64_t n);
  void trackConn(const std::shared_ptr<Conn>& conn);
  void untrackConn(const std::shared_ptr<Conn>& conn);
  // Joins the connection threads that have finished.
  void reapFinished();

  // Set at construction, never changed.
  session::Manager& mgr_;
  base::Logger& logger_;
  const StatusFn statusFn_;

  // Set by Start() before the accept thread runs; read-only after.
  std::string path_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptThread_;

  std::int64_t connID_ = 0;  // used by the accept thread only

  std::mutex connsMu_;
  std::set<std::shared_ptr<Conn>> conns_;  // guarded by connsMu_

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;            // a connection thread finished
  std::map<std::int64_t, std::thread> tasks_;  // guarded by tasksMu_: running
  std::vector<std::thread> finished_;          // guarded by tasksMu_: to join
  bool closing_ = false;                       // guarded by tasksMu_

  std::once_flag closeOnce_;
};

}  // namespace quillvex::localipc
