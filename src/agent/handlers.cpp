// What the agent does with each message from the gateway. Every handler runs
// on the connection thread, before the next message is read. Messages are
// queued (GatewayConn::send), so no handler waits on the network, beyond the
// bounded wait for room a resume's scrollback replay may make
// (GatewaySubscriber::kRoomWait).
#include "agent/agent.h"
#include "agent/gateway_subscriber.h"
#include "base/short_id.h"

namespace quillvex::agent {

void Agent::handleMessage(const proto::Envelope& env) {
  const std::string& type = env.type;
  if (type == proto::kTypePing) {
    (void)sendEnvelope(proto::kTypePong);
  } else if (type == proto::kTypeSessionData) {
    proto::SessionData d;
    if (env.parsePayload(d)) sessions_->write(d.sessionID, d.data);
  } else if (type == proto::kTypeSessionClose) {
    proto::SessionClose c;
    if (env.parsePayload(c)) sessions_->close(c.sessionID);
  } else if (type == proto::kTypeSessionResize) {
    proto::SessionResize r;
    if (env.parsePayload(r)) {
      sessions_->setSubscriberSize(r.sessionID, std::string(kGatewaySubscriberID), r.cols, r.rows);
    }
  } else if (type == proto::kTypeClientConnected) {
    proto::ClientConnected c;
    auto r = env.parsePayload(c);
    // Data null decodes to the zero record: a session without an id, which
    // no later message could name.
    if (r && c.sessionID.empty()) r = base::fail("empty session id");
    if (!r) {
      logger_.warn("invalid client.connected", {{"error", r.error()}});
      return;
    }
    // Inline: starting a shell takes a few milliseconds, and the sends do
    // not wait, so a burst of arrivals costs no thread and one session's
    // messages are handled in the order they came.
    handleClientConnected(c.sessionID, c.cols, c.rows, c.shell);
  } else if (type == proto::kTypeClientDisconnected) {
    proto::ClientDisconnected d;
    auto r = env.parsePayload(d);
    if (r && d.sessionID.empty()) r = base::fail("empty session id");
    if (!r) {
      logger_.warn("invalid client.disconnected", {{"error", r.error()}});
      return;
    }
    sessions_->removeSubscriber(d.sessionID, std::string(kGatewaySubscriberID));
  }
  // Any other type ("pong" included) is ignored.
}

void Agent::handleClientConnected(const std::string& sessionID, std::uint16_t cols,
                                  std::uint16_t rows, const std::string& shell) {
  // Holds the session's live output until "session.ready" or
  // "session.resumed" has gone out (see GatewaySubscriber). It sends on the
  // connection this message came on, and on no later one.
  auto conn = currentConn();
  if (!conn) return;  // (only the connection thread clears it, after serving)
  auto sub = std::make_shared<GatewaySubscriber>(std::move(conn));
  const std::string gateway(kGatewaySubscriberID);
  std::string shortID(base::shortID(sessionID));

  if (sessions_->getSession(sessionID)) {
    // Resume: the scrollback is replayed, then live output follows.
    sessions_->setSubscriberSize(sessionID, gateway, cols, rows);
    if (auto r = sessions_->addSubscriber(sessionID, sub, true); !r) {
      logger_.warn("resume failed", {{"session_id", shortID}, {"error", r.error()}});
      (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
      return;
    }
    (void)sendEnvelope(proto::kTypeSessionResumed, proto::SessionResumed{sessionID});
    sub->release();
    return;
  }

  if (auto s = sessions_->startSession(sessionID, shell, cols, rows); !s) {
    logger_.warn("start session failed", {{"session_id", shortID}, {"error", s.error()}});
    (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
    return;
  }
  sessions_->setSubscriberSize(sessionID, gateway, cols, rows);
  if (auto r = sessions_->addSubscriber(sessionID, sub, false); !r) {
    // The session has already ended; its "session.closed" went out by the hook.
    logger_.warn("subscribe failed", {{"session_id", shortID}, {"error", r.error()}});
    return;
  }
  (void)sendEnvelope(proto::kTypeSessionReady, proto::SessionReady{sessionID});
  sub->release();
}

}  // namespace quillvex::agent
