// The scrollback of one terminal session: a fixed-capacity byte ring that
// keeps the most recent output, so that a viewer who attaches later can be
// shown what the terminal printed before.
//
// Thread safety: Write and Bytes may be called from any thread; each is atomic
// with respect to the other. The ring's lock is the innermost lock of the
// session module (manager, then session, then ring); nothing is called out
// while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillvex::session {

class RingBuffer {
 public:
  // A ring of `capacity` bytes (a capacity of 0 is raised to 1). The storage
  // is allocated here, once, and not touched: pages become resident only as
  // output fills them, so an idle session's ring costs little memory.
  explicit RingBuffer(std::size_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Appends data; only the last capacity() bytes ever written survive.
  // Allocates nothing and copies each surviving byte once, in at most two runs
  // per pass over the ring.
  void write(std::span<const std::uint8_t> data);

  // A copy of the valid content, oldest byte first: everything written so far
  // until the ring has wrapped, then exactly capacity() bytes. One allocation,
  // at most two contiguous copies; the copy is independent of the ring.
  std::vector<std::uint8_t> bytes() const;

  std::size_t capacity() const { return n_; }
  // Number of valid bytes (the length bytes() would return).
  std::size_t size() const;

 private:
  const std::size_t n_;
  mutable std::mutex mu_;
  // Guarded by mu_ (the pointer itself is set once; the bytes are guarded).
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t w_ = 0;  // next write position, 0 <= w_ < n_
  bool full_ = false;  // true once writing has reached the end of buf_
};

}  // namespace quillvex::session
