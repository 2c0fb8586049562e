// Agent assembly, the connection state, the snapshots, the senders and the
// gateway's subscriber.
#include "agent/agent.h"

#include <utility>

namespace quillvex::agent {

Agent::Agent(config::Config cfg, base::Logger& logger, Timing timing, std::string version)
    : logger_(logger), timing_(timing), version_(std::move(version)), cfg_(std::move(cfg)) {
  ConnectionState first;
  first.status = "connecting";
  first.gatewayURL = cfg_.gatewayURL;
  state_.store(std::make_shared<const ConnectionState>(std::move(first)));

  // The hooks queue their message on the connection and never wait on the
  // network; with no connection the message is dropped (nothing is kept
  // while the link is down: the next hello lists the sessions).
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
      std::make_unique<localipc::Server>(*sessions_, logger_, [this] { return statusSnapshot(); });
}

Agent::~Agent() {
  ipcServer_.reset();
  sessions_.reset();
}

std::shared_ptr<const ConnectionState> Agent::state() const {
  return state_.load();
}

localipc::AgentStatus Agent::statusSnapshot() const {
  auto st = state();
  localipc::AgentStatus s;
  s.status = st->status;
  s.gatewayURL = st->gatewayURL;
  s.hostID = cfg_.hostID;
  s.deviceName = cfg_.deviceName;
  s.connectedAt = st->connectedAt;
  s.lastError = st->lastError;
  s.reconnectAttempt = st->reconnectAttempt;
  s.sessions = static_cast<std::int64_t>(sessions_->listSessions().size());
  s.version = version_;
  return s;
}

proto::SessionSnapshot Agent::toSnapshot(const session::SessionInfo& info) {
  return proto::SessionSnapshot{info.id,   info.shell,     info.cols,
                                info.rows, info.createdAt, info.subscribers};
}

std::vector<proto::SessionSnapshot> Agent::sessionSnapshots() const {
  std::vector<proto::SessionSnapshot> out;
  for (const auto& info : sessions_->listSessions()) out.push_back(toSnapshot(info));
  return out;
}

base::Result<> Agent::sendText(std::string text) {
  // The connection is taken under connMu_ and the message queued outside it:
  // a sender never holds the lock while the queue is busy.
  auto conn = currentConn();
  if (!conn) return base::fail("not connected");
  return conn->send(std::move(text));
}

base::Result<> Agent::sendEnvelopeTo(GatewayConn& conn, const proto::Envelope& env) {
  auto text = env.bytes();
  if (!text) return base::fail(text.error());
  return conn.send(std::move(*text));
}

void Agent::setState(ConnectionState s) {
  state_.store(std::make_shared<const ConnectionState>(std::move(s)));
}

void Agent::markConnecting() {
  auto prev = state();
  ConnectionState s;
  s.status = "connecting";
  s.gatewayURL = cfg_.gatewayURL;
  s.lastError = prev->lastError;
  s.reconnectAttempt = prev->reconnectAttempt;
  setState(std::move(s));
}

void Agent::markConnected() {
  ConnectionState s;
  s.status = "connected";
  s.gatewayURL = cfg_.gatewayURL;
  s.connectedAt = base::Time::now();
  setState(std::move(s));
}

void Agent::markReconnecting(std::int64_t attempt, const base::Error* err) {
  ConnectionState s;
  s.status = "reconnecting";
  s.gatewayURL = cfg_.gatewayURL;
  if (err != nullptr) s.lastError = err->text();
  s.reconnectAttempt = attempt;
  setState(std::move(s));
}

void Agent::markStopped() {
  ConnectionState s;
  s.status = "stopped";
  s.gatewayURL = cfg_.gatewayURL;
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

}  // namespace quillvex::agent
