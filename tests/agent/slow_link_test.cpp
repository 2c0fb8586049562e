// The gateway link over a slow uplink: the stand-in reads the agent's
// WebSocket at a fixed rate (--gateway-read-rate) while a session prints.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"

namespace quillvex::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRate = 256 * 1024;  // bytes a second on the wire

class SlowLinkTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    connect({"--quiet", "--gateway-read-rate", std::to_string(kRate)});
  }

  // The time at which the stand-in has received `bytes` output bytes of
  // session sid (decoded), or nullopt when that did not happen in time.
  std::optional<Clock::time_point> reached(const std::string& sid, std::uint64_t bytes,
                                           std::chrono::seconds timeout) {
    const std::string done = "reached " + sid + " " + std::to_string(bytes);
    gw_->send("wait-bytes " + sid + " " + std::to_string(bytes));
    // A link that ends first ends the wait: its session's output stops.
    auto line = gw_->proc().waitLine(
        [&](const std::string& l) { return l == done || l.starts_with("ws closed"); }, timeout);
    if (!line || *line != done) return std::nullopt;
    return Clock::now();
  }

  // The decoded output rate between two byte counts, as a share of kRate.
  // Base64 makes 4 wire bytes of 3, so a link read at kRate carries a
  // little under 0.75 of it in output.
  double shareBetween(const std::string& sid, std::uint64_t from, std::uint64_t to) {
    auto t0 = reached(sid, from, 60s);
    if (!t0) return 0;
    auto t1 = reached(sid, to, 120s);
    if (!t1) return 0;
    const double seconds = std::chrono::duration<double>(*t1 - *t0).count();
    return static_cast<double>(to - from) / seconds / static_cast<double>(kRate);
  }
};

TEST_F(SlowLinkTest, OutputArrivesAtTheLinkRate) {
  // 1.5 MB of output fits the agent's send queue, so whatever the agent
  // does when the link cannot keep up, this much gets through.
  open("burst");
  gw_->send("type burst head -c 1500000 /dev/zero | tr '\\\\0' x; echo\\n");
  const double share = shareBetween("burst", 200 * 1000, 1200 * 1000);
  EXPECT_GT(share, 0.3) << "the link was read far slower than its rate";
  EXPECT_LT(share, 0.9) << "the link was read faster than its rate";
}

// Waits for the rebuild of the agent's link on one event loop: the current
// agent ends the link with "send queue full" a few seconds into such a flood
// and dials again.
TEST_F(SlowLinkTest, DISABLED_SteadyOutputKeepsOneConnectionAtTheLinkRate) {
  open("steady");
  gw_->send("type steady yes slow-link-line\\n");
  // About 15 s of output at the link's pace.
  const double share = shareBetween("steady", 500 * 1000, 3000 * 1000);
  EXPECT_GT(share, 0.3);
  EXPECT_LT(share, 0.9);
  EXPECT_TRUE(logs_.with("connection lost").empty()) << logs_.with("connection lost").front();
  std::size_t connects = 0;
  for (const auto& l : gw_->proc().outLines()) connects += l == "ws connected";
  EXPECT_EQ(connects, 1u);
}

}  // namespace
}  // namespace quillvex::agent
