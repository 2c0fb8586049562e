#include "localipc/subscriber.h"

#include "proto/envelope.h"

namespace quillvex::localipc {

LocalSubscriber::LocalSubscriber(std::string id, std::string sessionID, std::shared_ptr<Conn> conn,
                                 base::Logger& logger, WriterLoop& loop)
    : id_(std::move(id)),
      sid_(std::move(sessionID)),
      conn_(std::move(conn)),
      logger_(logger),
      loop_(&loop) {}

void LocalSubscriber::raiseDoneLocked() {
  done_.store(true);
  outbox_.clear();
  loop_ = nullptr;
  notFull_.notify_all();
}

LocalSubscriber::Offer LocalSubscriber::offer(session::Frame frame) {
  std::unique_lock lock(outboxMu_);
  // The loop's own thread would wait for itself: it drops at once instead.
  if (!done_.load() && outbox_.size() >= kOutboxCapacity && !loop_->onWriterThread()) {
    ++producersWaiting_;
    notFull_.wait_for(lock, kOfferTimeout,
                      [this] { return done_.load() || outbox_.size() < kOutboxCapacity; });
    --producersWaiting_;
  }
  if (done_.load()) return Offer::Stopped;
  if (outbox_.size() >= kOutboxCapacity) return Offer::TimedOut;
  outbox_.push_back(std::move(frame));
  // A busy writer finds the frame itself; a free role is taken for the loop.
  if (!writerBusy_) {
    writerBusy_ = true;
    loop_->wake();
  }
  return Offer::Queued;
}

bool LocalSubscriber::writeDirect(session::Frame& frame) {
  std::unique_lock writeLock(mu_, std::try_to_lock);
  if (!writeLock.owns_lock()) return false;
  {
    std::lock_guard lock(outboxMu_);
    if (done_.load() || writerBusy_) return false;
    writerBusy_ = true;  // the outbox is empty and nothing is on its way
  }
  auto taken = conn_->writeSome(*frame);
  std::lock_guard lock(outboxMu_);
  if (!taken) {
    // The role stays taken: nothing more is written, frames pile up in the
    // outbox, and the server meets the broken connection on its reading side.
    failed_ = true;
    return false;
  }
  if (*taken < frame->size()) {
    sending_ = std::move(frame);
    sent_ = *taken;
  } else if (outbox_.empty()) {
    writerBusy_ = false;
    return true;
  }
  // The rest of this frame, or frames queued meanwhile, are the loop's now.
  if (loop_ != nullptr) loop_->wake();
  return true;
}

base::Result<> LocalSubscriber::write(const session::Output& output) {
  if (done_.load()) return base::fail("subscriber closed");
  session::Frame frame = output.dataFrame();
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

void LocalSubscriber::notifyResize(std::uint16_t cols, std::uint16_t rows) {
  if (done_.load()) return;
  proto::SessionSnapshot snap;
  snap.id = sid_;
  snap.cols = cols;
  snap.rows = rows;
  auto frame =
      proto::makeEnvelope(proto::kTypeSessionUpdated, proto::SessionUpdated{.snapshot = snap})
          .bytes();
  if (!frame) return;
  if (offer(std::make_shared<const std::string>(std::move(*frame))) == Offer::TimedOut) {
    logger_.debug("slow subscriber: dropping resize notification", {{"sub", id_}});
  }
}

LocalSubscriber::Flush LocalSubscriber::flush() {
  std::lock_guard writeLock(mu_);
  std::size_t budget = kFlushBudget;
  for (;;) {
    if (!sending_) {
      bool wakeProducer;
      {
        std::lock_guard lock(outboxMu_);
        if (done_.load() || failed_) return Flush::Stopped;
        if (outbox_.empty()) {
          writerBusy_ = false;
          return Flush::Idle;
        }
        sending_ = std::move(outbox_.front());
        outbox_.pop_front();
        sent_ = 0;
        wakeProducer = producersWaiting_ > 0;
      }
      if (wakeProducer) notFull_.notify_one();
    }
    if (budget == 0) return Flush::Blocked;
    std::string_view rest(*sending_);
    rest.remove_prefix(sent_);
    auto taken = conn_->writeSome(rest.substr(0, budget));
    if (!taken) {
      std::lock_guard lock(outboxMu_);
      failed_ = true;
      return Flush::Stopped;
    }
    sent_ += *taken;
    budget -= *taken;
    // Part of the frame is left: the connection is full, or the budget spent.
    if (sent_ < sending_->size()) return Flush::Blocked;
    sending_.reset();
    sent_ = 0;
  }
}

std::string LocalSubscriber::unsentOutput() const {
  std::lock_guard writeLock(mu_);
  std::string out;
  if (sending_) out = sending_->substr(sent_);
  std::lock_guard lock(outboxMu_);
  if (done_.load() || failed_) return {};
  for (const auto& queued : outbox_) out += *queued;
  return out;
}

void LocalSubscriber::preload(std::string bytes) {
  if (bytes.empty()) return;
  auto frame = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard writeLock(mu_);
  std::lock_guard lock(outboxMu_);
  outbox_.push_front(std::move(frame));
  writerBusy_ = true;
}

void LocalSubscriber::close(std::string_view reason, int exitCode) {
  std::call_once(closeOnce_, [&] {
    if (reason != session::kReasonClosed) {
      stopNow();
      return;
    }
    std::string frame;
    if (auto bytes =
            proto::makeEnvelope(proto::kTypeSessionClosed,
                                proto::SessionClosed{.sessionID = sid_, .exitCode = exitCode})
                .bytes()) {
      frame = std::move(*bytes);
    }
    // Written directly: once the stop signal is up (under both locks)
    // nobody else writes to the connection, so everything goes out without a
    // lock. The rest of a frame already on its way goes first (or the stream
    // would break in the middle of an object), then the frames still queued,
    // the session's last output, then the end.
    std::string out;
    bool write = false;
    auto timeout = kClosedFrameTimeout;
    {
      std::lock_guard writeLock(mu_);
      if (sent_ > 0) out = sending_->substr(sent_);
      sending_.reset();
      sent_ = 0;
      std::lock_guard lock(outboxMu_);
      write = !failed_;
      if (write) {
        for (const auto& queued : outbox_) out += *queued;
      }
      // The loop's own thread does not wait for the viewer.
      if (loop_ != nullptr && loop_->onWriterThread()) timeout = std::chrono::milliseconds(0);
      raiseDoneLocked();
    }
    if (write) {
      out += frame;
      if (timeout.count() > 0) {
        (void)conn_->writeAllFor(out, timeout);
      } else {
        (void)conn_->writeSome(out);
      }
    }
    conn_->close();
  });
}

void LocalSubscriber::stopNow() {
  {
    std::lock_guard writeLock(mu_);
    sending_.reset();
    sent_ = 0;
    std::lock_guard lock(outboxMu_);
    raiseDoneLocked();
  }
  conn_->close();
}

void LocalSubscriber::stop() {
  std::call_once(closeOnce_, [this] { stopNow(); });
}

}  // namespace quillvex::localipc
