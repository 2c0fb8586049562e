// The scrollback of one terminal session: a fixed-capacity byte ring that
// keeps the most recent output, so that a viewer who attaches later can be
// shown what the terminal printed before, and from which every viewer reads
// the output at its own pace.
//
// Every byte ever written has an offset: the first byte written is offset 0
// (or the offset a restored ring starts at), and offsets only grow. The ring
// holds the offsets [begin(), end()); a reader keeps an offset of its own and
// asks for what lies after it.
//
// Not thread-safe: a ring belongs to its session, which only the agent's
// loop touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "session/scrollback_arena.h"

namespace quillvex::session {

class RingBuffer {
 public:
  // The held bytes from an offset on: at most two runs (the second is empty
  // unless the range wraps around the end of the storage).
  struct Slice {
    std::span<const std::uint8_t> first;
    std::span<const std::uint8_t> second;
    std::size_t size() const { return first.size() + second.size(); }
    bool empty() const { return first.empty() && second.empty(); }
  };

  // A ring of `capacity` bytes (a capacity of 0 is raised to 1) in private
  // memory of its own. The storage is reserved here, once, and not touched:
  // pages become resident only as output fills them, so an idle session's
  // ring costs little memory. Throws std::bad_alloc when it cannot be had.
  explicit RingBuffer(std::size_t capacity);
  // An empty ring in `storage` (a slot of a scrollback arena, say), whose
  // size is the capacity. REQUIRES: storage.size() > 0.
  explicit RingBuffer(RingStorage storage);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Room for the next write of `max` bytes, in at most two runs, to be
  // filled in place (a read straight into the ring) and then commit()ed.
  // What it overwrites is the oldest output, gone once committed.
  // REQUIRES: max <= capacity().
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> writeSpace(std::size_t max);
  // Appends the first n bytes written at writeSpace(); n <= the max asked.
  void commit(std::size_t n);

  // Appends data; only the last capacity() bytes ever written survive.
  // Copies each surviving byte once.
  void write(std::span<const std::uint8_t> data);

  // The offset just past the newest byte (the total ever written, counted
  // from the ring's start offset).
  std::uint64_t end() const { return end_; }
  // The offset of the oldest byte held.
  std::uint64_t begin() const { return end_ - size(); }
  std::size_t capacity() const { return n_; }
  // Number of bytes held.
  std::size_t size() const {
    return end_ - start_ < n_ ? static_cast<std::size_t>(end_ - start_) : n_;
  }

  // The held bytes in [from, from + max), with `from` raised to begin() when
  // it is older (the caller tells the jump by comparing). Valid until the
  // next write.
  Slice peek(std::uint64_t from, std::size_t max) const;

  // A copy of everything held, oldest byte first.
  std::vector<std::uint8_t> bytes() const;

  // Fills an empty ring with what another image of the program held:
  // `data` (its last capacity() bytes survive) ends at offset `end`.
  // REQUIRES: nothing written yet; end >= data.size().
  void restore(std::span<const std::uint8_t> data, std::uint64_t end);

  // Takes the offsets [begin, end) as held already: the storage holds each
  // of those bytes at its offset modulo capacity(), as the ring that left it
  // laid them out (a slot handed over by another image). Nothing is copied.
  // False, and the ring unchanged, unless begin <= end <= begin + capacity().
  // REQUIRES: nothing written yet.
  bool adopt(std::uint64_t begin, std::uint64_t end);

  // Where the bytes lie: the slot of its arena, if any.
  const RingStorage& storage() const { return storage_; }

 private:
  RingStorage storage_;
  const std::size_t n_;      // storage_.size()
  std::uint8_t* const buf_;  // storage_.data()
  std::uint64_t start_ = 0;  // offset of the first byte ever written
  std::uint64_t end_ = 0;    // offset past the newest byte
};

}  // namespace quillvex::session
