#include "session/input_queue.h"

#include "base/io.h"

namespace quillvex::session {

namespace {
// Queued input keeps at most this much capacity once it has drained, so that
// one burst does not cost an idle session memory for good.
constexpr std::size_t kInputKeepCapacity = 64 * 1024;
}  // namespace

std::span<const std::uint8_t> InputQueue::writeSomeLocked(std::span<const std::uint8_t> bytes) {
  auto taken = base::writeSome(terminal_, bytes);
  if (!taken) return {};
  return bytes.subspan(*taken);
}

InputQueue::Offer InputQueue::offer(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return Offer::Taken;
  const std::size_t queued = queue_.size() - written_;
  if (queued == 0 && bytes.size() <= kInputQueueLimit) {
    bytes = writeSomeLocked(bytes);
    if (bytes.empty()) return Offer::Taken;
  }
  if (queued + bytes.size() > kInputQueueLimit) {
    const bool first = !dropping_;
    dropping_ = true;
    return first ? Offer::Overflow : Offer::Taken;
  }
  if (written_ > 0 && queue_.size() + bytes.size() > queue_.capacity()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(written_));
    written_ = 0;
  }
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  pending_.store(true);
  return queued == 0 ? Offer::WakeWriter : Offer::Taken;
}

void InputQueue::flush() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto rest = writeSomeLocked(std::span<const std::uint8_t>(queue_).subspan(written_));
  written_ = queue_.size() - rest.size();
  if (!rest.empty()) return;
  queue_.clear();
  written_ = 0;
  dropping_ = false;
  pending_.store(false);
  if (queue_.capacity() > kInputKeepCapacity) std::vector<std::uint8_t>().swap(queue_);
}

std::vector<std::uint8_t> InputQueue::queued() const {
  std::lock_guard lock(mu_);
  return {queue_.begin() + static_cast<std::ptrdiff_t>(written_), queue_.end()};
}

void InputQueue::preload(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > kInputQueueLimit) bytes.resize(kInputQueueLimit);
  std::lock_guard lock(mu_);
  queue_ = std::move(bytes);
  written_ = 0;
  pending_.store(true);
}

void InputQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<std::uint8_t>().swap(queue_);
  written_ = 0;
  pending_.store(false);
}

}  // namespace quillvex::session
