// The agent in this process against the stand-in gateway and API, with the
// lifecycle's waits shortened: messages and their order, sessions driven
// from the gateway, the loss of the link, reconnects and the API fallback.
#include "agent/agent.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/harness.h"
#include "base/log.h"
#include "config/config.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

TEST(AgentState, NewAgentReadsConnecting) {
  TestHome home;
  testing::ScopedEnv xdg("XDG_RUNTIME_DIR", home.runtimeDir());
  LogCapture logs;
  auto a = std::make_unique<Agent>(
      config::Config{"http://api", "https://gw:1", "t", "host-9", "dev-9"}, logs.logger());
  auto s = a->statusSnapshot();
  EXPECT_EQ(s.status, "connecting");
  EXPECT_EQ(s.gatewayURL, "https://gw:1");
  EXPECT_EQ(s.hostID, "host-9");
  EXPECT_EQ(s.deviceName, "dev-9");
  EXPECT_TRUE(s.connectedAt.isZero());
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.reconnectAttempt, 0);
  EXPECT_EQ(s.sessions, 0);
  // Without a connection every send is dropped with "not connected".
  auto r = a->sendEnvelope("ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not connected");
}

TEST_F(AgentTest, HelloComesFirstAndIsEmptyWithoutSessions) {
  connect();
  auto all = gw_->received();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(json::serialize(all.front()), R"({"type":"agent.hello","data":{}})");
  EXPECT_TRUE(logs_.wait("connected to gateway"));
  EXPECT_EQ(
      logs_.with("connected to gateway").front().find("url=" + gw_->url()) != std::string::npos,
      true);
  EXPECT_TRUE(waitUntil([&] { return agent_->state()->status == "connected"; }));
  EXPECT_FALSE(agent_->state()->connectedAt.isZero());
  EXPECT_EQ(logs_.with("local ipc listening").size(), 1u);
}

TEST_F(AgentTest, PingIsAnsweredOnceAndOddMessagesAreDroppedWithTheLinkKept) {
  connect();
  gw_->send(R"(send {"type":"ping","data":{"anything":[1,2]}})");
  ASSERT_TRUE(gw_->waitType("pong"));
  EXPECT_EQ(json::serialize(of("pong").front()), R"({"type":"pong","data":null})");

  // Not JSON, a type that is not text, unknown and differently cased types,
  // payloads that do not decode: all dropped, the link stays.
  for (const std::string bad :
       {"send this is not json", R"(send {"type":5})", R"(send {"type":"Ping"})",
        R"(send {"type":"pong","data":null})", R"(send {"type":"session.resize","data":"x"})",
        R"(send {"type":"session.data"})"}) {
    gw_->send(bad);
  }
  gw_->send(
      R"(send {"type":"client.connected","data":{"session_id":"big","cols":70000,"rows":10}})");
  gw_->send(R"(send {"type":"client.disconnected"})");
  ASSERT_TRUE(logs_.wait("invalid client.disconnected"));
  auto cc = logs_.with("invalid client.connected");
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_NE(cc[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(cc[0].find("70000"), std::string::npos) << cc[0];
  EXPECT_NE(logs_.with("invalid client.disconnected")[0].find(
                "no data in message type client.disconnected"),
            std::string::npos);

  gw_->send("ping");
  ASSERT_TRUE(waitUntil([&] { return gw_->count("pong") == 2; }));
  auto lines = gw_->proc().outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ws connected"), 1);
  EXPECT_EQ(logs_.with("connection lost").size(), 0u);
  EXPECT_TRUE(agent_->onLoop([&] { return agent_->sessions().listSessions(); })
                  .empty());  // "big" started nothing
}

TEST_F(AgentTest, NewSessionOrderKeystrokesOutputAndResize) {
  connect();
  open("sess-1", "100 30");
  auto t = gw_->types("sess-1");
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 3),
            (std::vector<std::string>{"session.created", "session.updated", "session.ready"}));
  auto created = of("session.created").front().at("data").at("snapshot").as_object();
  EXPECT_EQ(created.at("subscribers"), 0);
  EXPECT_EQ(created.at("cols"), 100);
  EXPECT_EQ(created.at("rows"), 30);
  EXPECT_EQ(created.at("shell"), "/bin/sh");
  EXPECT_EQ(of("session.updated").front().at("data").at("snapshot").at("subscribers"), 1);

  gw_->send("type sess-1 echo hello-$((6*7))\\n");
  EXPECT_TRUE(gw_->waitOutput("sess-1", "hello-42"));

  gw_->send("resize sess-1 90 20");
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& u : of("session.updated")) {
      const auto& s = u.at("data").at("snapshot");
      if (s.at("cols") == 90 && s.at("rows") == 20) return true;
    }
    return false;
  }));
  gw_->send("type sess-1 stty size\\n");
  EXPECT_TRUE(gw_->waitOutput("sess-1", "20 90"));
}

TEST_F(AgentTest, OutputOfABusySessionFollowsTheReadyAndResumedMessages) {
  // A "shell" that never stops printing: its output races the handler's
  // messages, and must still come after "session.ready" and, on a resume,
  // after the replay, "session.updated" and "session.resumed". The flood is
  // read by type only, without decoding it.
  std::string busy = files_.file("busy.sh");
  testing::writeFile(busy, "#!/bin/sh\nwhile :; do echo tick; done\n");
  ASSERT_EQ(::chmod(busy.c_str(), 0755), 0);
  connect();
  // The flood takes a while to drain through the stand-in under a sanitizer
  // and a busy machine.
  constexpr std::chrono::seconds kFloodBound{120};
  std::size_t line = 0, next = 0;
  // The first `n` types from `line` on, once that many have arrived.
  auto firstTypes = [&](std::size_t n) {
    std::vector<std::string> t;
    waitUntil(
        [&] {
          t = gw_->typesFrom(line, &next);
          return t.size() >= n;
        },
        kFloodBound);
    if (t.size() > n) t.resize(n);
    return t;
  };
  // Waits until no message has arrived for a while.
  auto settle = [&] {
    std::size_t last = SIZE_MAX;
    return waitUntil(
        [&] {
          gw_->typesFrom(SIZE_MAX, &next);
          bool settled = next == last;
          last = next;
          if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return settled;
        },
        kFloodBound);
  };
  gw_->sync();
  gw_->typesFrom(SIZE_MAX, &line);
  gw_->send("open busy 80 24 " + busy);
  EXPECT_EQ(firstTypes(4), (std::vector<std::string>{"session.created", "session.updated",
                                                     "session.ready", "session.data"}));

  for (int round = 1; round <= 3; ++round) {
    // Detached, the session keeps printing into its scrollback only.
    gw_->send("disconnect busy");
    ASSERT_TRUE(settle());
    line = next;
    gw_->send("open busy 80 24");
    EXPECT_EQ(firstTypes(3),
              (std::vector<std::string>{"session.data", "session.updated", "session.resumed"}))
        << "round " << round;
  }
  gw_->send("close busy");
  ASSERT_TRUE(gw_->waitType("session.closed", "busy"));
}

TEST_F(AgentTest, SecondClientConnectedResumesWithScrollbackThenResumed) {
  connect();
  open("sess-r");
  gw_->send("type sess-r echo mark-$((1+1))\\n");
  ASSERT_TRUE(gw_->waitOutput("sess-r", "mark-2"));
  // Let the shell finish its prompt: the output stays the same for a while.
  std::string last;
  ASSERT_TRUE(waitUntil([&] {
    std::string now = gw_->output("sess-r");
    bool settled = now == last;
    last = now;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return settled;
  }));
  std::size_t before = gw_->received().size();
  std::string outputBefore = gw_->output("sess-r");

  gw_->send("open sess-r 80 24");
  ASSERT_TRUE(gw_->waitType("session.resumed", "sess-r"));
  auto all = gw_->received();
  std::vector<json::object> after(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(after.size(), 2u) << json::serialize(json::value_from(after));
  EXPECT_EQ(after[0].at("type"), "session.data");  // the whole scrollback, once
  auto replay = base::base64Decode(std::string_view(after[0].at("data").at("data").as_string()));
  ASSERT_TRUE(replay);
  // The replay is the whole scrollback: what the gateway saw, preceded by
  // whatever the shell wrote before the first subscriber was added.
  ASSERT_GE(replay->size(), outputBefore.size());
  EXPECT_EQ(replay->substr(replay->size() - outputBefore.size()), outputBefore);
  EXPECT_EQ(after[1].at("type"),
            "session.resumed");  // no second session.updated: replaced, count unchanged
}

// A resume's replay goes without the terminal's queries, the one the
// scrollback's end cuts included (its rest, live, is left out too); live
// output after it keeps them.
TEST_F(AgentTest, ResumeReplayLeavesQueriesOutLiveOutputKeepsThem) {
  testing::TempDir dir;
  const std::string asker = dir.file("asker.sh");
  testing::writeFile(asker, R"(stty -echo
printf 'a\033[6n\033[>c\033]11;?\007b\n'
printf 'x\033[6'
read y
printf 'n\033[c\n'
)",
                     0644);
  connect();
  open("sess-q");
  gw_->send("type sess-q sh " + asker + "\\n");
  ASSERT_TRUE(gw_->waitOutput("sess-q", "b\r\nx\x1b[6"));
  const std::size_t before = gw_->received().size();
  gw_->send("open sess-q 80 24");
  ASSERT_TRUE(gw_->waitType("session.resumed", "sess-q"));
  gw_->send("type sess-q \\n");
  ASSERT_TRUE(gw_->waitOutput("sess-q", "b\r\nx\x1b[c\r\n"));
  std::string replay, live;
  bool resumed = false;
  const auto all = gw_->received();
  for (auto it = all.begin() + static_cast<long>(before); it != all.end(); ++it) {
    if (it->at("type") == "session.resumed") resumed = true;
    if (it->at("type") != "session.data") continue;
    (resumed ? live : replay) +=
        *base::base64Decode(std::string_view(it->at("data").at("data").as_string()));
  }
  EXPECT_TRUE(replay.ends_with("ab\r\nx")) << replay;
  EXPECT_EQ(replay.find("\x1b[6n"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("\x1b[>c"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("\x1b]"), std::string::npos) << replay;
  EXPECT_TRUE(live.starts_with("\x1b[c\r\n")) << live;
}

TEST_F(AgentTest, LocallyCreatedSessionIsResumedByTheGateway) {
  connect();
  ASSERT_TRUE(agent_->onLoop(
      [&] { return agent_->sessions().startSession("local-1", "/bin/sh", 80, 24).has_value(); }));
  ASSERT_TRUE(gw_->waitType("session.created", "local-1"));
  gw_->send("open local-1 80 24");
  ASSERT_TRUE(gw_->waitType("session.resumed", "local-1"));
  EXPECT_EQ(gw_->count("session.ready"), 0u);
}

TEST_F(AgentTest, DisconnectDetachesTheGatewayAndLeavesTheSessionRunning) {
  connect();
  open("sess-d");
  gw_->send("disconnect sess-d");
  ASSERT_TRUE(waitUntil([&] {
    auto u = of("session.updated");
    return u.size() >= 2 && u.back().at("data").at("snapshot").at("subscribers") == 0;
  }));
  auto list = agent_->onLoop([&] { return agent_->sessions().listSessions(); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].subscribers, 0);
  // Output no longer reaches the gateway.
  std::size_t n = gw_->received().size();
  agent_->onLoop([&] {
    agent_->sessions().write("sess-d", base::base64Encode(std::string_view("echo quiet\n")));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gw_->received().size(), n);
}

TEST_F(AgentTest, ClosedSessionsReportMinusOneOrTheShellsOwnExitCode) {
  connect();
  open("killed");
  open("exits");
  gw_->send("close killed bye");
  auto k = gw_->waitType("session.closed", "killed");
  ASSERT_TRUE(k);
  EXPECT_EQ(json::serialize(*k),
            R"({"type":"session.closed","data":{"session_id":"killed","exit_code":-1}})");
  gw_->send("type exits exit 3\\n");
  auto e = gw_->waitType("session.closed", "exits");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at("data").at("exit_code"), 3);
}

TEST_F(AgentTest, ShellThatCannotStartIsReportedClosed) {
  connect();
  gw_->send("open abc 80 24 /nonexistent/shell");
  auto c = gw_->waitType("session.closed", "abc");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("data").at("exit_code"), -1);
  auto w = logs_.with("start session failed");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("session_id=abc "), std::string::npos) << w[0];
  EXPECT_EQ(gw_->count("session.created"), 0u);
}

TEST_F(AgentTest, LostLinkDetachesTheGatewayEverywhereAndReconnectsWithAFreshHello) {
  connect();
  open("one");
  ASSERT_TRUE(agent_->onLoop(
      [&] { return agent_->sessions().startSession("two", "/bin/sh", 80, 24).has_value(); }));
  ASSERT_TRUE(gw_->waitType("session.created", "two"));

  gw_->send("drop");
  ASSERT_TRUE(logs_.wait("connection lost"));
  ASSERT_TRUE(logs_.wait("connected to gateway", 2));
  ASSERT_TRUE(waitUntil([&] { return of("agent.hello").size() == 2; }));
  auto sessions = of("agent.hello").back().at("data").at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].at("id"), "one");  // oldest first
  EXPECT_EQ(sessions[1].at("id"), "two");
  EXPECT_EQ(sessions[0].at("subscribers"), 0);  // the gateway subscriber went with the link
  for (const auto& s : agent_->onLoop([&] { return agent_->sessions().listSessions(); }))
    EXPECT_EQ(s.subscribers, 0) << s.id;
  auto lost = logs_.with("connection lost").front();
  EXPECT_NE(lost.find("level=WARN"), std::string::npos);
  EXPECT_NE(lost.find("error=\"read: "), std::string::npos) << lost;
}

TEST_F(AgentTest, KeepAliveGoesOutOnItsInterval) {
  startGateway();
  Timing t = fastTiming();
  t.pingInterval = std::chrono::milliseconds(100);
  startAgent(configFor(gw_->url()), t);
  ASSERT_TRUE(waitUntil([&] { return gw_->count("ping") >= 2; }));
  EXPECT_EQ(json::serialize(of("ping").front()), R"({"type":"ping","data":null})");
}

TEST_F(AgentTest, FirstDialFailureReadsReconnectingWithAttemptZero) {
  startGateway();
  int port = deadPort();
  Timing t = fastTiming();
  t.reconnectStep = std::chrono::seconds(30);
  startAgent(configFor("http://127.0.0.1:" + std::to_string(port)), t);
  ASSERT_TRUE(logs_.wait("connection lost"));
  ASSERT_TRUE(waitUntil([&] { return agent_->state()->status == "reconnecting"; }));
  auto s = agent_->state();
  EXPECT_EQ(s->reconnectAttempt, 0);
  EXPECT_EQ(s->lastError.rfind("dial 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << s->lastError;
  // Stop during the wait ends Run at once, with success.
  auto began = std::chrono::steady_clock::now();
  stopAgent();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

TEST_F(AgentTest, FiveFailedTriesThenTheAPIHandsOutANewGatewayThatIsSaved) {
  startGateway();
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  auto cfg = configFor(dead);
  ASSERT_TRUE(config::save(cfg));
  startAgent(cfg);
  ASSERT_TRUE(logs_.wait("connected to new gateway"));
  ASSERT_TRUE(gw_->waitType("agent.hello"));

  auto failed = logs_.with("reconnect failed");
  ASSERT_EQ(failed.size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_NE(failed[n - 1].find("attempt=" + std::to_string(n) + " "), std::string::npos)
        << failed[n - 1];
  }
  EXPECT_EQ(logs_.with("gateway unreachable, requesting new gateway from API").size(), 1u);
  EXPECT_NE(logs_.with("connected to new gateway")[0].find("url=" + gw_->url()), std::string::npos);
  EXPECT_TRUE(gw_->proc().waitOut("http POST /api/v1/agent/reconnect 200 auth=ok"));
  auto saved = config::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->gatewayURL, gw_->url());
  EXPECT_EQ(saved->agentToken, kToken);
  EXPECT_TRUE(waitUntil([&] { return agent_->state()->status == "connected"; }));
  EXPECT_EQ(agent_->state()->gatewayURL, gw_->url());
}

TEST_F(AgentTest, APIRefusalEndsTheCycleWithAnErrorAndAPause) {
  startGateway();
  gw_->send("answer reconnect 401 {\"error\":\"no\"}");
  gw_->sync();
  startAgent(configFor("http://127.0.0.1:" + std::to_string(deadPort())));
  ASSERT_TRUE(logs_.wait("reconnect failed, retrying in 30s"));
  auto e = logs_.with("reconnect failed, retrying in 30s").front();
  EXPECT_NE(e.find("level=ERROR"), std::string::npos);
  EXPECT_NE(e.find("error=\"api returned 401\""), std::string::npos) << e;
  // After the pause a fresh dial (state "connecting", attempt and error kept)
  // fails again and a new cycle begins.
  ASSERT_TRUE(logs_.wait("connection lost", 2));
  auto lines = logs_.lines();
  auto pos = [&](const std::string& msg, int nth) {
    int seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("msg=\"" + msg + "\"") != std::string::npos && ++seen == nth) return i;
    }
    return lines.size();
  };
  EXPECT_LT(pos("reconnect failed, retrying in 30s", 1), pos("connection lost", 2));
}

// A refused token is named once per run of refusals, whether the gateway's
// handshake or the reconnect call refuses it; the usual lines and retries go
// on beside it, and a refusal after a good connection is named again.
TEST_F(AgentTest, RefusedTokenIsLoggedOnceUntilTheNextConnection) {
  const std::string kRejected = "service rejected the agent's token";
  startGateway();
  // Another refusal of the handshake is not the token's.
  gw_->send("answer ws 503");
  gw_->sync();
  startAgent(configFor(gw_->url()));
  ASSERT_TRUE(logs_.wait("reconnect failed", 2));
  EXPECT_TRUE(logs_.with(kRejected).empty());

  gw_->send("answer ws 401");
  gw_->send("answer reconnect 403");
  gw_->sync();
  // Two whole cycles after the switch: five tries and the API call each.
  const std::size_t cyclesBefore = logs_.with("reconnect failed, retrying in 30s").size();
  ASSERT_TRUE(logs_.wait("reconnect failed, retrying in 30s", cyclesBefore + 2));
  ASSERT_EQ(logs_.with(kRejected).size(), 1u);
  const std::string line = logs_.with(kRejected).front();
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"dial 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("declined with HTTP 401\""), std::string::npos) << line;
  EXPECT_NE(line.find("hint=\"`quillvex register` registers this host again\""), std::string::npos)
      << line;
  // The lifecycle's own lines go on as before.
  EXPECT_NE(
      logs_.with("reconnect failed, retrying in 30s").back().find("error=\"api returned 403\""),
      std::string::npos);
  // It is named at the first refusal, before the retry that met it is logged.
  auto lines = logs_.lines();
  std::size_t rejectedAt = lines.size(), firstRefusedTry = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (rejectedAt == lines.size() && lines[i].find(kRejected) != std::string::npos) rejectedAt = i;
    if (firstRefusedTry == lines.size() && lines[i].find("HTTP 401") != std::string::npos &&
        lines[i].find("msg=\"reconnect failed\"") != std::string::npos) {
      firstRefusedTry = i;
    }
  }
  EXPECT_LT(rejectedAt, firstRefusedTry);

  // Accepted again: the row ends. A refusal after the next loss is named anew.
  // The log and the stand-in tell when: polling the state record while the
  // agent republishes it this fast draws a race report from ThreadSanitizer
  // inside GCC 12's std::atomic<std::shared_ptr>, which it cannot follow.
  gw_->send("answer reset");
  ASSERT_TRUE(logs_.wait("connected to gateway"));
  ASSERT_TRUE(gw_->proc().waitOut("ws connected"));
  gw_->send("answer ws 403");
  gw_->send("drop");
  ASSERT_TRUE(logs_.wait(kRejected, 2));
  EXPECT_NE(logs_.with(kRejected).back().find("declined with HTTP 403"), std::string::npos);
}

TEST_F(AgentTest, SecureGatewayVerifiedAgainstTheTrustedCA) {
  TempDir pkiDir;
  auto pki = testing::TestPKI::make(pkiDir.path());
  testing::ScopedEnv ca("SSL_CERT_FILE", pki.caFile);
  startGateway({"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  ASSERT_EQ(gw_->url().rfind("https://", 0), 0u);
  // Connect by name: SNI and the name check use "localhost".
  std::string byName = gw_->url();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  startAgent(configFor(byName));
  ASSERT_TRUE(gw_->waitType("agent.hello"));
  open("tls-1");
  gw_->send("type tls-1 echo over-$((2*3))-tls\\n");
  EXPECT_TRUE(gw_->waitOutput("tls-1", "over-6-tls"));
}

TEST_F(AgentTest, UntrustedCertificateIsRefused) {
  TempDir pkiDir;
  auto pki = testing::TestPKI::make(pkiDir.path());
  startGateway({"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  startAgent(configFor(gw_->url()));
  ASSERT_TRUE(logs_.wait("connection lost"));
  auto lost = logs_.with("connection lost").front();
  EXPECT_NE(lost.find("certificate verify failed"), std::string::npos) << lost;
  EXPECT_EQ(gw_->proc().waitOut("ws connected", std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace quillvex::agent
