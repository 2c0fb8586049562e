// Where the sessions' scrollbacks lie: one memory file cut into fixed slots,
// one ring's storage each, so that the next image of the program (after an
// exec in the same process, the file's descriptor kept open across it) maps
// every ring where it lies instead of copying it.
//
// A slot is mapped on its own, shared with the file, when a ring takes it;
// its pages are allocated only as output reaches them, so an idle session
// costs as little as private memory would. A freed slot is unmapped and its
// memory given back to the system at once (a hole punched in the file); the
// lowest free slot is handed out next, and the file grows by a slot when
// none is free. The file never shrinks.
//
// An arena handed over by an earlier image is adopted: every slot the file
// holds is kept, unclaimed, until the sessions of the record have claimed
// theirs (claim()); releaseUnclaimed() then frees the rest.
//
// Threads: one at a time; the agent's loop is its only user (a ring is taken
// and freed on the loop with its session). The file's descriptor and the
// slot size never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quillvex::session {

class ScrollbackArena;

// The memory of one ring: size() bytes mapped read-write, either a slot of an
// arena or private anonymous memory of its own. Move-only; unmapped on
// destruction, and a slot is then freed. An arena's slot keeps its arena
// alive.
class RingStorage {
 public:
  // No storage.
  RingStorage() = default;
  // `size` bytes of private anonymous memory (at least one), untouched.
  // Throws std::bad_alloc when they cannot be mapped.
  static RingStorage anonymous(std::size_t size);

  RingStorage(RingStorage&& other) noexcept;
  RingStorage& operator=(RingStorage&& other) noexcept;
  RingStorage(const RingStorage&) = delete;
  RingStorage& operator=(const RingStorage&) = delete;
  ~RingStorage();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The slot's index in its arena; empty for private memory.
  std::optional<std::size_t> slot() const;

 private:
  friend class ScrollbackArena;
  RingStorage(std::uint8_t* data, std::size_t size, std::shared_ptr<ScrollbackArena> arena,
              std::size_t index);
  void reset();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<ScrollbackArena> arena_;  // null: private memory
  std::size_t index_ = 0;                   // the slot, with arena_
};

class ScrollbackArena : public std::enable_shared_from_this<ScrollbackArena> {
 public:
  // A new, empty arena of slots of `slotSize` bytes (a positive multiple of
  // the page size) in a memory file of its own, close-on-exec.
  static base::Result<std::shared_ptr<ScrollbackArena>> create(std::size_t slotSize);

  // Takes over the memory file `fd` of an earlier image's arena, of slots of
  // `slotSize` bytes: each slot wholly inside the file is held, unclaimed.
  // The descriptor becomes the arena's (close-on-exec again). Fails when it
  // is not a memory file open for reading and writing that may be written,
  // grown and shrunk, or when the slot size is not a positive multiple of the
  // page size; a memory file is closed then (it was handed over for nothing
  // else), any other descriptor left alone (a record that names the wrong one
  // must not close what another part of it names).
  static base::Result<std::shared_ptr<ScrollbackArena>> adopt(int fd, std::uint64_t slotSize);

  ~ScrollbackArena();
  ScrollbackArena(const ScrollbackArena&) = delete;
  ScrollbackArena& operator=(const ScrollbackArena&) = delete;

  // The memory file, to be named in a handover record.
  int fd() const { return fd_.get(); }
  std::size_t slotSize() const { return slotSize_; }
  // The slots the file holds, and how many of them are taken or claimed.
  std::size_t slots() const;
  std::size_t inUse() const;

  // The lowest free slot, mapped, for a new ring; the file grows by one slot
  // when none is free. Its pages are untouched (a freed slot's were given
  // back: it reads as zeros). Throws std::bad_alloc when the file cannot grow
  // or the slot cannot be mapped; the arena is unchanged then.
  RingStorage take();

  // The slot `index` of an adopted arena, mapped, as it was left: for the
  // session of a handed-over record that names it. Fails when the slot is
  // outside the file, was claimed already or freed, or cannot be mapped.
  base::Result<RingStorage> claim(std::uint64_t index);

  // Frees every slot of an adopted arena that no claim() took, giving its
  // memory back; from now on they are handed out again.
  void releaseUnclaimed();

 private:
  enum class Slot : std::uint8_t { kFree, kInUse, kUnclaimed };
  friend class RingStorage;

  ScrollbackArena(base::UniqueFd fd, std::size_t slotSize, std::size_t unclaimed);
  // A slot whose mapping is gone: its memory given back, the slot free.
  void release(std::size_t index);
  // Gives back the memory of slots [first, first + count).
  void punch(std::size_t first, std::size_t count);
  std::uint8_t* map(std::size_t index);

  const base::UniqueFd fd_;
  const std::size_t slotSize_;
  std::vector<Slot> slots_;  // one per slot the file holds
};

}  // namespace quillvex::session
