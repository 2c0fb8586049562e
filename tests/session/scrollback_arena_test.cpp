// The memory file the rings lie in: slots taken, freed with their memory and
// taken again; an arena handed over by an earlier image, adopted; and a ring
// taken up where it lies in a slot.
#include "session/scrollback_arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "session/ring_buffer.h"

namespace quillvex::session {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// The memory the file holds, in bytes (0 where holes were punched).
std::size_t resident(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<std::size_t>(st.st_blocks) * 512;
}

off_t fileSize(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_size;
}

std::string readAt(int fd, off_t at, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd, out.data(), n, at), static_cast<ssize_t>(n));
  return out;
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(ScrollbackArena, SlotsAreTakenLowestFirstAndFreedWithTheirMemory) {
  const std::size_t slot = 4 * kPage;
  auto made = ScrollbackArena::create(slot);
  ASSERT_TRUE(made) << made.error().text();
  auto arena = *made;
  const int fd = arena->fd();
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no shell inherits it";
  EXPECT_EQ(fileSize(fd), 0);

  std::optional<RingStorage> a(arena->take()), b(arena->take()), c(arena->take());
  EXPECT_EQ(a->slot(), 0u);
  EXPECT_EQ(b->slot(), 1u);
  EXPECT_EQ(c->slot(), 2u);
  EXPECT_EQ(b->size(), slot);
  EXPECT_EQ(fileSize(fd), static_cast<off_t>(3 * slot)) << "grown a slot at a time";
  EXPECT_EQ(resident(fd), 0u) << "a slot costs nothing until written";

  // A slot is the file's memory itself: what a ring writes there is what
  // the next image finds in the file.
  std::memset(b->data(), 'b', slot);
  EXPECT_EQ(readAt(fd, static_cast<off_t>(slot), slot), std::string(slot, 'b'));
  EXPECT_EQ(resident(fd), slot);

  // Freed: its memory goes back at once, and it is the next one handed out,
  // reading as zeros.
  b.reset();
  EXPECT_EQ(resident(fd), 0u);
  EXPECT_EQ(arena->inUse(), 2u);
  RingStorage again = arena->take();
  EXPECT_EQ(again.slot(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.data()), slot),
            std::string(slot, '\0'));
  EXPECT_EQ(fileSize(fd), static_cast<off_t>(3 * slot));
  RingStorage fourth = arena->take();
  EXPECT_EQ(fourth.slot(), 3u);
  EXPECT_EQ(arena->slots(), 4u);

  // A storage of private memory has no slot; a slot must be whole pages.
  EXPECT_FALSE(RingStorage::anonymous(slot).slot().has_value());
  EXPECT_FALSE(ScrollbackArena::create(kPage + 1));
  EXPECT_FALSE(ScrollbackArena::create(0));
}

// Growing the file past the process's file size limit refuses that one
// ring (the kernel would otherwise end the process with SIGXFSZ).
TEST(ScrollbackArena, GrowthBeyondTheFileSizeLimitIsRefused) {
  auto arena = ScrollbackArena::create(kPage);
  ASSERT_TRUE(arena);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 2 * kPage;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  std::optional<RingStorage> a((*arena)->take()), b((*arena)->take());
  EXPECT_THROW((*arena)->take(), std::bad_alloc);
  // A freed slot is still handed out.
  b.reset();
  EXPECT_EQ((*arena)->take().slot(), 1u);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ((*arena)->slots(), 2u);
}

// An arena handed over by an earlier image holds each of its slots until
// the records' sessions have claimed theirs; the rest is freed after.
TEST(ScrollbackArena, AnAdoptedArenaKeepsEverySlotUntilClaimedOrReleased) {
  const std::size_t slot = 2 * kPage;
  // As the earlier image left it: three slots written, and a piece of a
  // fourth (a file cut short is read up to its last whole slot).
  int fd = ::memfd_create("earlier", 0);
  ASSERT_GE(fd, 0);
  for (char fill : {'0', '1', '2'}) {
    const std::string bytes(slot, fill);
    ASSERT_EQ(::pwrite(fd, bytes.data(), slot, (fill - '0') * static_cast<off_t>(slot)),
              static_cast<ssize_t>(slot));
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3 * slot + kPage)), 0);
  auto adopted = ScrollbackArena::adopt(fd, slot);
  ASSERT_TRUE(adopted) << adopted.error().text();
  auto arena = *adopted;
  EXPECT_EQ(arena->fd(), fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(arena->slots(), 3u);

  // A new ring never gets a slot a record may still claim.
  RingStorage fresh = arena->take();
  EXPECT_EQ(fresh.slot(), 3u);

  auto one = arena->claim(1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one->data()), slot), std::string(slot, '1'));
  struct Bad {
    std::uint64_t index;
    std::string error;
  };
  for (const Bad& bad : {Bad{1, "slot 1 of the scrollback arena is taken"},
                         Bad{3, "slot 3 of the scrollback arena is taken"},
                         Bad{4, "slot 4 is outside the scrollback arena's 4 slots"},
                         Bad{~std::uint64_t{0}, "is outside the scrollback arena's 4 slots"}}) {
    auto r = arena->claim(bad.index);
    ASSERT_FALSE(r) << bad.index;
    EXPECT_NE(r.error().text().find(bad.error), std::string::npos) << r.error().text();
  }

  // The slots no record claimed give their memory back, and are free.
  EXPECT_GE(resident(fd), 3 * slot);
  arena->releaseUnclaimed();
  EXPECT_EQ(resident(fd), slot) << "only the claimed slot keeps its memory";
  EXPECT_FALSE(arena->claim(0));
  EXPECT_EQ(arena->take().slot(), 0u);
  EXPECT_EQ(arena->inUse(), 2u) << "slots 1 and 3: the one just taken went with its storage";
}

// What cannot be an arena is refused; a memory file handed over for nothing
// else is closed, any other descriptor left alone.
TEST(ScrollbackArena, WhatCannotBeAnArenaIsRefused) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int sealed = ::memfd_create("sealed", MFD_ALLOW_SEALING);
  ASSERT_EQ(::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
  const int writable = ::memfd_create("ro", 0);
  const int readOnly = ::open(("/proc/self/fd/" + std::to_string(writable)).c_str(), O_RDONLY);
  ::close(writable);
  struct Case {
    std::string name;
    int fd;
    std::uint64_t slotSize;
    std::string error;
    bool closed;
  };
  const Case cases[] = {
      {"a pipe", p[0], kPage, "is not a memory file", false},
      {"a sealed memory file", sealed, kPage, "is sealed", true},
      {"a memory file open to read", readOnly, kPage, "is not open to write", true},
      {"a slot of part of a page", ::memfd_create("odd", 0), kPage + 1,
       "is not a whole number of pages", true},
      {"no slot size", ::memfd_create("zero", 0), 0, "is not a whole number of pages", true},
      {"a slot beyond any ring", ::memfd_create("huge", 0), std::uint64_t{1} << 40, "up to 1 GiB",
       true},
  };
  for (const auto& c : cases) {
    auto r = ScrollbackArena::adopt(c.fd, c.slotSize);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(isOpen(c.fd), !c.closed) << c.name;
  }
  ::close(p[0]);
  ::close(p[1]);
}

// A ring taken up from a slot another ring left is that ring: the same
// bytes at the same offsets, in the same memory (nothing copied).
TEST(ScrollbackArena, ARingAdoptedFromASlotIsTheRingThatLeftIt) {
  auto made = ScrollbackArena::create(kPage);
  ASSERT_TRUE(made);
  auto arena = *made;
  std::optional<RingBuffer> before;
  before.emplace(arena->take());
  // Past the end of the storage several times, so the held range wraps.
  std::mt19937 rng(3);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string chunk(std::uniform_int_distribution<std::size_t>(1, 700)(rng), '\0');
    for (auto& ch : chunk) ch = static_cast<char>('a' + rng() % 26);
    before->write({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    all += chunk;
  }
  ASSERT_NE(before->begin() % kPage, 0u) << "the held range wraps";

  // The next image: the same file, through a descriptor of its own.
  auto adopted = ScrollbackArena::adopt(::dup(arena->fd()), kPage);
  ASSERT_TRUE(adopted) << adopted.error().text();
  auto claimed = (*adopted)->claim(*before->storage().slot());
  ASSERT_TRUE(claimed) << claimed.error().text();
  RingBuffer after(std::move(*claimed));
  // Offsets that no ring of this size can hold are refused.
  EXPECT_FALSE(after.adopt(10, 9));
  EXPECT_FALSE(after.adopt(0, kPage + 1));
  EXPECT_EQ(after.end(), 0u);
  ASSERT_TRUE(after.adopt(before->begin(), before->end()));
  EXPECT_EQ(after.begin(), before->begin());
  EXPECT_EQ(after.end(), all.size());
  EXPECT_EQ(after.bytes(), before->bytes());
  const auto held = after.bytes();
  EXPECT_EQ(std::string(held.begin(), held.end()), all.substr(all.size() - kPage));

  // Writing on, it writes into the very memory the first ring had.
  const std::string more = "XY";
  after.write({reinterpret_cast<const std::uint8_t*>(more.data()), more.size()});
  before->commit(2);
  EXPECT_EQ(before->bytes(), after.bytes());
}

}  // namespace
}  // namespace quillvex::session
