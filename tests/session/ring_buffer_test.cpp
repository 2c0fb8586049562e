#include "session/ring_buffer.h"

#include <gtest/gtest.h>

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
// definition: the last min(N, total) bytes ever written.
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
