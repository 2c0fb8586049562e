// Faults of the gateway link met by an agent in this process, and by the
// connection itself: a gateway that stops reading, an API that never
// answers, a link gone silent, arrivals that name no session, and bursts of
// arrivals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/http_client.h"
#include "agent/recording_viewer.h"
#include "agent/register.h"
#include "proto/envelope.h"

namespace quillvex::agent {
namespace {

using namespace std::chrono_literals;

class LinkFaultTest : public AgentTest {};

// The number of threads of this process.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(LinkFaultTest, StalledGatewayHoldsUpNoLocalWorkAndTheLinkIsRenewed) {
  startGateway({"--quiet"});
  Timing t = fastTiming();
  t.writeLimit = 2s;
  startAgent(configFor(gw_->url()), t);
  ASSERT_TRUE(gw_->waitType("agent.hello"));
  open("flood");
  std::shared_ptr<RecordingViewer> viewer;
  ASSERT_TRUE(agent_->onLoop([&] {
    viewer = std::make_shared<RecordingViewer>(agent_->sessions().getSession("flood"), "local:test",
                                               false, false);
    return agent_->sessions().addViewer("flood", viewer).has_value();
  }));

  // The gateway stops reading; the session prints without pause.
  gw_->send("stall on");
  gw_->sync();
  gw_->send("type flood yes flood-line\\n");

  // The local viewer gets far more than the network could buffer for the
  // stalled gateway, and keeps getting output after the link is dropped.
  constexpr std::uint64_t kMiB = 1 << 20;
  ASSERT_TRUE(waitUntil([&] { return viewer->bytes() > 32 * kMiB; }, 120s))
      << "the local viewer stopped at " << viewer->bytes() << " bytes";

  // A local session start is not held up by the gateway.
  auto started = std::async(std::launch::async, [&] {
    return agent_->onLoop(
        [&] { return agent_->sessions().startSession("local-1", "/bin/sh", 80, 24).has_value(); });
  });
  if (started.wait_for(10s) != std::future_status::ready) {
    gw_->send("stall off");  // lets the old code's blocked write go, so the test can end
    FAIL() << "startSession waited on the stalled gateway";
  }
  EXPECT_TRUE(started.get());

  ASSERT_TRUE(logs_.wait("connection lost", 1, 60s));
  auto lost = logs_.with("connection lost").front();
  EXPECT_NE(lost.find("error=\"write timed out\""), std::string::npos) << lost;
  const std::uint64_t atLoss = viewer->bytes();
  EXPECT_TRUE(waitUntil([&] { return viewer->bytes() > atLoss + 8 * kMiB; }, 60s));

  // The link made after the stall is read: its hello lists the session, and
  // the local one too unless it started after that hello (then it was
  // announced on its own).
  ASSERT_TRUE(logs_.wait("connected to gateway", 2, 60s));
  ASSERT_TRUE(waitUntil([&] { return of("agent.hello").size() >= 2; }, 60s));
  auto sessions = of("agent.hello").back().at("data").at("sessions").as_array();
  ASSERT_GE(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("id"), "flood");
  if (sessions.size() < 2) {
    EXPECT_TRUE(gw_->waitType("session.created", "local-1"));
  } else {
    EXPECT_EQ(sessions[1].at("id"), "local-1");
  }
  agent_->onLoop([&] { agent_->sessions().close("flood"); });
}

TEST_F(LinkFaultTest, ReconnectAPIThatNeverAnswersEndsByItsDeadlineAndTheCycleGoesOn) {
  startGateway();
  gw_->send("answer reconnect hang");
  gw_->sync();
  Timing t = fastTiming();
  t.apiLimit = 500ms;
  startAgent(configFor("http://127.0.0.1:" + std::to_string(deadPort())), t);

  ASSERT_TRUE(gw_->proc().waitOut("http POST /api/v1/agent/reconnect hang auth=ok"));
  ASSERT_TRUE(logs_.wait("reconnect failed, retrying in 30s"));
  auto failed = logs_.with("reconnect failed, retrying in 30s").front();
  EXPECT_NE(failed.find("error=\"api request: POST " + gw_->url() +
                        "/api/v1/agent/reconnect: timed out after 500ms\""),
            std::string::npos)
      << failed;

  // The API answers again: the next cycle gets the gateway and connects.
  gw_->send("answer reset");
  ASSERT_TRUE(logs_.wait("connected to new gateway", 1, 60s));
  ASSERT_TRUE(gw_->waitType("agent.hello"));
  EXPECT_TRUE(waitUntil([&] { return agent_->state()->status == "connected"; }));
}

TEST_F(LinkFaultTest, SilentLinkIsNoticedByTheIdleLimitWhileAnAnsweringOneStaysUp) {
  startGateway();
  Timing t = fastTiming();
  t.idleLimit = 1s;
  t.pingInterval = 200ms;
  startAgent(configFor(gw_->url()), t);
  ASSERT_TRUE(gw_->waitType("agent.hello"));

  // The gateway sends nothing, but answers the link's pings: many idle
  // limits pass (counted in keep-alives) and the link stays.
  ASSERT_TRUE(waitUntil([&] { return gw_->count("ping") >= 15; }));
  EXPECT_EQ(logs_.with("connection lost").size(), 0u);

  // It stops reading, so the pings go unanswered: the link is given up.
  gw_->send("stall on");
  ASSERT_TRUE(logs_.wait("connection lost"));
  auto lost = logs_.with("connection lost").front();
  EXPECT_NE(lost.find("timeout"), std::string::npos) << lost;
  EXPECT_TRUE(logs_.wait("connected to gateway", 2));
}

TEST_F(LinkFaultTest, ArrivalsThatNameNoSessionAreRefusedWithAWarning) {
  connect();
  const std::string refused[] = {
      R"(send {"type":"client.connected","data":null})",
      R"(send {"type":"client.connected","data":{"session_id":"","cols":80,"rows":24}})",
      R"(send {"type":"client.connected","data":{"cols":80,"rows":24,"shell":"/bin/sh"}})",
      R"(send {"type":"client.disconnected","data":null})",
  };
  for (const auto& m : refused) gw_->send(m);
  // Messages are handled in order: the pong comes after all of them.
  gw_->send("ping");
  ASSERT_TRUE(gw_->waitType("pong"));

  auto connected = logs_.with("invalid client.connected");
  auto disconnected = logs_.with("invalid client.disconnected");
  ASSERT_EQ(connected.size(), 3u);
  ASSERT_EQ(disconnected.size(), 1u);
  connected.push_back(disconnected[0]);
  for (const auto& l : connected) {
    EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
    EXPECT_NE(l.find("error=\"empty session id\""), std::string::npos) << l;
  }
  EXPECT_TRUE(agent_->onLoop([&] { return agent_->sessions().size(); }) == 0);
  EXPECT_EQ(gw_->types(), (std::vector<std::string>{"agent.hello", "pong"}));
}

TEST_F(LinkFaultTest, BurstOfArrivalsCostsNoThread) {
  connect();
  constexpr int kBurst = 40;
  // Threads beyond the agent's own: a sampler watches the burst.
  std::atomic<bool> done{false};
  std::atomic<int> worst{0};
  std::atomic<int> base{-1};
  std::thread sampler([&] {
    base = threadCount();
    while (!done) {
      int threads = threadCount();
      int excess = threads - base;
      if (excess > worst) worst = excess;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return base >= 0; }));
  for (int i = 0; i < kBurst; ++i) gw_->send("open b" + std::to_string(i) + " 80 24 /bin/sh");
  bool allReady = waitUntil([&] { return gw_->count("session.ready") == kBurst; }, 120s);
  done = true;
  sampler.join();
  ASSERT_TRUE(allReady);
  // Sessions cost no thread: at most the resolver's (a reconnect may
  // resolve the gateway's name meanwhile).
  EXPECT_LE(worst.load(), 1) << "threads beyond the agent's own during the burst";
}

// Every API call, the registration included, has one deadline.
TEST(HttpClient, CallThatGetsNoAnswerEndsByItsDeadline) {
  SilentListener silent;
  const std::string api = "http://127.0.0.1:" + std::to_string(silent.port());
  HttpRequest req;
  req.url = api + "/api/v1/agent/reconnect";
  {
    auto r = httpDo(req, ProxyEnv{}, std::stop_token(), 200, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "POST " + req.url + ": timed out after 300ms");
  }
  {
    TestHome home;
    testing::ScopedEnv config("XDG_CONFIG_HOME", home.configHome());
    auto cfg = registerHost(api, "key", "dev", 300ms);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(),
              "register request: POST " + api + "/api/v1/agent/register: timed out after 300ms");
  }
}

}  // namespace
}  // namespace quillvex::agent
