// Agent assembly, the connection state, the snapshots, the senders and the
// gateway's subscriber.
#include "agent/agent.h"

#include "agent/gateway_subscriber.h"

#include <utility>

namespace quillvex::agent {

std::unique_ptr<Agent> Agent::New(config::Config cfg, base::Logger& logger, Timing timing) {
  return std::make_unique<Agent>(std::move(cfg), logger, timing);
}

Agent::Agent(config::Config cfg, base::Logger& logger, Timing timing)
    : logger_(logger), timing_(timing), cfg_(std::move(cfg)) {
  ConnectionState first;
  first.Status = "connecting";
  first.GatewayURL = cfg_.GatewayURL;
  state_.store(std::make_shared<const ConnectionState>(std::move(first)));

  // The hooks drop their message when there is no connection: nothing is
  // queued while the link is down.
  session::Manager::Hooks hooks;
  hooks.onCreated = [this](const session::SessionInfo& info) {
    (void)sendEnvelope(proto::kTypeSessionCreated, proto::SessionCreated{toSnapshot(info)});
  };
  hooks.onUpdated = [this](const session::SessionInfo& info) {
    (void)sendEnvelope(proto::kTypeSessionUpdated, proto::SessionUpdated{toSnapshot(info)});
  };
  hooks.onClosed = [this](const std::string& id, int exitCode) {
    (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{id, exitCode});
  };
  sessions_ =
      std::make_unique<session::Manager>(logger_, kScrollbackSize, kGracePeriod, std::move(hooks));
  ipcServer_ =
      localipc::Server::NewServer(*sessions_, logger_, [this] { return statusSnapshot(); });
}

Agent::~Agent() {
  joinHandlers();
  ipcServer_.reset();
  sessions_.reset();
}

std::shared_ptr<const ConnectionState> Agent::State() const {
  return state_.load();
}

localipc::AgentStatus Agent::statusSnapshot() const {
  auto st = State();
  localipc::AgentStatus s;
  s.Status = st->Status;
  s.GatewayURL = st->GatewayURL;
  s.HostID = cfg_.HostID;
  s.DeviceName = cfg_.DeviceName;
  s.ConnectedAt = st->ConnectedAt;
  s.LastError = st->LastError;
  s.ReconnectAttempt = st->ReconnectAttempt;
  s.Sessions = static_cast<std::int64_t>(sessions_->ListSessions().size());
  return s;
}

proto::SessionSnapshot Agent::toSnapshot(const session::SessionInfo& info) {
  return proto::SessionSnapshot{info.id,   info.shell,     info.cols,
                                info.rows, info.createdAt, info.subscribers};
}

std::vector<proto::SessionSnapshot> Agent::sessionSnapshots() const {
  std::vector<proto::SessionSnapshot> out;
  for (const auto& info : sessions_->ListSessions()) out.push_back(toSnapshot(info));
  return out;
}

base::Result<> Agent::sendText(std::string_view text) {
  std::lock_guard lock(connMu_);
  if (!conn_) return base::fail("not connected");
  return conn_->writeText(text);
}

base::Result<> Agent::sendEnvelopeTo(GatewayConn& conn, const proto::Envelope& env) {
  auto text = env.Bytes();
  if (!text) return std::unexpected(text.error());
  return conn.writeText(*text);
}

void Agent::setState(ConnectionState s) {
  state_.store(std::make_shared<const ConnectionState>(std::move(s)));
}

void Agent::markConnecting() {
  auto prev = State();
  ConnectionState s;
  s.Status = "connecting";
  s.GatewayURL = cfg_.GatewayURL;
  s.LastError = prev->LastError;
  s.ReconnectAttempt = prev->ReconnectAttempt;
  setState(std::move(s));
}

void Agent::markConnected() {
  ConnectionState s;
  s.Status = "connected";
  s.GatewayURL = cfg_.GatewayURL;
  s.ConnectedAt = base::Time::now();
  setState(std::move(s));
}

void Agent::markReconnecting(std::int64_t attempt, const base::Error* err) {
  ConnectionState s;
  s.Status = "reconnecting";
  s.GatewayURL = cfg_.GatewayURL;
  if (err != nullptr) s.LastError = err->text();
  s.ReconnectAttempt = attempt;
  setState(std::move(s));
}

void Agent::markStopped() {
  ConnectionState s;
  s.Status = "stopped";
  s.GatewayURL = cfg_.GatewayURL;
  setState(std::move(s));
}

void Agent::setConn(std::shared_ptr<GatewayConn> c) {
  std::lock_guard lock(connMu_);
  conn_ = std::move(c);
}

std::shared_ptr<GatewayConn> Agent::currentConn() {
  std::lock_guard lock(connMu_);
  return conn_;
}

void Agent::spawnHandler(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(handlersMu_);
    done.swap(finishedHandlers_);
    std::uint64_t n = ++nextHandler_;
    // The thread moves itself to the finished list when fn returns; it is
    // joined by a later spawn or by joinHandlers.
    handlers_.emplace(n, std::thread([this, n, fn = std::move(fn)] {
                        fn();
                        std::lock_guard l(handlersMu_);
                        auto it = handlers_.find(n);
                        finishedHandlers_.push_back(std::move(it->second));
                        handlers_.erase(it);
                        handlersCv_.notify_all();
                      }));
  }
  for (auto& t : done) t.join();
}

void Agent::joinHandlers() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(handlersMu_);
    handlersCv_.wait(lock, [this] { return handlers_.empty(); });
    done.swap(finishedHandlers_);
  }
  for (auto& t : done) t.join();
}

}  // namespace quillvex::agent
