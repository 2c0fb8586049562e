#include "agent/gateway_subscriber.h"

#include "proto/envelope.h"

namespace quillvex::agent {

// The frame is built in one allocation and handed to the send queue as it is.
base::Result<> GatewaySubscriber::send(std::span<const std::uint8_t> bytes) {
  return conn_->send(proto::sessionDataFrame(sessionID_, bytes), kRoomWait);
}

base::Result<> GatewaySubscriber::Write(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mu_);
  const bool onAttacher = std::this_thread::get_id() == attacher_;
  const bool replay = firstWrite_ && onAttacher;
  firstWrite_ = false;
  // The attaching thread itself never waits: it is the one that releases.
  if (!onAttacher && !roomOrReleased_.wait_for(lock, kHoldWait, [this] {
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
  if (released_ || replay) {
    // Once released, the hold is empty for good: Release() sets the flag
    // only after it has sent the last held chunk.
    lock.unlock();
    return send(bytes);
  }
  held_.emplace_back(bytes.begin(), bytes.end());
  heldBytes_ += bytes.size();
  return {};
}

void GatewaySubscriber::Release() {
  std::unique_lock lock(mu_);
  while (!held_.empty()) {
    // Chunks held meanwhile are picked up by the next round; until the hold
    // is empty, new output keeps queueing behind them.
    std::deque<std::vector<std::uint8_t>> batch;
    batch.swap(held_);
    heldBytes_ = 0;
    lock.unlock();
    roomOrReleased_.notify_all();
    for (const auto& chunk : batch) (void)send(chunk);
    lock.lock();
  }
  released_ = true;
  lock.unlock();
  roomOrReleased_.notify_all();
}

}  // namespace quillvex::agent
