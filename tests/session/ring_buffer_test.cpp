#include "session/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillvex::session {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

void write(RingBuffer& r, const std::string& s) {
  auto b = bytes(s);
  r.write(b);
}

std::string text(const RingBuffer::Slice& s) {
  std::string out(s.first.begin(), s.first.end());
  out.append(s.second.begin(), s.second.end());
  return out;
}

// Offsets count every byte ever written; the ring holds [begin, end), and
// peek() gives what lies after an offset (an older one raised to begin),
// in two runs when the range wraps around the end of the storage.
TEST(RingBufferTest, OffsetsAndPeekAcrossTheWrap) {
  RingBuffer r(8);
  EXPECT_EQ(r.begin(), 0u);
  EXPECT_EQ(r.end(), 0u);
  EXPECT_TRUE(r.peek(0, 100).empty());
  write(r, "abcdef");
  write(r, "ghijk");  // 11 written: holds [3, 11) = "defghijk", storage wrapped at 8
  EXPECT_EQ(r.begin(), 3u);
  EXPECT_EQ(r.end(), 11u);
  struct Case {
    std::uint64_t from;
    std::size_t max;
    std::string want;
    bool wraps;
  };
  const Case cases[] = {
      {3, 100, "defghijk", true}, {0, 100, "defghijk", true},  // older: raised to begin
      {3, 4, "defg", false},      {6, 3, "ghi", true},         // crosses the storage's end
      {8, 100, "ijk", false},     {10, 1, "k", false},
      {11, 100, "", false},       {50, 100, "", false},  // nothing after the end
      {5, 0, "", false},
  };
  for (const auto& c : cases) {
    auto s = r.peek(c.from, c.max);
    EXPECT_EQ(text(s), c.want) << "from " << c.from << " max " << c.max;
    EXPECT_EQ(s.size(), c.want.size());
    EXPECT_EQ(!s.second.empty(), c.wraps) << "from " << c.from << " max " << c.max;
  }
}

// A read straight into the ring: writeSpace() gives the room in two runs
// across the storage's end; only what is committed counts.
TEST(RingBufferTest, WriteSpaceAndCommitAcrossTheWrap) {
  RingBuffer r(8);
  write(r, "012345");
  auto [first, second] = r.writeSpace(5);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  // A read of 4 of the 5 bytes it was offered.
  const std::string in = "ABCD";
  std::copy(in.begin(), in.begin() + 2, first.begin());
  std::copy(in.begin() + 2, in.end(), second.begin());
  r.commit(4);
  EXPECT_EQ(r.end(), 10u);
  EXPECT_EQ(r.begin(), 2u);
  EXPECT_EQ(text(r.bytes()), "2345ABCD");
  EXPECT_EQ(text(r.peek(6, 8)), "ABCD");
  // Asking for more than the ring holds gives the whole ring, nothing more.
  auto [a, b] = r.writeSpace(100);
  EXPECT_EQ(a.size() + b.size(), 8u);
  r.commit(0);
  EXPECT_EQ(text(r.bytes()), "2345ABCD");
}

// A ring refilled from another image's record keeps that image's offsets.
TEST(RingBufferTest, RestoreAtAnOffset) {
  struct Case {
    std::string data;
    std::uint64_t end;
    std::string want;
    std::uint64_t wantBegin;
  };
  const Case cases[] = {
      {"hello", 1000, "hello", 995},
      {"0123456789", 1000, "23456789", 992},  // longer than the ring: the last 8
      {"", 40, "", 40},
      {"abc", 3, "abc", 0},
  };
  for (const auto& c : cases) {
    RingBuffer r(8);
    r.restore(bytes(c.data), c.end);
    EXPECT_EQ(text(r.bytes()), c.want) << c.data;
    EXPECT_EQ(r.begin(), c.wantBegin) << c.data;
    EXPECT_EQ(r.end(), c.end) << c.data;
    EXPECT_EQ(text(r.peek(0, 100)), c.want) << c.data;
    // Writing on goes on from there.
    write(r, "XY");
    EXPECT_EQ(r.end(), c.end + 2);
    EXPECT_EQ(text(r.peek(c.end, 100)), "XY") << c.data;
  }
}

// Each case writes `writes` in turn into a ring of `capacity` and expects
// bytes() to give `want`.
struct RingCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> writes;
  std::string want;
};

TEST(RingBufferTest, ContentAfterWrites) {
  const RingCase cases[] = {
      {"new ring is empty", 8, {}, ""},
      {"empty write on a new ring", 8, {""}, ""},
      {"partial fill", 8, {"abc"}, "abc"},
      {"fills exactly to the end", 8, {"abc", "defgh"}, "abcdefgh"},
      {"exactly N into a new ring", 8, {"12345678"}, "12345678"},
      {"empty write after filling exactly", 8, {"12345678", ""}, "12345678"},
      {"2N+5 keeps the last N in order", 4, {"abcdefghijklm"}, "jklm"},
      {"write after wrap keeps newest older bytes", 8, {"0123456789", "XY"}, "456789XY"},
      {"long write starting mid-ring", 5, {"ab", "0123456789abc"}, "89abc"},
      {"empty write mid-ring changes nothing", 8, {"0123456789", ""}, "23456789"},
      {"capacity 0 is raised to 1", 0, {"xyz"}, "z"},
  };
  for (const auto& c : cases) {
    RingBuffer r(c.capacity);
    for (const auto& w : c.writes) write(r, w);
    EXPECT_EQ(text(r.bytes()), c.want) << c.name;
    EXPECT_EQ(r.size(), c.want.size()) << c.name;
  }
}

// Random write lengths (empty, short, around N, several N) against the plain
// definition: the last min(N, total) bytes ever written, at their offsets.
TEST(RingBufferTest, MatchesLastNBytesForRandomWrites) {
  std::mt19937 rng(7);
  for (std::size_t capacity : {1u, 7u, 64u, 4096u}) {
    RingBuffer r(capacity);
    std::string all;
    for (int i = 0; i < 300; ++i) {
      std::size_t len = std::uniform_int_distribution<std::size_t>(0, 3 * capacity + 2)(rng);
      std::string chunk(len, '\0');
      for (auto& ch : chunk) ch = static_cast<char>('a' + rng() % 26);
      write(r, chunk);
      all += chunk;
      std::string want = all.size() > capacity ? all.substr(all.size() - capacity) : all;
      ASSERT_EQ(text(r.bytes()), want) << "capacity " << capacity << " write " << i;
      ASSERT_EQ(r.end(), all.size());
      ASSERT_EQ(r.begin(), all.size() - want.size());
      // A peek from any held offset is that stretch of everything written.
      const std::uint64_t from =
          r.begin() + std::uniform_int_distribution<std::uint64_t>(0, want.size())(rng);
      const std::size_t max = std::uniform_int_distribution<std::size_t>(0, capacity)(rng);
      ASSERT_EQ(text(r.peek(from, max)), all.substr(from, max)) << "capacity " << capacity;
    }
  }
}

TEST(RingBufferTest, BytesIsAnIndependentCopy) {
  RingBuffer r(4);
  write(r, "abcd");
  auto copy = r.bytes();
  write(r, "xy");
  EXPECT_EQ(text(copy), "abcd") << "a later write changed an earlier copy";
  copy[0] = 'Z';
  EXPECT_EQ(text(r.bytes()), "cdxy") << "changing a copy changed the ring";
}

}  // namespace
}  // namespace quillvex::session
