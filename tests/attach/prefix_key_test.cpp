#include "attach/prefix_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillvex::attach {
namespace {

using Millis = std::chrono::milliseconds;

// One event: a byte typed at `at` ms, or the timer firing at `at` ms (key -1).
struct Event {
  int key;
  int at;
};
constexpr int kTimer = -1;

// Runs the events and writes what was sent: each frame in brackets, a
// detach as "D". "^B" stands for the prefix byte.
std::string run(const std::vector<Event>& events) {
  PrefixKey keys;
  std::string out;
  for (const auto& e : events) {
    const auto step = e.key == kTimer ? keys.expire(Millis(e.at))
                                      : keys.feed(static_cast<unsigned char>(e.key), Millis(e.at));
    for (int i = 0; i < step.count; ++i) {
      out += '[';
      for (char c : step.frames[i]) out += c == kPrefixKey ? std::string("^B") : std::string(1, c);
      out += ']';
    }
    if (step.detach) out += 'D';
  }
  return out;
}

TEST(PrefixKeyTest, Table) {
  constexpr int B = kPrefixKey;
  const struct {
    const char* name;
    std::vector<Event> events;
    std::string want;
  } cases[] = {
      {"plain keys, one frame each", {{'a', 0}, {'b', 1}}, "[a][b]"},
      {"prefix then d detaches, neither byte sent", {{B, 0}, {'d', 10}}, "D"},
      {"prefix then another key goes as one frame of two", {{B, 0}, {'x', 10}}, "[^Bx]"},
      {"prefix twice: the first alone, the second waits", {{B, 0}, {B, 10}, {'d', 20}}, "[^B]D"},
      {"a lone prefix goes when the timer fires", {{B, 0}, {kTimer, 1000}, {'d', 1001}}, "[^B][d]"},
      {"a timer that fires early does nothing", {{B, 0}, {kTimer, 998}, {'d', 999}}, "D"},
      {"the timer with no prefix waiting does nothing", {{kTimer, 5000}, {'a', 5001}}, "[a]"},
      {"a key after the deadline, before the timer: prefix first, then the key alone",
       {{B, 0}, {'d', 1000}},
       "[^B][d]"},
      {"a re-armed prefix has a deadline of its own", {{B, 0}, {B, 900}, {'d', 1800}}, "[^B]D"},
      {"after a detach the machine starts afresh", {{B, 0}, {'d', 1}, {'d', 2}}, "D[d]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.events), c.want) << c.name;
}

TEST(PrefixKeyTest, DeadlineIsSetOnlyWhileAPrefixWaits) {
  PrefixKey keys;
  EXPECT_FALSE(keys.deadline());
  (void)keys.feed(kPrefixKey, Millis(100));
  ASSERT_TRUE(keys.deadline());
  EXPECT_EQ(*keys.deadline(), Millis(100) + kPrefixTimeout);
  (void)keys.feed('x', Millis(200));
  EXPECT_FALSE(keys.deadline());
}

}  // namespace
}  // namespace quillvex::attach
