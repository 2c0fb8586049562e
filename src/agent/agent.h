// The running agent of the "run" command: the session manager, the local
// control server and the gateway connection, and the published state of that
// connection.
//
// Threads:
// - the connection thread (the caller of Run): dials, reads every gateway
//   message and runs its handler, "client.connected" included (so the
//   gateway's messages cost no thread and those for one session are handled
//   in order); it alone sets or clears conn_, changes cfg_.gatewayURL and
//   publishes states;
// - per connection, its I/O thread (GatewayConn), which writes the queued
//   frames and runs the keep-alive timer; a stop_callback on the agent's
//   stop signal closes the connection (the watcher);
// - the session manager's and the local control server's own threads, which
//   send through the hooks, GatewaySubscriber and the status function.
//
// Sending never waits on the network: a message is queued on the connection
// (GatewayConn::send), so a hook called from a local request or a session's
// thread returns at once whatever the gateway does. Only session output may
// wait, briefly, for room (GatewaySubscriber).
//
// Locks: connMu_ guards conn_; it is held only to read or change conn_ and,
// on a new connection, while the hello is queued (so that the hello is the
// first message of a connection). It is never held while reading or while
// waiting for room. Order: connMu_, then the session manager's locks (the
// hello lists the sessions under connMu_), then the connection's queue lock;
// the manager calls hooks and subscribers with none of its locks held, so no
// path takes connMu_ under a manager lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway_conn.h"
#include "agent/handover.h"
#include "agent/http_client.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "localipc/protocol.h"
#include "localipc/server.h"
#include "proto/envelope.h"
#include "session/manager.h"

namespace quillvex::agent {

// Scrollback kept per session, in bytes.
inline constexpr std::size_t kScrollbackSize = 256 * 1024;
// How long a session lives without any subscriber.
inline constexpr std::chrono::days kGracePeriod{7};
// The subscriber id that stands for every remote viewer of a session.
inline constexpr std::string_view kGatewaySubscriberID = "gateway";

// The published state of the gateway link. Immutable once published: every
// change builds a new record and swaps the reference.
struct ConnectionState {
  std::string status;      // "connecting", "connected", "reconnecting", "stopped"
  std::string gatewayURL;  // cfg's gateway URL when the record was made
  base::Time connectedAt;  // zero unless "connected"
  std::string lastError;   // text of the last connection error, or empty
  std::int64_t reconnectAttempt = 0;
};

// The waits of the connection lifecycle. The program always uses these
// values; only tests shorten them (an agent built in the test process).
struct Timing {
  std::chrono::milliseconds dialLimit{std::chrono::seconds(10)};     // TCP + TLS + upgrade
  std::chrono::milliseconds reconnectStep{std::chrono::seconds(5)};  // wait before try n: n x this
  int reconnectTries = 5;
  std::chrono::milliseconds cyclePause{std::chrono::seconds(30)};    // after a failed cycle
  std::chrono::milliseconds pingInterval{std::chrono::seconds(30)};  // keep-alive
  // One frame's write on the gateway link; past it the link is lost.
  std::chrono::milliseconds writeLimit{std::chrono::seconds(10)};
  // Silence on the gateway link before it counts as lost: a WebSocket ping
  // goes out after half of it. 90 s is three keep-alive intervals, so a
  // gateway that answers late is not cut off, and a dead link is noticed
  // within a minute and a half.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(90)};
  // The whole reconnect API call: connect, TLS, request and answer.
  std::chrono::milliseconds apiLimit{kHttpLimit};
};

class Agent {
 public:
  // The agent for `cfg` (kept as the agent's own copy; run may replace its
  // gateway URL and save it). `logger` must outlive the agent. Starts nothing.
  // `version` is the program's version text, which the status reports.
  Agent(config::Config cfg, base::Logger& logger, Timing timing = {}, std::string version = {});
  // REQUIRES: Run has returned (or was never called).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the agent until `stop` fires: start(), serve(), shutdown(); an
  // error only when start() fails.
  base::Result<> run(std::stop_token stop);

  // Starts the local control server ("start local ipc server: ..." when it
  // cannot). With `from`, carries on the sessions, socket and viewers that
  // an earlier image of the program handed over (see agent/handover.h); when
  // the record cannot be taken over, what it held is dropped and the agent
  // starts afresh.
  base::Result<> start(Handover* from = nullptr);
  // Keeps a gateway connection, with reconnects and the API fallback, until
  // `stop` fires; the sessions and the control server stay as they are.
  // Connection thread: the caller.
  void serve(std::stop_token stop);
  // The end: state "stopped", every session killed, the control server
  // closed.
  void shutdown();

  // Handing the agent over to the next image of the program (see
  // agent/handover.h). Between serve() calls only.

  // Pauses the control server and the sessions and writes them down. On
  // failure everything runs again as before.
  base::Result<Handover> pauseForHandover();
  // Takes up again what pauseForHandover() paused (the exec failed).
  void resumeAfterHandover();

  // The current connection state (one atomic read; any thread).
  std::shared_ptr<const ConnectionState> state() const;
  // The record of the local "status" request (any thread).
  localipc::AgentStatus statusSnapshot() const;
  // Every session, oldest first, in the gateway's form (any thread).
  std::vector<proto::SessionSnapshot> sessionSnapshots() const;

  session::Manager& sessions() { return *sessions_; }
  // The configuration as the connection thread last left it. Connection
  // thread only, or after Run has returned.
  const config::Config& config() const { return cfg_; }

  // Queues one message on the current connection (any thread) and returns
  // at once: "not connected" when there is none, else the error of a
  // connection that has ended (its fault, or "send queue full" when even this
  // message finds no room, which ends the link).
  template <typename T>
  base::Result<> sendEnvelope(std::string_view type, const T& payload) {
    auto text = proto::makeEnvelope(type, payload).bytes();
    if (!text) return base::fail(text.error());
    return sendText(std::move(*text));
  }
  base::Result<> sendEnvelope(std::string_view type) { return sendEnvelope(type, nullptr); }

  // Queues an already encoded message (any thread); as sendEnvelope.
  base::Result<> sendText(std::string text);

 private:
  // Encodes and queues one envelope on conn. REQUIRES: connMu_ held.
  static base::Result<> sendEnvelopeTo(GatewayConn& conn, const proto::Envelope& env);
  static proto::SessionSnapshot toSnapshot(const session::SessionInfo& info);

  // State transitions; connection thread only.
  void setState(ConnectionState s);
  void markConnecting();
  void markConnected();
  void markReconnecting(std::int64_t attempt, const base::Error* err);
  void markStopped();

  // The connection lifecycle; connection thread only.
  base::Error connectAndServe(std::stop_token stop);
  base::Result<std::shared_ptr<GatewayConn>> dial(std::stop_token stop,
                                                  const std::string& gatewayURL);
  base::Result<> reconnect(std::stop_token stop);
  base::Result<> fallbackToAPI(std::stop_token stop);
  void setConn(std::shared_ptr<GatewayConn> c);
  std::shared_ptr<GatewayConn> currentConn();
  // Logs, once until the next connection is made, that the service refused
  // the agent's token (err wraps kTokenRejected), with what to do about it.
  void noteRejection(const base::Error& err);

  // start() from a handed-over record.
  base::Result<> takeOver(Handover& from);

  // Gateway messages; connection thread only.
  void handleMessage(const proto::Envelope& env);
  void handleClientConnected(const std::string& sessionID, std::uint16_t cols, std::uint16_t rows,
                             const std::string& shell);

  // Set at construction, never changed.
  base::Logger& logger_;
  const Timing timing_;
  const std::string version_;

  // Changed by the connection thread only (GatewayURL); HostID and
  // DeviceName are read by any thread.
  config::Config cfg_;

  std::atomic<std::shared_ptr<const ConnectionState>> state_;

  std::mutex connMu_;
  std::shared_ptr<GatewayConn> conn_;  // guarded by connMu_

  // The refused token has been logged since the last connection was made.
  // Connection thread only.
  bool tokenRejectionLogged_ = false;

  // A connection made by reconnect or fallbackToAPI, not yet announced;
  // connectAndServe publishes it in conn_ with its hello. Connection thread only.
  std::shared_ptr<GatewayConn> next_;

  // Declared last: destroyed first, while everything its threads reach
  // (hooks, subscribers, the status function) is still alive.
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<localipc::Server> ipcServer_;
};

}  // namespace quillvex::agent
