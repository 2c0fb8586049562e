// The gateway connection's life: Run, one connection from dial to loss, the
// reconnect tries, the API fallback and the keep-alive.
#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "agent/http_client.h"
#include "base/scope_exit.h"

namespace quillvex::agent {

namespace {

constexpr std::string_view kReconnectPath = "/api/v1/agent/reconnect";

// Waits for d or until stop fires; true when it fired.
bool waitOrStop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace

void Agent::noteRejection(const base::Error& err) {
  if (tokenRejectionLogged_ || !base::is(err, kTokenRejected)) return;
  tokenRejectionLogged_ = true;
  logger_.error("service rejected the agent's token",
                {{"error", err}, {"hint", "`quillvex register` registers this host again"}});
}

base::Result<> Agent::run(std::stop_token stop) {
  if (auto r = start(); !r) return r;
  serve(stop);
  shutdown();
  return {};
}

base::Result<> Agent::start(Handover* from) {
  if (from != nullptr) {
    if (auto r = takeOver(*from); r) return {};
    // What could not be taken over is gone; the agent starts afresh.
  }
  if (auto r = ipcServer_->start(); !r)
    return base::fail(base::wrap("start local ipc server", r.error()));
  logger_.info("local ipc listening", {{"socket", ipcServer_->path()}});
  return {};
}

void Agent::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    base::Error err = connectAndServe(stop);
    if (stop.stop_requested()) break;
    logger_.warn("connection lost", {{"error", err}});
    markReconnecting(0, &err);
    auto r = reconnect(stop);
    if (r) continue;  // next_ holds the new connection
    if (stop.stop_requested()) break;
    logger_.error("reconnect failed, retrying in 30s", {{"error", r.error()}});
    markReconnecting(timing_.reconnectTries, &r.error());
    if (waitOrStop(stop, timing_.cyclePause)) break;
  }
  // The connection is already gone, so the gateway hears nothing more.
  next_.reset();
}

void Agent::shutdown() {
  markStopped();
  sessions_->closeAll();
  ipcServer_->close();
}

base::Error Agent::connectAndServe(std::stop_token stop) {
  std::shared_ptr<GatewayConn> conn = std::move(next_);
  next_.reset();
  if (!conn) {
    markConnecting();
    auto c = dial(stop, cfg_.gatewayURL);
    if (!c) return c.error();
    conn = std::move(*c);
  }
  logger_.info("connected to gateway", {{"url", cfg_.gatewayURL}});
  markConnected();
  tokenRejectionLogged_ = false;

  // On every way out: cut the network connection (no close message), forget
  // it, and detach the gateway from every session.
  base::ScopeExit cleanup([this, conn] {
    conn->closeNetwork();
    setConn(nullptr);
    sessions_->removeSubscriberBy(
        [](const std::string&, const std::string& subID) { return subID == kGatewaySubscriberID; });
  });

  // The hello is the first message of every connection: the connection
  // becomes visible to the other senders (hooks, handlers) in the same hold
  // of connMu_ that queues it, with the sessions listed under that lock.
  {
    std::lock_guard lock(connMu_);
    conn_ = conn;
    auto hello = proto::makeEnvelope(proto::kTypeAgentHello, proto::AgentHello{sessionSnapshots()});
    if (auto r = sendEnvelopeTo(*conn, hello); !r) return base::wrap("send agent.hello", r.error());
  }

  // The watcher: the agent's stop closes this connection, which ends the read below.
  std::stop_callback watcher(stop, [conn] { conn->closeNetwork(); });
  // The keep-alive runs on the connection's own I/O thread and ends with it;
  // a ping that cannot be queued ends it quietly (the reader sees the loss).
  auto ping = proto::makeEnvelope(proto::kTypePing, nullptr).bytes();
  if (ping) conn->startKeepAlive(timing_.pingInterval, std::move(*ping));

  for (;;) {
    auto msg = conn->read();
    if (!msg) {
      // A link this side ended (a write past its deadline, a full send
      // queue) reports that fault; any other loss is the read's error.
      if (auto fault = conn->fault()) return *fault;
      return base::wrap("read", msg.error());
    }
    auto env = proto::parseEnvelope(*msg);
    if (!env) continue;  // not an envelope: dropped without a word
    handleMessage(*env);
  }
}

base::Result<std::shared_ptr<GatewayConn>> Agent::dial(std::stop_token stop,
                                                       const std::string& gatewayURL) {
  auto addr = gatewayAddress(gatewayURL, cfg_.agentToken);
  if (!addr) return base::fail(addr.error());
  auto conn = dialGateway(*addr, std::move(stop), timing_.dialLimit,
                          GatewayConn::Limits{timing_.writeLimit, timing_.idleLimit});
  if (!conn) {
    noteRejection(conn.error());
    return base::fail(conn.error());
  }
  return std::shared_ptr<GatewayConn>(std::move(*conn));
}

base::Result<> Agent::reconnect(std::stop_token stop) {
  for (int n = 1; n <= timing_.reconnectTries; ++n) {
    if (waitOrStop(stop, n * timing_.reconnectStep)) return base::fail("stopped");
    markReconnecting(n, nullptr);
    auto c = dial(stop, cfg_.gatewayURL);
    if (c) {
      next_ = std::move(*c);
      return {};
    }
    markReconnecting(n, &c.error());
    logger_.warn("reconnect failed", {{"attempt", n}, {"error", c.error()}});
  }
  logger_.info("gateway unreachable, requesting new gateway from API");
  return fallbackToAPI(stop);
}

base::Result<> Agent::fallbackToAPI(std::stop_token stop) {
  HttpRequest req;
  req.url = cfg_.apiURL + std::string(kReconnectPath);
  if (auto u = requestURL(req.url); !u) return base::fail(u.error());
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.agentToken);

  auto res = httpDo(req, ProxyEnv::fromEnvironment(), stop, 200, timing_.apiLimit);
  if (!res) return base::fail(base::wrap("api request", res.error()));
  if (res->status != 200) {
    std::string text = "api returned " + std::to_string(res->status);
    if (!rejectsToken(res->status)) return base::fail(std::move(text));
    base::Error err(std::move(text), kTokenRejected);
    noteRejection(err);
    return base::fail(std::move(err));
  }
  proto::AgentReconnectResponse body;
  if (auto d = proto::fromJSON(res->body, body); !d)
    return base::fail(base::wrap("decode response", d.error()));

  cfg_.gatewayURL = body.gatewayURL;
  if (auto s = config::save(cfg_); !s)
    logger_.warn("failed to persist new gateway URL", {{"error", s.error()}});

  auto c = dial(stop, cfg_.gatewayURL);
  if (!c) return base::fail(base::wrap("connect to new gateway", c.error()));
  next_ = std::move(*c);
  logger_.info("connected to new gateway", {{"url", cfg_.gatewayURL}});
  return {};
}

}  // namespace quillvex::agent
