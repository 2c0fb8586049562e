// The gateway link over a slow uplink: the stand-in reads the agent's
// WebSocket at a fixed rate (--gateway-read-rate) while a session prints.
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/recording_viewer.h"
#include "base/base64.h"

namespace quillvex::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRate = 256 * 1024;  // bytes a second on the wire

class SlowLinkTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    connect({"--gateway-read-rate", std::to_string(kRate)});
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

// A session prints without pause over a slow but healthy uplink, with a
// local viewer of the same session. The link is never dropped: the gateway
// takes the output at the link's pace, in order, skipping only what fell out
// of the scrollback (counted); the local viewer takes it at full speed; and
// a Ctrl+C from the gateway gets its prompt back at once.
TEST_F(SlowLinkTest, SteadyOutputKeepsOneConnectionAndTheGatewayGetsItInOrder) {
  open("steady");
  std::shared_ptr<RecordingViewer> local;
  ASSERT_TRUE(agent_->onLoop([&] {
    local = std::make_shared<RecordingViewer>(agent_->sessions().getSession("steady"), "local:1",
                                              false, false);
    return agent_->sessions().addViewer("steady", local).has_value();
  }));
  gw_->send("type steady PS1='P''ROMPT> '; stty -echo; seq 1 2000000000\\n");

  // About a minute of output at the link's pace.
  const double share = shareBetween("steady", 1000 * 1000, 11 * 1000 * 1000);
  EXPECT_GT(share, 0.3) << "the link was read far slower than its rate";
  EXPECT_LT(share, 0.9) << "the link was read faster than its rate";
  // The local viewer was not held to the link's pace.
  gw_->send("bytes steady");
  auto line = gw_->proc().waitOut("bytes steady ");
  ASSERT_TRUE(line);
  const std::uint64_t remote = std::stoull(line->substr(std::strlen("bytes steady ")));
  EXPECT_GT(local->bytes(), 10 * remote) << "local " << local->bytes() << ", gateway " << remote;

  // Ctrl+C from the gateway: the printing ends, and the prompt reaches the
  // gateway behind at most what the scrollback holds (a second at the
  // link's rate), what the link keeps in hand (about a third of a second),
  // the terminal's wait for the link (a tenth) and what the stand-in's own
  // socket holds: far less than the minute of output printed.
  const auto sent = Clock::now();
  gw_->send("type steady \\x03");
  ASSERT_TRUE(gw_->proc().waitLine(
      [](const std::string& l) {
        return l.starts_with("out steady ") && l.find("PROMPT> ") != std::string::npos;
      },
      30s));
  const auto took = Clock::now() - sent;
  EXPECT_LT(took, 3s * QUILLVEX_TEST_SLOWDOWN)
      << std::chrono::duration<double>(took).count() << " s";

  // One connection all along.
  EXPECT_TRUE(logs_.with("connection lost").empty()) << logs_.with("connection lost").front();
  std::size_t connects = 0;
  for (const auto& l : gw_->proc().outLines()) connects += l == "ws connected";
  EXPECT_EQ(connects, 1u);

  // In order: the numbers the gateway got only ever go up by one, but where
  // the gateway's viewer jumped (a jump may cut a line: two breaks).
  std::string text;
  for (const auto& o : gw_->received()) {
    if (o.at("type") != "session.data") continue;
    const auto& d = o.at("data").as_object();
    if (d.at("session_id") != "steady") continue;
    auto bytes = base::base64Decode(std::string_view(d.at("data").as_string()));
    ASSERT_TRUE(bytes);
    text += *bytes;
  }
  std::size_t breaks = 0, lines = 0;
  std::uint64_t prev = 0;
  std::size_t at = text.find('\n');  // the first line may be the command's own
  while (at != std::string::npos) {
    const std::size_t end = text.find('\n', at + 1);
    if (end == std::string::npos) break;
    std::string l = text.substr(at + 1, end - at - 1);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    at = end;
    if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t n = std::stoull(l);
    ++lines;
    if (prev != 0 && n != prev + 1) ++breaks;
    prev = n;
  }
  const std::size_t jumps = logs_.with("viewer fell behind the scrollback").size();
  EXPECT_GT(lines, 100000u);
  EXPECT_GE(jumps, 1u) << "the gateway never fell behind: the test proves nothing";
  EXPECT_LE(breaks, 2 * jumps) << breaks << " breaks, " << jumps << " jumps";
}

}  // namespace
}  // namespace quillvex::agent
