// What the agent does with each message from the gateway, on the loop, in
// the order they come. No handler waits: messages are queued on the link.
#include "agent/agent.h"
#include "agent/gateway_viewer.h"
#include "base/short_id.h"

namespace quillvex::agent {

void Agent::handleMessage(std::string_view text) {
  auto parsed = proto::parseEnvelope(text);
  if (!parsed) return;  // not an envelope: dropped without a word
  const proto::Envelope& env = *parsed;
  const std::string& type = env.type;
  const std::string gateway(kGatewaySubscriberID);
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
    if (env.parsePayload(r)) sessions_->setViewerSize(r.sessionID, gateway, r.cols, r.rows);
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
    handleClientConnected(c.sessionID, c.cols, c.rows, c.shell);
  } else if (type == proto::kTypeClientDisconnected) {
    proto::ClientDisconnected d;
    auto r = env.parsePayload(d);
    if (r && d.sessionID.empty()) r = base::fail("empty session id");
    if (!r) {
      logger_.warn("invalid client.disconnected", {{"error", r.error()}});
      return;
    }
    gatewayViewers_.erase(d.sessionID);
    sessions_->removeViewer(d.sessionID, gateway);
  }
  // Any other type ("pong" included) is ignored.
}

void Agent::handleClientConnected(const std::string& sessionID, std::uint16_t cols,
                                  std::uint16_t rows, const std::string& shell) {
  if (!link_) return;
  const std::string gateway(kGatewaySubscriberID);
  std::string shortID(base::shortID(sessionID));

  if (auto s = sessions_->getSession(sessionID)) {
    // Resume: the whole scrollback as one frame (with the terminal's queries
    // left out: the remote terminal must answer no question asked before
    // it came), then (for a first gateway viewer) "session.updated", then
    // "session.resumed", then live output.
    sessions_->setViewerSize(sessionID, gateway, cols, rows);
    session::Cursor cursor{.pos = s->scrollback().begin()};
    session::Replay replay{.end = s->scrollback().end()};
    if (auto frame = s->takeReplay(cursor, s->scrollback().capacity(), replay, gateway)) {
      link_->send(frame);
    }
    auto viewer = std::make_shared<GatewayViewer>(s, link_, cursor.pos, std::move(replay));
    if (auto r = s->addViewer(viewer); !r) {
      logger_.warn("resume failed", {{"session_id", shortID}, {"error", r.error()}});
      (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
      return;
    }
    gatewayViewers_[sessionID] = viewer;
    (void)sendEnvelope(proto::kTypeSessionResumed, proto::SessionResumed{sessionID});
    viewer->release();
    return;
  }

  auto started = sessions_->startSession(sessionID, shell, cols, rows);
  if (!started) {
    logger_.warn("start session failed", {{"session_id", shortID}, {"error", started.error()}});
    (void)sendEnvelope(proto::kTypeSessionClosed, proto::SessionClosed{sessionID, -1});
    return;
  }
  auto s = *started;
  sessions_->setViewerSize(sessionID, gateway, cols, rows);
  auto viewer = std::make_shared<GatewayViewer>(s, link_, s->scrollback().end());
  if (auto r = s->addViewer(viewer); !r) {
    // The session has already ended; its "session.closed" went out by the hook.
    logger_.warn("subscribe failed", {{"session_id", shortID}, {"error", r.error()}});
    return;
  }
  gatewayViewers_[sessionID] = viewer;
  (void)sendEnvelope(proto::kTypeSessionReady, proto::SessionReady{sessionID});
  viewer->release();
}

}  // namespace quillvex::agent
