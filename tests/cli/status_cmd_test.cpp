// `status`, run as the user runs it: the built program in a private HOME with
// a stand-in systemctl first on PATH and, where the service is "active", the
// real local control server (or a misbehaving stand-in agent) on the socket.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/control_server.h"
#include "base/log.h"
#include "base/time.h"
#include "cli/commands.h"
#include "localipc/protocol.h"
#include "localipc/socket.h"
#include "service/stub_systemctl.h"
#include "session/manager.h"
#include "support/accepting_listener.h"
#include "support/control_agent.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using localipc::AgentStatus;
using testing::ProcessResult;
using testing::ScopedEnv;
using testing::StubSystemctl;
using testing::TestHome;

constexpr std::string_view kLongToken = "qvat_0123456789abcdefghijklmnopqrstuvwxyz";

class StatusCmdTest : public ::testing::Test {
 protected:
  TestHome home_;
  StubSystemctl stub_;

  std::string configPath() const { return home_.configHome() + "/quillvex/agent.yaml"; }
  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  void writeConfig(std::string_view token = kLongToken) {
    std::filesystem::create_directories(home_.configHome() + "/quillvex");
    testing::writeFile(configPath(),
                       "api_url: https://api.example.test\n"
                       "gateway_url: wss://gw.example.test/ws\n"
                       "agent_token: \"" +
                           std::string(token) +
                           "\"\n"
                           "host_id: host-42\n"
                           "device_name: build box\n",
                       0600);
  }
  // The configuration block, the empty line included.
  std::string configBlock(std::string_view tokenShown = "qvat_01234...wxyz") const {
    return "Config:      " + configPath() + "\n" +
           "Host ID:     host-42\n"
           "Device:      build box\n"
           "API URL:     https://api.example.test\n"
           "Gateway URL: wss://gw.example.test/ws\n"
           "Token:       " +
           std::string(tokenShown) + "\n" + "\n";
  }
  void serviceIs(const std::string& state, const std::string& enabled = "enabled") {
    stub_.answer("is-active", state == "active" ? 0 : 3, state + "\n");
    stub_.answer("is-enabled", enabled == "enabled" ? 0 : 1, enabled + "\n");
  }
  ProcessResult runStatus(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("PATH", stub_.pathValue());
    return testing::runProcess({testing::programPath(), "status", "ignored"}, home_.env(env));
  }
};

// The real control server in this process, answering "status" with whatever
// record the test sets (an empty record function: "status unavailable").
class LocalAgent {
 public:
  LocalAgent(const TestHome& home, bool withStatusFn = true)
      : runtime_("XDG_RUNTIME_DIR", home.runtimeDir()),
        home_("HOME", home.home()),
        logger_([](std::string_view) {}, base::Level::Info) {
    localipc::StatusFn fn;
    if (withStatusFn) {
      fn = [this] {
        std::lock_guard lock(mu_);
        ++calls_;
        AgentStatus st = status_;
        if (connectedAgo_) {
          base::Time now = base::Time::now();
          st.connectedAt = base::Time::fromUnix(
              now.unixSec(), now.nanos() - std::chrono::nanoseconds(*connectedAgo_).count());
        }
        return st;
      };
    }
    auto started = agent_.startServer(std::move(fn));
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
  }

  // The record the next "status" answers with; with `connectedAgo`, its
  // connected_at is set that long before the moment of the answer.
  void set(AgentStatus st, std::optional<std::chrono::nanoseconds> connectedAgo = std::nullopt) {
    std::lock_guard lock(mu_);
    status_ = std::move(st);
    connectedAgo_ = connectedAgo;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  ScopedEnv runtime_, home_;
  base::Logger logger_;
  std::mutex mu_;
  AgentStatus status_;                                    // guarded by mu_
  std::optional<std::chrono::nanoseconds> connectedAgo_;  // guarded by mu_
  int calls_ = 0;                                         // guarded by mu_
  testing::ControlAgent agent_{logger_, 256 * 1024, std::chrono::days{7}};
};

// A stand-in agent that reads one request and then answers with `reply`
// verbatim, or closes without answering when `reply` is empty.
class RawAgent {
 public:
  RawAgent(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    auto l = testing::AcceptingListener::bind(path);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_TRUE(listener_->listen());
    thread_ = std::thread([this] { serve(); });
  }
  ~RawAgent() {
    if (!listener_) return;
    listener_->wake();
    thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_->accept();
      if (!conn) return;
      std::string got;
      char buf[256];
      while (got.find('\n') == std::string::npos) {
        auto n = (*conn)->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      if (!reply_.empty()) static_cast<void>((*conn)->writeAll(reply_));
      (*conn)->close();
    }
  }

  std::string reply_;
  std::unique_ptr<testing::AcceptingListener> listener_;
  std::thread thread_;
};

TEST_F(StatusCmdTest, WithoutConfigurationFailsBeforePrintingAnything) {
  ProcessResult r = runStatus();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: config not found at " + configPath() +
                       " \u2014 run 'quillvex register' first\n");
  EXPECT_TRUE(stub_.calls().empty());
}

TEST_F(StatusCmdTest, ServiceNotActiveEndsTheBlockWithoutTryingTheSocket) {
  writeConfig();
  LocalAgent agent(home_);
  struct Case {
    std::string state, enabled, shownState, shownEnabled;
  };
  const Case cases[] = {
      {"inactive", "enabled", "inactive", "enabled"},
      {"failed", "disabled", "failed", "disabled"},
      {"activating", "static", "unknown", "disabled"},
  };
  for (const auto& c : cases) {
    serviceIs(c.state, c.enabled);
    ProcessResult r = runStatus();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, configBlock() + "Service:     " + c.shownState + "\n" + "Autostart:   " +
                         c.shownEnabled + "\n" + "Connection:  \u2014 (service not running)\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(agent.calls(), 0);
  EXPECT_EQ(stub_.calls().size(), 6u);
  EXPECT_EQ(stub_.calls()[0], "--user is-active quillvex");
  EXPECT_EQ(stub_.calls()[1], "--user is-enabled quillvex");
}

TEST_F(StatusCmdTest, WithoutSystemctlTheServiceIsUnknownAndDisabled) {
  writeConfig();
  testing::TempDir empty;
  ProcessResult r = runStatus({{"PATH", empty.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, configBlock() +
                       "Service:     unknown\n"
                       "Autostart:   disabled\n"
                       "Connection:  \u2014 (service not running)\n");
}

TEST_F(StatusCmdTest, WithoutHomeTheServiceIsUnsupported) {
  writeConfig();  // found through XDG_CONFIG_HOME, which is absolute
  ProcessResult r = runStatus({{"HOME", ""}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, configBlock() + "Service:     unsupported (home dir: $HOME is not defined)\n");
  EXPECT_TRUE(stub_.calls().empty());
}

TEST_F(StatusCmdTest, TokenIsShownInPartOnlyWhenLongEnough) {
  struct Case {
    std::string token, shown;
  };
  const Case cases[] = {
      {std::string(kLongToken), "qvat_01234...wxyz"},
      {"abcdefghijklmno", "abcdefghij...lmno"},  // 15 bytes: one byte stays hidden
      {"abcdefghijklmn", "***"},                 // 14 bytes: would show all of it
      {"secret", "***"},
      {"", "***"},
  };
  serviceIs("inactive");
  for (const auto& c : cases) {
    writeConfig(c.token);
    ProcessResult r = runStatus();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(configBlock(c.shown))) << r.out;
    if (c.token.size() < 15 && !c.token.empty()) {
      EXPECT_EQ(r.out.find(c.token), std::string::npos) << "short token printed";
    }
  }
  EXPECT_EQ(tokenHint("x"), "***");
}

TEST_F(StatusCmdTest, ActiveServiceWithStaleSocketIsUnavailable) {
  writeConfig();
  serviceIs("active");
  {
    // Bound but never listening, then abandoned: the file stays behind.
    auto stale = localipc::Listener::bind(socketPath());
    ASSERT_TRUE(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(socketPath()));
  ProcessResult r = runStatus();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, configBlock() +
                       "Service:     active\n"
                       "Autostart:   enabled\n"
                       "Connection:  unavailable (agent is not running (socket " +
                       socketPath() + "))\n");
}

TEST_F(StatusCmdTest, RunningAgentReportsEachConnectionState) {
  writeConfig();
  serviceIs("active");
  LocalAgent agent(home_);
  struct Case {
    const char* name;
    AgentStatus status;
    std::optional<std::chrono::nanoseconds> connectedAgo;
    std::string lines;
  };
  auto st = [](std::string state, std::int64_t sessions, std::int64_t attempt = 0,
               std::string lastError = "") {
    AgentStatus s;
    s.status = std::move(state);
    s.gatewayURL = "wss://other-gw.example.test/ws";
    s.hostID = "host-42";
    s.deviceName = "build box";
    s.sessions = sessions;
    s.reconnectAttempt = attempt;
    s.lastError = std::move(lastError);
    return s;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"connected an hour ago", st("connected", 2), milliseconds(3725600),
       "Connection:  connected\nConnected:   1h2m6s ago\nSessions:    2\n"},
      {"connected, zero time", st("connected", 0), std::nullopt,
       "Connection:  connected\nSessions:    0\n"},
      {"connecting", st("connecting", 0), std::nullopt,
       "Connection:  connecting\nSessions:    0\n"},
      {"reconnecting, attempt 3",
       st("reconnecting", 1, 3, "dial tcp 10.0.0.1:443: connection refused"), std::nullopt,
       "Connection:  reconnecting (attempt 3)\n"
       "Last error:  dial tcp 10.0.0.1:443: connection refused\n"
       "Sessions:    1\n"},
      {"reconnecting, no attempt yet", st("reconnecting", 0), std::nullopt,
       "Connection:  reconnecting\nSessions:    0\n"},
      {"stopped", st("stopped", 0), std::nullopt, "Connection:  stopped\nSessions:    0\n"},
  };
  for (const auto& c : cases) {
    agent.set(c.status, c.connectedAgo);
    ProcessResult r = runStatus();
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, configBlock() + "Service:     active\nAutostart:   enabled\n" + c.lines)
        << c.name;
  }
  EXPECT_EQ(agent.calls(), static_cast<int>(cases.size()));
}

TEST_F(StatusCmdTest, AgentThatCannotAnswerIsUnknown) {
  writeConfig();
  serviceIs("active", "disabled");
  const std::string head = configBlock() + "Service:     active\nAutostart:   disabled\n";
  {
    LocalAgent agent(home_, /*withStatusFn=*/false);
    ProcessResult r = runStatus();
    EXPECT_EQ(r.out, head + "Connection:  unknown (status unavailable)\n");
    EXPECT_EQ(r.exitCode, 0);
  }
  struct Case {
    std::string reply, line;
  };
  const Case cases[] = {
      {"", "Connection:  unknown (EOF)\n"},
      {"{\"ok\":true}\n", "Connection:  unknown (agent answered without a status record)\n"},
      {"{\"ok\":false}\n", "Connection:  unknown ()\n"},
  };
  for (const auto& c : cases) {
    RawAgent agent(socketPath(), c.reply);
    ProcessResult r = runStatus();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, head + c.line) << "reply " << ::testing::PrintToString(c.reply);
    std::filesystem::remove(socketPath());
  }
}

TEST(AgentStatusLines, ElapsedTimeIsRoundedWithoutDays) {
  const base::Time now = base::Time::fromUnix(1'700'000'000, 0);
  struct Case {
    std::chrono::milliseconds ago;
    std::string shown;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(3725600), "1h2m6s"},
      {std::chrono::milliseconds(2500), "3s"},
      {std::chrono::milliseconds(499), "0s"},
      {std::chrono::hours(26) + std::chrono::minutes(3), "26h3m0s"},
      {std::chrono::milliseconds(-3000), "-3s"},  // connected_at ahead of the clock
  };
  for (const auto& c : cases) {
    AgentStatus st;
    st.status = "connected";
    st.connectedAt = base::Time::fromUnix(now.unixSec(), -std::chrono::nanoseconds(c.ago).count());
    EXPECT_EQ(agentStatusLines(st, now),
              "Connection:  connected\nConnected:   " + c.shown + " ago\nSessions:    0\n");
  }
  AgentStatus st;
  st.status = "reconnecting";
  st.reconnectAttempt = -1;
  EXPECT_EQ(agentStatusLines(st, now), "Connection:  reconnecting\nSessions:    0\n");
}

}  // namespace
}  // namespace quillvex::cli
