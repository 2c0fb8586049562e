#include "localipc/subscriber.h"

#include "proto/envelope.h"

namespace quillvex::localipc {

LocalSubscriber::LocalSubscriber(std::string id, std::string sessionID, std::shared_ptr<Conn> conn,
                                 base::Logger& logger)
    : id_(std::move(id)), sid_(std::move(sessionID)), conn_(std::move(conn)), logger_(logger) {}

void LocalSubscriber::raiseDone() {
  {
    std::lock_guard lock(outboxMu_);
    done_.store(true);
    outbox_.clear();
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

LocalSubscriber::Offer LocalSubscriber::offer(std::string frame) {
  std::unique_lock lock(outboxMu_);
  if (!done_.load() && outbox_.size() >= kOutboxCapacity) {
    ++producersWaiting_;
    notFull_.wait_for(lock, kOfferTimeout,
                      [this] { return done_.load() || outbox_.size() < kOutboxCapacity; });
    --producersWaiting_;
  }
  if (done_.load()) return Offer::Stopped;
  if (outbox_.size() >= kOutboxCapacity) return Offer::TimedOut;
  outbox_.push_back(std::move(frame));
  // Wake the writer only when it sleeps; a busy writer finds the frame itself.
  const bool wake = pumpWaiting_;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return Offer::Queued;
}

bool LocalSubscriber::writeDirect(std::string& frame) {
  std::unique_lock writeLock(mu_, std::try_to_lock);
  if (!writeLock.owns_lock()) return false;
  std::unique_lock lock(outboxMu_);
  // Only a writer asleep on an empty outbox holds no frame that must go first.
  if (done_.load() || !outbox_.empty() || !pumpWaiting_) return false;
  auto taken = conn_->writeSome(frame);
  if (!taken) return false;  // the writer thread meets the same error
  if (*taken == frame.size()) return true;
  // The rest goes first; the outbox lock was held throughout, so nothing can
  // have been queued, let alone taken, ahead of it.
  frame.erase(0, *taken);
  outbox_.push_front(std::move(frame));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

base::Result<> LocalSubscriber::Write(std::span<const std::uint8_t> bytes) {
  if (done_.load()) return base::fail("subscriber closed");
  std::string frame;
  proto::appendSessionDataFrame(frame, sid_, bytes);
  if (writeDirect(frame)) return {};
  switch (offer(std::move(frame))) {
    case Offer::Queued:
      return {};
    case Offer::Stopped:
      return base::fail("subscriber closed");
    case Offer::TimedOut:
      break;
  }
  return base::fail("slow subscriber: dropping frame");
}

void LocalSubscriber::NotifyResize(std::uint16_t cols, std::uint16_t rows) {
  if (done_.load()) return;
  proto::SessionSnapshot snap;
  snap.ID = sid_;
  snap.Cols = cols;
  snap.Rows = rows;
  auto env =
      proto::NewEnvelope(proto::kTypeSessionUpdated, proto::SessionUpdated{.Snapshot = snap});
  if (!env) return;
  auto frame = env->Bytes();
  if (!frame) return;
  if (offer(std::move(*frame)) == Offer::TimedOut) {
    logger_.debug("slow subscriber: dropping resize notification", {{"sub", id_}});
  }
}

void LocalSubscriber::Close(std::string_view reason, int exitCode) {
  std::call_once(closeOnce_, [&] {
    if (reason != session::kReasonClosed) {
      raiseDone();
      conn_->close();
      return;
    }
    std::string frame;
    if (auto env =
            proto::NewEnvelope(proto::kTypeSessionClosed,
                               proto::SessionClosed{.SessionID = sid_, .ExitCode = exitCode})) {
      if (auto bytes = env->Bytes()) frame = std::move(*bytes);
    }
    // Written directly, ahead of whatever is queued. The stop signal is
    // raised under mu_ so that the writer thread, which checks it under mu_,
    // writes nothing after this frame. A write in progress, or a viewer that
    // does not read, holds this up for at most kClosedFrameTimeout.
    auto deadline = std::chrono::steady_clock::now() + kClosedFrameTimeout;
    std::unique_lock lock(mu_, deadline);
    raiseDone();
    if (lock.owns_lock() && !frame.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) (void)conn_->writeAllFor(frame, left);
    }
    if (lock.owns_lock()) lock.unlock();
    conn_->close();
  });
}

void LocalSubscriber::stop() {
  std::call_once(closeOnce_, [this] {
    raiseDone();
    conn_->close();
  });
}

void LocalSubscriber::pump() {
  for (;;) {
    std::string frame;
    bool producerWaits;
    {
      std::unique_lock lock(outboxMu_);
      if (!done_.load() && outbox_.empty()) {
        pumpWaiting_ = true;
        notEmpty_.wait(lock, [this] { return done_.load() || !outbox_.empty(); });
        pumpWaiting_ = false;
      }
      if (done_.load()) return;
      frame = std::move(outbox_.front());
      outbox_.pop_front();
      producerWaits = producersWaiting_ > 0;
    }
    if (producerWaits) notFull_.notify_one();
    std::lock_guard lock(mu_);
    if (done_.load()) return;
    if (!conn_->writeAll(frame)) return;
  }
}

}  // namespace quillvex::localipc
