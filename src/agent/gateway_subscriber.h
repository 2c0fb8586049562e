// The gateway's one subscriber of a session (id "gateway"): it stands for
// every remote viewer of the session and turns each chunk of output into a
// "session.data" message on the agent's connection.
#pragma once

#include <span>
#include <string>

#include "agent/agent.h"
#include "session/subscriber.h"

namespace quillvex::agent {

class GatewaySubscriber final : public session::Subscriber {
 public:
  // `agent` must outlive the attachment (the agent owns the session manager
  // that holds the subscriber).
  GatewaySubscriber(Agent& agent, std::string sessionID)
      : agent_(agent), sessionID_(std::move(sessionID)) {}

  void Close(std::string_view, int) override {}
  const std::string& ID() const override { return id_; }
  void NotifyResize(std::uint16_t, std::uint16_t) override {}
  // Sends the bytes as one "session.data" message; "not connected" while the
  // link is down, else the write's result.
  base::Result<> Write(std::span<const std::uint8_t> bytes) override;

 private:
  Agent& agent_;
  const std::string sessionID_;
  const std::string id_{kGatewaySubscriberID};
};

}  // namespace quillvex::agent
