// Agent assembly, the connection state, the snapshots, the senders and the
// orderly end.
#include "agent/agent.h"

#include <utility>

#include "agent/gateway_viewer.h"

namespace quillvex::agent {

Agent::Agent(config::Config cfg, base::Logger& logger, Timing timing, std::string version)
    : logger_(logger),
      timing_(timing),
      version_(std::move(version)),
      cfg_(std::move(cfg)),
      cycleTimer_(ioc_) {
  ConnectionState first;
  first.status = "connecting";
  first.gatewayURL = cfg_.gatewayURL;
  state_.store(std::make_shared<const ConnectionState>(std::move(first)));

  // The hooks queue their message on the link; with no link the message is
  // dropped (nothing is kept while the link is down: the next hello lists
  // the sessions).
  session::Manager::Hooks hooks;
  hooks.onCreated = [this](const session::SessionInfo& info) {
    (void)sendEnvelope(proto::kTypeSessionCreated, proto::SessionCreated{toSnapshot(info)});
  };
  hooks.onUpdated = [this](const session::SessionInfo& info) {
    (void)sendEnvelope(proto::kTypeSessionUpdated, proto::SessionUpdated{toSnapshot(info)});
  };
  hooks.onClosed = [this](const std::string& id, int exitCode) { sessionClosed(id, exitCode); };
  // The scrollbacks lie in an arena, so that an upgrade hands them over
  // without a copy; without one they lie in private memory, and an upgrade
  // copies them.
  auto arena = session::ScrollbackArena::create(kScrollbackSize);
  if (!arena) {
    logger_.warn("scrollback arena unavailable", {{"error", arena.error()}});
  }
  sessions_ = std::make_unique<session::Manager>(ioc_, logger_, kScrollbackSize, kGracePeriod,
                                                 std::move(hooks), arena ? *arena : nullptr);
  ipcServer_ = std::make_unique<ControlServer>(ioc_, *sessions_, logger_,
                                               [this] { return statusSnapshot(); });
}

Agent::~Agent() {
  // Everything that holds a handle of the loop goes before the loop; the
  // ends of operations cancelled meanwhile run first, on this thread (the
  // loop runs no more).
  stopCycle();
  ioc_.restart();
  ioc_.poll();
  ipcServer_.reset();
  sessions_.reset();
  gatewayViewers_.clear();
}

base::Result<> Agent::run(std::stop_token stop) {
  if (auto r = start(); !r) return r;
  serve();
  // The stop is carried onto the loop; until then the loop has work (the
  // guard), so that run() returns only after the orderly end.
  auto guard = boost::asio::make_work_guard(ioc_);
  std::stop_callback onStop(stop, [this, &guard] {
    boost::asio::post(ioc_, [this, &guard] {
      this->stop();
      guard.reset();
    });
  });
  runLoop();
  return {};
}

void Agent::runLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::bad_alloc&) {
      logger_.error("out of memory", {{"error", "a step of the loop was dropped"}});
    }
  }
}

void Agent::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopCycle();
  markStopped();
  sessions_->shutdown();
  ipcServer_->close();
  // What is left on the loop is only the ends of cancelled operations, and
  // perhaps a name lookup that cannot be cancelled (getaddrinfo on asio's
  // own thread, which may wait for DNS for many seconds): the loop stops
  // now rather than wait for them.
  ioc_.stop();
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
  s.sessions = static_cast<std::int64_t>(sessions_->size());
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
  if (!link_) return base::fail("not connected");
  link_->send(std::move(text));
  return {};
}

// A session has ended: the gateway hears "session.closed" after whatever of
// its output the link has not sent yet.
void Agent::sessionClosed(const std::string& id, int exitCode) {
  auto env =
      proto::makeEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{id, exitCode}).bytes();
  auto it = gatewayViewers_.find(id);
  if (it == gatewayViewers_.end()) {
    if (env && link_) link_->send(std::move(*env));
    return;
  }
  auto viewer = std::move(it->second);
  gatewayViewers_.erase(it);
  if (env && link_) viewer->finish(std::move(*env));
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

}  // namespace quillvex::agent
