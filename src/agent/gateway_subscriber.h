// The gateway's one subscriber of a session (id "gateway"): it stands for
// every remote viewer of the session and turns each chunk of output into a
// "session.data" message on the gateway connection it was made for (never on
// a later one: a new link starts from a fresh resume).
//
// Until the handler that attached it calls release() (after its
// "session.ready" or "session.resumed"), live output is held back in order,
// so the gateway never sees a session's output before it has been told the
// session is there. The one exception is the scrollback replay, which goes
// out at once, ahead of everything (the session writes it before any other
// output). close() releases too, so nothing held is lost and no writer waits
// for good.
//
// A stalled gateway must not slow the session (and its local viewers) for
// long, while a slow one that still reads should throttle it rather than
// lose the link: a chunk that finds the connection's send queue full waits
// up to kRoomWait for room; with still no room the link ends ("send queue
// full") and the remote viewers resynchronise through the resume that follows
// the reconnect. Output is never dropped while the link stays up.
//
// Locks: mu_ guards the hold and is a leaf; no message is sent under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "agent/gateway_conn.h"
#include "session/subscriber.h"

namespace quillvex::agent {

class GatewaySubscriber final : public session::Subscriber {
 public:
  // Output held beyond this makes the session's thread wait for release();
  // the attaching thread (replay and catch-up) never waits: it is the one
  // that releases.
  static constexpr std::size_t kMaxHeldBytes = 1 << 20;
  // How long the read thread waits for release() with the hold full. The
  // handler releases as soon as its own messages are queued (at most one
  // kRoomWait for the replay), so reaching this means the link is stuck:
  // it ends, as for a full send queue.
  static constexpr std::chrono::seconds kHoldWait{5};
  // How long one chunk waits for room in the connection's full send queue.
  static constexpr std::chrono::seconds kRoomWait{1};

  // For the connection `conn`.
  explicit GatewaySubscriber(std::shared_ptr<GatewayConn> conn) : conn_(std::move(conn)) {}

  void close(std::string_view, int) override { release(); }
  const std::string& id() const override { return id_; }
  void notifyResize(std::uint16_t, std::uint16_t) override {}
  // Queues the output's "session.data" frame as one message (the
  // connection's error once it has ended: "not connected", or the fault that
  // ended it), or holds it until release().
  base::Result<> write(const session::Output& output) override;

  // Sends what was held, in order, then lets output through directly. Safe to
  // repeat and to call from any thread.
  void release();

 private:
  base::Result<> send(const session::Frame& frame);

  const std::shared_ptr<GatewayConn> conn_;
  const std::string id_{kGatewaySubscriberID};

  std::mutex mu_;
  std::condition_variable roomOrReleased_;
  bool released_ = false;            // guarded by mu_
  std::deque<session::Frame> held_;  // guarded by mu_
  std::size_t heldBytes_ = 0;        // guarded by mu_: output bytes held
};

}  // namespace quillvex::agent
