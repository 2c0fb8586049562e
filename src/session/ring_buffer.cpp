#include "session/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace quillvex::session {

RingBuffer::RingBuffer(std::size_t capacity)
    : n_(std::max<std::size_t>(capacity, 1)),
      buf_(std::make_unique_for_overwrite<std::uint8_t[]>(n_)) {}

void RingBuffer::write(std::span<const std::uint8_t> data) {
  std::lock_guard lk(mu_);
  // Of a write longer than the ring only the last n_ bytes survive: skip the
  // rest, moving w_ as if it had been written (the loop below then wraps and
  // sets full_).
  if (data.size() > n_) {
    std::size_t skipped = data.size() - n_;
    w_ = (w_ + skipped) % n_;
    data = data.subspan(skipped);
  }
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), n_ - w_);
    std::memcpy(buf_.get() + w_, data.data(), n);
    data = data.subspan(n);
    w_ += n;
    if (w_ >= n_) {
      w_ = 0;
      full_ = true;
    }
  }
}

std::vector<std::uint8_t> RingBuffer::bytes() const {
  std::vector<std::uint8_t> out;
  std::lock_guard lk(mu_);
  const std::uint8_t* b = buf_.get();
  if (!full_) {
    out.assign(b, b + w_);
  } else {
    out.reserve(n_);
    out.insert(out.end(), b + w_, b + n_);
    out.insert(out.end(), b, b + w_);
  }
  return out;
}

std::size_t RingBuffer::size() const {
  std::lock_guard lk(mu_);
  return full_ ? n_ : w_;
}

}  // namespace quillvex::session
