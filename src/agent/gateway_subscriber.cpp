#include "agent/gateway_subscriber.h"

namespace quillvex::agent {

base::Result<> GatewaySubscriber::send(const session::Frame& frame) {
  return conn_->send(frame, kRoomWait);
}

base::Result<> GatewaySubscriber::write(const session::Output& output) {
  const session::Delivery delivery = output.delivery();
  std::unique_lock lock(mu_);
  // The attaching thread itself never waits: it is the one that releases.
  if (delivery == session::Delivery::Live && !roomOrReleased_.wait_for(lock, kHoldWait, [this] {
        return released_ || heldBytes_ < kMaxHeldBytes;
      })) {
    // The link is stuck: end it. Nothing held can go out on it any more, so
    // the hold is emptied and later output fails at once on the ended link.
    held_.clear();
    heldBytes_ = 0;
    released_ = true;
    lock.unlock();
    roomOrReleased_.notify_all();
    base::Error why("held output not released in time");
    conn_->abort(why);
    return base::fail(why);
  }
  if (released_ || delivery == session::Delivery::Replay) {
    // Once released, the hold is empty for good: release() sets the flag
    // only after it has sent the last held frame.
    lock.unlock();
    return send(output.dataFrame());
  }
  held_.push_back(output.dataFrame());
  heldBytes_ += output.bytes().size();
  return {};
}

void GatewaySubscriber::release() {
  std::unique_lock lock(mu_);
  while (!held_.empty()) {
    // Frames held meanwhile are picked up by the next round; until the hold
    // is empty, new output keeps queueing behind them.
    std::deque<session::Frame> batch;
    batch.swap(held_);
    heldBytes_ = 0;
    lock.unlock();
    roomOrReleased_.notify_all();
    for (const auto& frame : batch) (void)send(frame);
    lock.lock();
  }
  released_ = true;
  lock.unlock();
  roomOrReleased_.notify_all();
}

}  // namespace quillvex::agent
