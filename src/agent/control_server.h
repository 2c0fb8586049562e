// The agent's end of the local control socket.
//
// The server accepts connections on the private socket, serves one request
// per connection (agent/control_requests.h), and for "new" and "attach" turns
// the connection into an attach stream, a viewer of the session
// (agent/local_viewer.h).
//
// Everything runs on the agent's loop, the io_context given to the
// constructor: the listening socket and every connection wait there without
// blocking, and the deadlines are timers there. A slow, silent or hostile
// peer costs a bounded buffer, never a thread (see ControlOptions): a request
// may be maxRequest bytes long and must have arrived within requestTimeout;
// a response must have gone within writeTimeout of its first byte; each
// frame of an attach stream may be maxFrame bytes long, and the stream may
// stay silent as long as the viewer likes; an attach stream whose connection
// takes no byte for writeTimeout while output waits is closed. A connection
// past a cap is closed with a warning; past a deadline, quietly. An idle
// connection holds no buffer: every read goes through one buffer of the
// server's. The number of connections is bounded by the process's
// descriptor limit: while accept fails for want of a descriptor (or memory),
// the server says so once, tries again every acceptRetry, and serves on. A
// failure to get memory while serving one connection ends that connection
// only.
//
// Only connections of the agent's own (effective) user are served; any
// other peer is turned away at once with a warning, even if the socket's
// mode has been loosened.
//
// One agent a socket: start() takes the single-instance lock
// (agent/instance_lock.h) and holds it until close() or the process's end.
//
// Handing over to the next image of the program (in the same process):
// pause() cancels every wait without closing anything (requests still under
// way are ended), save() writes the server down, and the next image's
// server carries on with start(SavedServer) instead of start(); if the exec fails,
// resume() arms the waits again.
//
// Threads: the loop's only; no lock. The manager, the logger and the status
// function are called on the loop.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/local_viewer.h"
#include "agent/saved_server.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "localipc/protocol.h"
#include "session/manager.h"

namespace quillvex::agent {

// The limits a server applies to its peers; the defaults are the agent's.
struct ControlOptions {
  // From accept until the whole request has arrived.
  std::chrono::milliseconds requestTimeout{10'000};
  // From the first byte of a response until its last has gone; and, on an
  // attach stream, the longest time the connection may take no byte while
  // output waits.
  std::chrono::milliseconds writeTimeout{10'000};
  // Pause before accepting again after accept failed.
  std::chrono::milliseconds acceptRetry{100};
  // Longest request, in bytes.
  std::size_t maxRequest = 64 * 1024;
  // Longest frame (one JSON object) of an attach stream from the viewer.
  std::size_t maxFrame = 1024 * 1024;
};

class ControlServer {
 public:
  // A server on `ioc` for `mgr` that logs to `logger` (all three must
  // outlive it) and answers "status" with `statusFn` (may be empty). Opens
  // nothing.
  ControlServer(boost::asio::io_context& ioc, session::Manager& mgr, base::Logger& logger,
                localipc::StatusFn statusFn, ControlOptions options = {});
  // close()s.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket's folder (0700), takes the single-instance lock,
  // refuses to start when another agent holds it or answers on the socket
  // ("agent already running (socket PATH is responsive)"), removes a stale
  // socket file, listens with the file at mode 0600 and starts accepting.
  // On failure nothing is left open or bound (the folder and the lock file
  // stay). Called once, or start(SavedServer) instead.
  base::Result<> start();

  // Carries on a server an earlier image wrote down, instead of start():
  // takes over its socket, lock and attach streams. Each viewer is added
  // again to its session (which the manager must hold, restored), its cursor
  // kept, the rest of its partly written frame written first, and what it
  // had sent acted on; a viewer whose session is gone, or whose descriptor is
  // not a connection of the agent's user, is closed. On failure nothing is
  // served, every descriptor of the record is closed, and start() may be
  // called instead.
  base::Result<> start(SavedServer saved);

  // Stops accepting, ends every connection (attach streams included: their
  // viewers leave their sessions), removes the socket file and releases the
  // lock. Repeatable.
  void close();

  // Cancels the accept and every wait of every connection, closing nothing;
  // requests still under way are ended. Attach streams stay as they stand.
  void pause();
  // The paused server written down. REQUIRES: paused, and the sessions
  // paused too, so that no output moves.
  SavedServer save() const;
  // Arms every wait again (after a failed exec).
  void resume();

  // The socket path, set by start().
  const std::string& path() const { return path_; }

 private:
  // One connection from its accept until its answer has gone.
  class Request;

  void waitAccept();
  void retryAccept();
  // Accepts what is pending, a batch at a time.
  void acceptSome();
  // Serves a freshly accepted socket, or turns it away.
  void admit(int fd);
  // Turns an answered connection into an attach stream.
  void startViewer(LocalViewer::Socket socket, LocalViewer::Setup setup);
  // Carries on an attach stream of an earlier image; start(SavedServer) only.
  void adoptViewer(SavedViewer v, base::UniqueFd fd);
  // The accept's wait, retry or next batch is pending.
  bool acceptArmed() const { return acceptWaiting_ || retryWaiting_ || batchPosted_; }

  // Set at construction, never changed.
  boost::asio::io_context& ioc_;
  session::Manager& mgr_;
  base::Logger& logger_;
  const localipc::StatusFn statusFn_;
  const ControlOptions options_;
  const uid_t uid_;  // the agent's effective user, whose peers are served
  // Tells the handlers of the server's own waits that it is still there.
  const std::shared_ptr<char> alive_;

  std::string path_;
  base::UniqueFd lockFd_;  // holds the single-instance lock
  boost::asio::local::stream_protocol::acceptor acceptor_;
  int listenFd_ = -1;  // the acceptor's descriptor, while it has one
  boost::asio::steady_timer acceptRetry_;
  ReadBuffer readBuf_;  // one read of any connection
  std::int64_t connID_ = 0;
  std::set<std::shared_ptr<Request>> requests_;
  std::map<std::int64_t, std::shared_ptr<LocalViewer>> viewers_;  // by connection number
  bool acceptWaiting_ = false;
  bool retryWaiting_ = false;
  bool batchPosted_ = false;
  bool acceptFailing_ = false;  // an accept error was logged; no success since
  bool paused_ = false;
  bool closed_ = false;
  bool serving_ = false;  // a start() succeeded
};

}  // namespace quillvex::agent
