// The running agent of the "run" command: the session manager, the local
// control server and the gateway link, all served by one event loop (one
// io_context run by one thread: the caller of run()), and the published state
// of the link.
//
// The loop serves every terminal, the control socket and its connections,
// the gateway WebSocket, the reconnect call and every timer; nothing on it
// waits. The gateway's messages are handled in the order they come, each
// before the next is read. Two threads may exist beside the loop, each for a
// call that cannot be made without blocking: asio's resolver thread (name
// resolution, getaddrinfo) and, during an upgrade only, the check of the
// program file (see agent/daemon.h).
//
// Locks: none. The published connection state is one atomic reference, so
// that tests and benchmarks may read it from another thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/control_server.h"
#include "agent/handover.h"
#include "agent/http_client.h"
#include "agent/link.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "localipc/protocol.h"
#include "proto/envelope.h"
#include "session/manager.h"

namespace quillvex::agent {

// Scrollback kept per session, in bytes.
inline constexpr std::size_t kScrollbackSize = 256 * 1024;
// How long a session lives without any viewer.
inline constexpr std::chrono::days kGracePeriod{7};
// The viewer id that stands for every remote viewer of a session.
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
  // The gateway link is lost when its socket accepts no byte for this long
  // while something waits to be sent.
  std::chrono::milliseconds writeLimit{std::chrono::seconds(10)};
  // Silence on the gateway link before it counts as lost: a WebSocket ping
  // goes out after half of it. 90 s is three keep-alive intervals, so a
  // gateway that answers late is not cut off, and a dead link is noticed
  // within a minute and a half.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(90)};
  // The whole reconnect API call: connect, TLS, request and answer.
  std::chrono::milliseconds apiLimit{kHttpLimit};
};

class GatewayViewer;

class Agent {
 public:
  // The agent for `cfg` (kept as the agent's own copy; the reconnect call
  // may replace its gateway URL and save it). `logger` must outlive the
  // agent. `version` is the program's version text, which the status
  // reports. Starts nothing.
  Agent(config::Config cfg, base::Logger& logger, Timing timing = {}, std::string version = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The loop everything of the agent runs on.
  boost::asio::io_context& loop() { return ioc_; }
  // Runs the loop on the calling thread until it runs out of work (after
  // stop()). The one policy for running out of memory: every input is
  // capped, so an allocation fails only when the host itself is short. The
  // request that meets it is refused where one can be (a connection and its
  // buffer, a session's start); anywhere else the step that met it is
  // dropped, the failure logged, and the loop serves on: the agent never
  // ends for it.
  void runLoop();

  // Runs the agent on the calling thread until `stop` fires: start(),
  // serve(), the loop, then the orderly end (state "stopped", every session
  // killed, the control server closed). An error only when start() fails.
  base::Result<> run(std::stop_token stop);

  // Starts the local control server ("start local ipc server: ..." when it
  // cannot). With `from`, carries on the sessions, socket and viewers that
  // an earlier image of the program handed over (see agent/handover.h); when
  // the record cannot be taken over, what it held is dropped and the agent
  // starts afresh. Before the loop runs, or on it.
  base::Result<> start(Handover* from = nullptr);
  // Starts the gateway connection cycle (dial, hello, serve, reconnects, the
  // API fallback), which goes on by itself on the loop until stop().
  void serve();
  // The orderly end, on the loop: the link closed (the gateway hears nothing
  // more), state "stopped", every session killed and ended, the control
  // server closed; then the loop runs out of work and run() returns.
  void stop();

  // Handing the agent over to the next image of the program (see
  // agent/handover.h), on the loop.
  // Stops serving (the link is closed, the cycle's timers stop), pauses the
  // control server and the sessions and writes them down.
  Handover pauseForHandover();
  // Takes up again what pauseForHandover() paused (the exec failed) and
  // starts the connection cycle again.
  void resumeAfterHandover();

  // The current connection state (one atomic read; any thread).
  std::shared_ptr<const ConnectionState> state() const;
  // The record of the local "status" request.
  localipc::AgentStatus statusSnapshot() const;
  // Every session, oldest first, in the gateway's form.
  std::vector<proto::SessionSnapshot> sessionSnapshots() const;

  // Loop only.
  session::Manager& sessions() { return *sessions_; }
  const config::Config& config() const { return cfg_; }

  // Runs fn on the loop and waits for it (for tests and benchmarks that
  // drive the agent from another thread while run() serves).
  template <typename F>
  auto onLoop(F&& fn) -> decltype(fn());

  // Queues one message on the current link, in order: "not connected" when
  // there is none.
  template <typename T>
  base::Result<> sendEnvelope(std::string_view type, const T& payload) {
    auto text = proto::makeEnvelope(type, payload).bytes();
    if (!text) return base::fail(text.error());
    return sendText(std::move(*text));
  }
  base::Result<> sendEnvelope(std::string_view type) { return sendEnvelope(type, nullptr); }
  base::Result<> sendText(std::string text);

 private:
  static proto::SessionSnapshot toSnapshot(const session::SessionInfo& info);

  // State transitions.
  void setState(ConnectionState s);
  void markConnecting();
  void markConnected();
  void markReconnecting(std::int64_t attempt, const base::Error* err);
  void markStopped();

  // The connection cycle, each step a callback on the loop.
  void connectFresh();
  void dial(const std::string& gatewayURL,
            std::function<void(base::Result<std::shared_ptr<Link>>)> then);
  void linkUp(std::shared_ptr<Link> link);
  void linkLost(const base::Error& err);
  void reconnectTry(int n);
  void fallbackToAPI();
  void cyclePause(const base::Error& err);
  void stopCycle();
  // Logs, once until the next connection is made, that the service refused
  // the agent's token (err wraps kTokenRejected), with what to do about it.
  void noteRejection(const base::Error& err);

  // start() from a handed-over record.
  base::Result<> takeOver(Handover& from);

  // Gateway messages.
  void handleMessage(std::string_view text);
  void handleClientConnected(const std::string& sessionID, std::uint16_t cols, std::uint16_t rows,
                             const std::string& shell);
  void sessionClosed(const std::string& id, int exitCode);

  boost::asio::io_context ioc_{1};
  base::Logger& logger_;
  const Timing timing_;
  const std::string version_;
  config::Config cfg_;
  std::atomic<std::shared_ptr<const ConnectionState>> state_;

  std::shared_ptr<Link> link_;            // the open link, if any
  std::shared_ptr<Link::Dial> dialing_;   // a dial under way
  std::shared_ptr<HttpCall> apiCall_;     // the reconnect call under way
  boost::asio::steady_timer cycleTimer_;  // reconnect back-off, cycle pause
  std::uint64_t cycleGen_ = 0;            // changes when the cycle is stopped
  bool serving_ = false;
  bool stopped_ = false;
  // The refused token has been logged since the last connection was made.
  bool tokenRejectionLogged_ = false;
  // The gateway's viewer of each session it watches, on the current link.
  std::map<std::string, std::shared_ptr<GatewayViewer>> gatewayViewers_;

  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<ControlServer> ipcServer_;
};

template <typename F>
auto Agent::onLoop(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<std::conditional_t<std::is_void_v<R>, int, R>> done;
  auto fut = done.get_future();
  boost::asio::post(ioc_, [&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value(0);
    } else {
      done.set_value(fn());
    }
  });
  if constexpr (std::is_void_v<R>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace quillvex::agent
