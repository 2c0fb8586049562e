// The gateway's one subscriber of a session (id "gateway"): it stands for
// every remote viewer of the session and turns each chunk of output into a
// "session.data" message on the agent's connection.
//
// Until the handler that attached it calls Release() (after its
// "session.ready" or "session.resumed"), live output is held back in order,
// so the gateway never sees a session's output before it has been told the
// session is there. The one exception is the scrollback replay: the first
// Write made on the attaching thread goes out at once, ahead of everything
// (the session manager writes the replay before any live chunk). Close()
// releases too, so nothing held is lost and no writer waits for good.
//
// Locks: mu_ guards the hold; no message is sent under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "session/subscriber.h"

namespace quillvex::agent {

class GatewaySubscriber final : public session::Subscriber {
 public:
  // Output held beyond this makes the session's read thread wait for
  // Release(); the attaching thread never waits.
  static constexpr std::size_t kMaxHeldBytes = 1 << 20;

  // Made on the thread that will attach it. `agent` must outlive the
  // attachment (the agent owns the session manager that holds the subscriber).
  GatewaySubscriber(Agent& agent, std::string sessionID)
      : agent_(agent), sessionID_(std::move(sessionID)), attacher_(std::this_thread::get_id()) {}

  void Close(std::string_view, int) override { Release(); }
  const std::string& ID() const override { return id_; }
  void NotifyResize(std::uint16_t, std::uint16_t) override {}
  // Sends the bytes as one "session.data" message ("not connected" while the
  // link is down, else the write's result), or holds them until Release().
  base::Result<> Write(std::span<const std::uint8_t> bytes) override;

  // Sends what was held, in order, then lets output through directly. Safe to
  // repeat and to call from any thread.
  void Release();

 private:
  base::Result<> send(std::span<const std::uint8_t> bytes);

  Agent& agent_;
  const std::string sessionID_;
  const std::string id_{kGatewaySubscriberID};
  const std::thread::id attacher_;

  std::mutex mu_;
  std::condition_variable roomOrReleased_;
  bool released_ = false;                       // guarded by mu_
  bool firstWrite_ = true;                      // guarded by mu_
  std::deque<std::vector<std::uint8_t>> held_;  // guarded by mu_
  std::size_t heldBytes_ = 0;                   // guarded by mu_
};

}  // namespace quillvex::agent
