#include "session/scrollback_arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

namespace quillvex::session {

namespace {

// The largest slot an adopted record may name: far above any ring, and low
// enough that no slot's offset in the file can overflow.
constexpr std::uint64_t kMaxSlotSize = std::uint64_t{1} << 30;

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

bool validSlotSize(std::uint64_t size) {
  return size > 0 && size <= kMaxSlotSize && size % pageSize() == 0;
}

}  // namespace

RingStorage RingStorage::anonymous(std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  // Straight from the kernel, so that the pages stay untouched (and cost
  // nothing) until output reaches them, whatever the allocator's thresholds.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return RingStorage(static_cast<std::uint8_t*>(p), size, nullptr, 0);
}

RingStorage::RingStorage(std::uint8_t* data, std::size_t size,
                         std::shared_ptr<ScrollbackArena> arena, std::size_t index)
    : data_(data), size_(size), arena_(std::move(arena)), index_(index) {}

RingStorage::RingStorage(RingStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      arena_(std::move(other.arena_)),
      index_(other.index_) {}

RingStorage& RingStorage::operator=(RingStorage&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    arena_ = std::move(other.arena_);
    index_ = other.index_;
  }
  return *this;
}

RingStorage::~RingStorage() {
  reset();
}

std::optional<std::size_t> RingStorage::slot() const {
  if (!arena_) return std::nullopt;
  return index_;
}

void RingStorage::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (arena_) std::exchange(arena_, nullptr)->release(index_);
}

base::Result<std::shared_ptr<ScrollbackArena>> ScrollbackArena::create(std::size_t slotSize) {
  if (!validSlotSize(slotSize)) {
    return base::fail("scrollback slot of " + std::to_string(slotSize) +
                      " bytes is not a whole number of pages up to 1 GiB");
  }
  base::UniqueFd fd(::memfd_create("quillvex-scrollback", MFD_CLOEXEC));
  if (!fd) return base::fail(base::Error::sys("memfd_create", errno));
  return std::shared_ptr<ScrollbackArena>(new ScrollbackArena(std::move(fd), slotSize, 0));
}

base::Result<std::shared_ptr<ScrollbackArena>> ScrollbackArena::adopt(int fd,
                                                                      std::uint64_t slotSize) {
  const std::string name = "scrollback arena " + std::to_string(fd);
  // Only a memory file answers F_GET_SEALS.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return base::fail(name + " is not a memory file");
  base::UniqueFd owned(fd);
  if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK)) != 0) {
    return base::fail(name + " is sealed");
  }
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) != O_RDWR) return base::fail(name + " is not open to write");
  if (!validSlotSize(slotSize)) {
    return base::fail(name + ": slot of " + std::to_string(slotSize) +
                      " bytes is not a whole number of pages up to 1 GiB");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::Error::sys("fstat " + name, errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return base::fail(base::Error::sys("fcntl " + name, errno));
  }
  const std::size_t slots =
      static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) / slotSize);
  return std::shared_ptr<ScrollbackArena>(
      new ScrollbackArena(std::move(owned), static_cast<std::size_t>(slotSize), slots));
}

ScrollbackArena::ScrollbackArena(base::UniqueFd fd, std::size_t slotSize, std::size_t unclaimed)
    : fd_(std::move(fd)), slotSize_(slotSize), slots_(unclaimed, Slot::kUnclaimed) {}

ScrollbackArena::~ScrollbackArena() = default;

std::size_t ScrollbackArena::slots() const {
  return slots_.size();
}

std::size_t ScrollbackArena::inUse() const {
  return static_cast<std::size_t>(std::count(slots_.begin(), slots_.end(), Slot::kInUse));
}

std::uint8_t* ScrollbackArena::map(std::size_t index) {
  void* p = ::mmap(nullptr, slotSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                   static_cast<off_t>(index * slotSize_));
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

RingStorage ScrollbackArena::take() {
  const auto free = std::find(slots_.begin(), slots_.end(), Slot::kFree);
  const std::size_t index = static_cast<std::size_t>(free - slots_.begin());
  if (free == slots_.end()) {
    // Beyond the process's file size limit the kernel would answer the
    // growth with SIGXFSZ, which ends the process: refused before.
    const std::uint64_t size = (index + 1) * std::uint64_t{slotSize_};
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
      throw std::bad_alloc();
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw std::bad_alloc();
    slots_.push_back(Slot::kFree);
  }
  std::uint8_t* data = map(index);
  if (data == nullptr) throw std::bad_alloc();
  slots_[index] = Slot::kInUse;
  return RingStorage(data, slotSize_, shared_from_this(), index);
}

base::Result<RingStorage> ScrollbackArena::claim(std::uint64_t index) {
  if (index >= slots_.size()) {
    return base::fail("slot " + std::to_string(index) + " is outside the scrollback arena's " +
                      std::to_string(slots_.size()) + " slots");
  }
  const std::size_t i = static_cast<std::size_t>(index);
  if (slots_[i] != Slot::kUnclaimed) {
    return base::fail("slot " + std::to_string(index) + " of the scrollback arena is taken");
  }
  std::uint8_t* data = map(i);
  if (data == nullptr) return base::fail(base::Error::sys("map scrollback slot", errno));
  slots_[i] = Slot::kInUse;
  return RingStorage(data, slotSize_, shared_from_this(), i);
}

void ScrollbackArena::releaseUnclaimed() {
  // One hole for each run of unclaimed slots.
  for (std::size_t i = 0; i < slots_.size();) {
    if (slots_[i] != Slot::kUnclaimed) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < slots_.size() && slots_[end] == Slot::kUnclaimed) slots_[end++] = Slot::kFree;
    punch(i, end - i);
    i = end;
  }
}

void ScrollbackArena::release(std::size_t index) {
  punch(index, 1);
  if (index < slots_.size()) slots_[index] = Slot::kFree;
}

void ScrollbackArena::punch(std::size_t first, std::size_t count) {
  // Best effort: a slot whose memory stays is still free, and a ring that
  // takes it reads only what it writes there.
  (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(first * slotSize_), static_cast<off_t>(count * slotSize_));
}

}  // namespace quillvex::session
