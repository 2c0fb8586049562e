#include "session/ring_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace quillvex::session {

RingBuffer::RingBuffer(std::size_t capacity) : RingBuffer(RingStorage::anonymous(capacity)) {}

RingBuffer::RingBuffer(RingStorage storage)
    : storage_(std::move(storage)), n_(storage_.size()), buf_(storage_.data()) {}

RingBuffer::~RingBuffer() = default;

std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> RingBuffer::writeSpace(
    std::size_t max) {
  max = std::min(max, n_);
  const std::size_t at = static_cast<std::size_t>(end_ % n_);
  const std::size_t firstLen = std::min(max, n_ - at);
  return {{buf_ + at, firstLen}, {buf_, max - firstLen}};
}

void RingBuffer::commit(std::size_t n) {
  end_ += n;
}

void RingBuffer::write(std::span<const std::uint8_t> data) {
  // Of a write longer than the ring only the last n_ bytes survive.
  if (data.size() > n_) {
    end_ += data.size() - n_;
    data = data.subspan(data.size() - n_);
  }
  while (!data.empty()) {
    const std::size_t at = static_cast<std::size_t>(end_ % n_);
    const std::size_t n = std::min(data.size(), n_ - at);
    std::memcpy(buf_ + at, data.data(), n);
    data = data.subspan(n);
    end_ += n;
  }
}

RingBuffer::Slice RingBuffer::peek(std::uint64_t from, std::size_t max) const {
  from = std::max(from, begin());
  if (from >= end_) return {};
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - from, max));
  const std::size_t at = static_cast<std::size_t>(from % n_);
  const std::size_t firstLen = std::min(len, n_ - at);
  return Slice{{buf_ + at, firstLen}, {buf_, len - firstLen}};
}

std::vector<std::uint8_t> RingBuffer::bytes() const {
  const Slice s = peek(begin(), n_);
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  out.insert(out.end(), s.first.begin(), s.first.end());
  out.insert(out.end(), s.second.begin(), s.second.end());
  return out;
}

void RingBuffer::restore(std::span<const std::uint8_t> data, std::uint64_t end) {
  if (data.size() > n_) data = data.subspan(data.size() - n_);
  // The pages about to be filled, made resident in one call rather than a
  // fault each (best effort: an older kernel faults them in as before).
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t span = (data.size() + page - 1) / page * page;
  if (span > 0) (void)::madvise(buf_, std::min(span, n_), MADV_POPULATE_WRITE);
  start_ = end_ = end - data.size();
  write(data);
}

bool RingBuffer::adopt(std::uint64_t begin, std::uint64_t end) {
  if (end < begin || end - begin > n_) return false;
  start_ = begin;
  end_ = end;
  return true;
}

}  // namespace quillvex::session
