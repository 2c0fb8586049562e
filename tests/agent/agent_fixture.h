// The fixture of the tests that run an agent in this process against the
// stand-in gateway and API, with the lifecycle's waits shortened.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/harness.h"
#include "base/log.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/testenv.h"

namespace quillvex::agent {

using testing::LogCapture;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;
using testing::waitUntil;
namespace json = boost::json;

// A token with every character the query form must encode.
inline const std::string kToken = "tok+en/with=signs";

// A loopback port that nothing listens on.
inline int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline Timing fastTiming() {
  Timing t;
  t.dialLimit = std::chrono::seconds(5);
  t.reconnectStep = std::chrono::milliseconds(40);
  t.cyclePause = std::chrono::milliseconds(300);
  return t;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFile(files_.file("token"), kToken, 0600); }

  void TearDown() override {
    stopAgent();
    // The token never reaches a log line or an error text.
    for (const auto& l : logs_.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    for (const auto& l : logs_.lines()) EXPECT_EQ(l.find("tok%2Ben"), std::string::npos) << l;
  }

  void startGateway(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--token-file", files_.file("token")};
    args.insert(args.end(), extra.begin(), extra.end());
    gw_ = std::make_unique<Standin>(args);
  }

  config::Config configFor(const std::string& gatewayURL) {
    return config::Config{gw_ ? gw_->url() : "http://127.0.0.1:1", gatewayURL, kToken, "host-1",
                          "dev-1"};
  }

  void startAgent(const config::Config& cfg, Timing timing = fastTiming()) {
    agent_ = std::make_unique<Agent>(cfg, logs_.logger(), timing);
    runner_ = std::thread([this] {
      auto r = agent_->run(stop_.get_token());
      std::lock_guard lock(resultMu_);
      result_ = r;
    });
  }

  void stopAgent() {
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
    agent_.reset();
  }

  // Starts the gateway and an agent connected to it; waits for the hello.
  void connect(std::vector<std::string> extra = {}) {
    startGateway(extra);
    startAgent(configFor(gw_->url()));
    ASSERT_TRUE(gw_->waitType("agent.hello"));
  }

  // Opens a session from the gateway and waits for the agent's answer.
  void open(const std::string& sid, const std::string& size = "80 24") {
    gw_->send("open " + sid + " " + size + " /bin/sh");
    ASSERT_TRUE(gw_->waitType("session.ready", sid)) << sid;
  }

  // The envelopes of one type, in order.
  std::vector<json::object> of(const std::string& type) {
    std::vector<json::object> out;
    for (const auto& o : gw_->received()) {
      if (o.at("type") == type.c_str()) out.push_back(o);
    }
    return out;
  }

  TestHome home_;
  testing::ScopedEnv envHome_{"HOME", home_.home()};
  testing::ScopedEnv envConfig_{"XDG_CONFIG_HOME", home_.configHome()};
  testing::ScopedEnv envRun_{"XDG_RUNTIME_DIR", home_.runtimeDir()};
  testing::ScopedEnv envShell_{"SHELL", "/bin/sh"};
  TempDir files_;
  LogCapture logs_;
  std::unique_ptr<Standin> gw_;
  std::unique_ptr<Agent> agent_;
  std::stop_source stop_;
  std::thread runner_;
  std::mutex resultMu_;
  std::optional<base::Result<>> result_;
};

// A listener that never answers: the TCP connect succeeds, the upgrade hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quillvex::agent
