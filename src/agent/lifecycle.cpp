// The gateway connection's life on the loop: one link from dial to loss, the
// reconnect tries, the API fallback, the pause between cycles and the
// keep-alive. Each step is a callback; cycleGen_ tells a callback of a cycle
// that has been stopped (the agent's stop, a handover) to do nothing.
#include "agent/agent.h"
#include "agent/gateway_viewer.h"
#include "agent/http_client.h"

namespace quillvex::agent {

namespace {
constexpr std::string_view kReconnectPath = "/api/v1/agent/reconnect";
}  // namespace

void Agent::noteRejection(const base::Error& err) {
  if (tokenRejectionLogged_ || !base::is(err, kTokenRejected)) return;
  tokenRejectionLogged_ = true;
  logger_.error("service rejected the agent's token",
                {{"error", err}, {"hint", "`quillvex register` registers this host again"}});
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

void Agent::serve() {
  if (serving_ || stopped_) return;
  serving_ = true;
  connectFresh();
}

// Ends the cycle wherever it stands: the link closed without a word to the
// gateway, a dial or API call under way cancelled, the timer stopped.
void Agent::stopCycle() {
  serving_ = false;
  ++cycleGen_;
  cycleTimer_.cancel();
  if (dialing_) std::exchange(dialing_, nullptr)->cancel();
  if (apiCall_) std::exchange(apiCall_, nullptr)->cancel();
  if (link_) std::exchange(link_, nullptr)->close();
  for (auto& [id, v] : gatewayViewers_) sessions_->removeViewer(id, v->id());
  gatewayViewers_.clear();
}

void Agent::dial(const std::string& gatewayURL,
                 std::function<void(base::Result<std::shared_ptr<Link>>)> then) {
  auto addr = gatewayAddress(gatewayURL, cfg_.agentToken);
  if (!addr) {
    // Reported on the loop, like every other outcome of a dial.
    boost::asio::post(ioc_,
                      [then = std::move(then), err = addr.error()] { then(base::fail(err)); });
    return;
  }
  dialing_ = Link::dial(
      ioc_, *addr, timing_.dialLimit, Link::Limits{timing_.writeLimit, timing_.idleLimit},
      [this, gen = cycleGen_, then = std::move(then)](base::Result<std::unique_ptr<Link>> r) {
        if (gen != cycleGen_) return;  // a stopped cycle's: dropped, and so closed
        dialing_.reset();
        if (!r) {
          noteRejection(r.error());
          return then(base::fail(r.error()));
        }
        then(std::shared_ptr<Link>(std::move(*r)));
      });
}

void Agent::connectFresh() {
  markConnecting();
  dial(cfg_.gatewayURL, [this](base::Result<std::shared_ptr<Link>> r) {
    if (!r) return linkLost(r.error());
    linkUp(std::move(*r));
  });
}

// A new link: announced with the hello, its first message, then served.
void Agent::linkUp(std::shared_ptr<Link> link) {
  logger_.info("connected to gateway", {{"url", cfg_.gatewayURL}});
  markConnected();
  tokenRejectionLogged_ = false;
  link_ = link;
  auto hello = proto::makeEnvelope(proto::kTypeAgentHello, proto::AgentHello{sessionSnapshots()});
  if (auto text = hello.bytes(); text) link_->send(std::move(*text));
  link_->start([this](std::string_view msg) { handleMessage(msg); },
               [this, gen = cycleGen_, weak = std::weak_ptr<Link>(link)](base::Error err) {
                 if (gen != cycleGen_ || weak.lock() != link_) return;
                 linkLost(err);
               });
  auto ping = proto::makeEnvelope(proto::kTypePing, nullptr).bytes();
  if (ping) link_->startKeepAlive(timing_.pingInterval, std::move(*ping));
}

// The link is gone (or the first dial failed): forget it, detach the gateway
// from every session, and begin the reconnect tries.
void Agent::linkLost(const base::Error& err) {
  if (link_) std::exchange(link_, nullptr)->close();
  for (auto& [id, v] : gatewayViewers_) sessions_->removeViewer(id, v->id());
  gatewayViewers_.clear();
  logger_.warn("connection lost", {{"error", err}});
  markReconnecting(0, &err);
  reconnectTry(1);
}

void Agent::reconnectTry(int n) {
  if (n > timing_.reconnectTries) {
    logger_.info("gateway unreachable, requesting new gateway from API");
    fallbackToAPI();
    return;
  }
  cycleTimer_.expires_after(n * timing_.reconnectStep);
  cycleTimer_.async_wait([this, n, gen = cycleGen_](boost::system::error_code ec) {
    if (ec || gen != cycleGen_) return;
    markReconnecting(n, nullptr);
    dial(cfg_.gatewayURL, [this, n](base::Result<std::shared_ptr<Link>> r) {
      if (r) return linkUp(std::move(*r));
      markReconnecting(n, &r.error());
      logger_.warn("reconnect failed", {{"attempt", n}, {"error", r.error()}});
      reconnectTry(n + 1);
    });
  });
}

void Agent::fallbackToAPI() {
  HttpRequest req;
  req.url = cfg_.apiURL + std::string(kReconnectPath);
  if (auto u = requestURL(req.url); !u) return cyclePause(u.error());
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.agentToken);
  apiCall_ =
      httpAsync(ioc_, req, ProxyEnv::fromEnvironment(), 200, timing_.apiLimit,
                [this, gen = cycleGen_](base::Result<HttpResponse> res) {
                  if (gen != cycleGen_) return;
                  apiCall_.reset();
                  if (!res) return cyclePause(base::wrap("api request", res.error()));
                  if (res->status != 200) {
                    std::string text = "api returned " + std::to_string(res->status);
                    if (!rejectsToken(res->status)) return cyclePause(base::Error(std::move(text)));
                    base::Error err(std::move(text), kTokenRejected);
                    noteRejection(err);
                    return cyclePause(err);
                  }
                  proto::AgentReconnectResponse body;
                  if (auto d = proto::fromJSON(res->body, body); !d)
                    return cyclePause(base::wrap("decode response", d.error()));
                  cfg_.gatewayURL = body.gatewayURL;
                  if (auto s = config::save(cfg_); !s)
                    logger_.warn("failed to persist new gateway URL", {{"error", s.error()}});
                  dial(cfg_.gatewayURL, [this](base::Result<std::shared_ptr<Link>> r) {
                    if (!r) return cyclePause(base::wrap("connect to new gateway", r.error()));
                    logger_.info("connected to new gateway", {{"url", cfg_.gatewayURL}});
                    linkUp(std::move(*r));
                  });
                });
}

// A whole cycle of tries failed: wait, then start over with a fresh dial.
void Agent::cyclePause(const base::Error& err) {
  logger_.error("reconnect failed, retrying in 30s", {{"error", err}});
  markReconnecting(timing_.reconnectTries, &err);
  cycleTimer_.expires_after(timing_.cyclePause);
  cycleTimer_.async_wait([this, gen = cycleGen_](boost::system::error_code ec) {
    if (ec || gen != cycleGen_) return;
    connectFresh();
  });
}

}  // namespace quillvex::agent
