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
  const std::string& type = env.Type;
  if (type == proto::kTypePing) {
    (void)sendEnvelope(proto::kTypePong);
  } else if (type == proto::kTypeSessionData) {
    proto::SessionData d;
    if (env.ParsePayload(d)) sessions_->Write(d.SessionID, d.Data);
  } else if (type == proto::kTypeSessionClose) {
    proto::SessionClose c;
    if (env.ParsePayload(c)) sessions_->Close(c.SessionID);
  } else if (type == proto::kTypeSessionResize) {
    proto::SessionResize r;
    if (env.ParsePayload(r)) {
      sessions_->SetSubscriberSize(r.SessionID, std::string(kGatewaySubscriberID), r.Cols, r.Rows);
    }
  } else if (type == proto::kTypeClientConnected) {
    proto::ClientConnected c;
    auto r = env.ParsePayload(c);
    // Data null decodes to the zero record: a session without an id, which
    // no later message could name.
    if (r && c.SessionID.empty()) r = base::fail("empty session id");
    if (!r) {
      logger_.warn("invalid client.connected", {{"error", r.error()}});
      return;
    }
    // Inline: starting a shell takes a few milliseconds, and the sends do
    // not wait, so a burst of arrivals costs no thread and one session's
    // messages are handled in the order they came.
    handleClientConnected(c.SessionID, c.Cols, c.Rows, c.Shell);
  } else if (type == proto::kTypeClientDisconnected) {
    proto::ClientDisconnected d;
    auto r = env.ParsePayload(d);
    if (r && d.SessionID.empty()) r = base::fail("empty session id");
    if (!r) {
      logger_.warn("invalid client.disconnected", {{"error", r.error()}});
      return;
    }
    sessions_->RemoveSubscriber(d.SessionID, std::string(kGatewaySubscriberID));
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

  if (sessions_->GetSession(sessionID)) {
    // Resume: the scrollback is replayed, then live output follows.
    sessions_->SetSubscriberSize(sessionID, gateway, cols, rows);
    if (auto r = sessions_->AddSubscriber(sessionID, sub, true); !r) {
      logger_.warn("resume failed", {{"session_id", shortID}, {"error", r.error()}});
      (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
      return;
    }
    (void)sendEnvelope(proto::kTypeSessionResumed, proto::SessionResumed{sessionID});
    sub->Release();
    return;
  }

  if (auto s = sessions_->StartSession(sessionID, shell, cols, rows); !s) {
    logger_.warn("start session failed", {{"session_id", shortID}, {"error", s.error()}});
    (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
    return;
  }
  sessions_->SetSubscriberSize(sessionID, gateway, cols, rows);
  if (auto r = sessions_->AddSubscriber(sessionID, sub, false); !r) {
    // The session has already ended; its "session.closed" went out by the hook.
    logger_.warn("subscribe failed", {{"session_id", shortID}, {"error", r.error()}});
    return;
  }
  (void)sendEnvelope(proto::kTypeSessionReady, proto::SessionReady{sessionID});
  sub->Release();
}

}  // namespace quillvex::agent
