// "register", "run" and "unregister" as the built program runs them, against
// the stand-in service, in a private home.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::Child;
using testing::ProcessResult;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;

const std::string kToken = "agent+token/for=tests";

const std::string kRegisterUsage =
    "Usage of register:\n"
    "  -api string\n"
    "    \tAPI URL (required)\n"
    "  -name string\n"
    "    \tDevice name (default: hostname)\n"
    "  -setup-key string\n"
    "    \tSetup key for registration (required)\n";

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), kToken, 0600);
    testing::writeFile(files_.file("key"), "setup-key-1", 0600);
  }

  std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.emplace("SHELL", "/bin/sh");
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }

  ProcessResult quillvex(std::vector<std::string> args, const std::string& input = "",
                         std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), testing::programPath());
    return testing::runProcess(args, env(std::move(extra)), input);
  }

  std::vector<std::string> apiArgs() {
    return {"--token-file",     files_.file("token"), "--setup-key-file",
            files_.file("key"), "--host-id",          "h-42"};
  }

  std::string configPath() const { return home_.configHome() + "/quillvex/agent.yaml"; }
  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  TestHome home_;
  TempDir files_;
};

TEST_F(AgentCommands, RegisterOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{"register", "--api", "http://127.0.0.1:1"},
       1,
       kRegisterUsage + "error: --setup-key and --api are required\n"},
      {{"register", "--help"}, 0, kRegisterUsage},
      {{"register", "-h"}, 0, kRegisterUsage},
      {{"register", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kRegisterUsage},
      {{"register", "--api"}, 2, "flag needs an argument: -api\n" + kRegisterUsage},
      // Parsing stops at the first positional argument.
      {{"register", "now", "--setup-key", "k", "--api", "http://127.0.0.1:1"},
       1,
       kRegisterUsage + "error: --setup-key and --api are required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = quillvex(c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

TEST_F(AgentCommands, RegisterPrintsTheResultAndKeepsTheKeyOutOfTheArguments) {
  Standin api(apiArgs());
  // "-" reads the setup key from standard input.
  auto r = quillvex({"register", "--setup-key", "-", "-api=" + api.url(), "--name", "box"},
                    "setup-key-1\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Registered successfully!\n  Host ID:  h-42\n  Gateway:  " + api.url() +
                       "\n  Config:   " + configPath() + "\n");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::readFile(configPath()).find(kToken), std::string::npos);

  // Without -name the host name is the device name; a failed registration
  // is the API's status.
  auto again = quillvex({"register", "--setup-key", "-", "--api", api.url()}, "wrong\n");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "error: registration failed: HTTP 401\n");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_TRUE(api.proc().waitOut("\"device_name\":\"" + std::string(host) + "\""));
}

TEST_F(AgentCommands, RunWithoutConfigurationFailsAtOnce) {
  auto r = quillvex({"run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: config not found at " + configPath() +
                       " \u2014 run 'quillvex register' first\n");
}

TEST_F(AgentCommands, UnregisterRemovesTheFileAndSucceedsWithoutOne) {
  testing::writeFile(files_.file("dummy"), "");
  std::filesystem::create_directories(home_.configHome() + "/quillvex");
  testing::writeFile(configPath(), "api_url: http://x\n", 0600);
  for (int i = 0; i < 2; ++i) {
    auto r = quillvex({"unregister", "ignored"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Config removed. Host still registered in API \u2014 delete via web dashboard.\n");
    EXPECT_FALSE(std::filesystem::exists(configPath()));
  }
}

// Registers over TLS, runs the agent against the secure gateway, drives a
// session, refuses a second agent, and stops on SIGTERM.
TEST_F(AgentCommands, RunOverWssServesSessionsAndStopsCleanly) {
  TempDir pkiDir;
  auto pki = testing::TestPKI::make(pkiDir.path());
  auto args = apiArgs();
  args.insert(args.end(), {"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  Standin svc(args);
  std::map<std::string, std::optional<std::string>> tls{{"SSL_CERT_FILE", pki.caFile}};

  auto reg = quillvex({"register", "--setup-key", "-", "--api", svc.url(), "--name", "box"},
                      "setup-key-1\n", tls);
  ASSERT_EQ(reg.exitCode, 0) << reg.err;

  Child agent({testing::programPath(), "run", "extra", "args"}, env(tls));
  ASSERT_TRUE(svc.waitType("agent.hello"));
  auto start = agent.waitErr("msg=\"starting agent\"");
  ASSERT_TRUE(start);
  EXPECT_NE(
      start->find("level=INFO msg=\"starting agent\" host_id=h-42 device=box gateway=" + svc.url()),
      std::string::npos)
      << *start;
  ASSERT_TRUE(agent.waitErr("msg=\"connected to gateway\""));
  EXPECT_TRUE(agent.waitErr("msg=\"local ipc listening\" socket=" + socketPath()));

  svc.send("open s1 80 24 /bin/sh");
  ASSERT_TRUE(svc.waitType("session.ready", "s1"));
  svc.send("type s1 echo pid=$$.\\n");
  // The echoed command line reads "pid=$$."; the answer has digits.
  std::smatch m;
  const std::regex answer("pid=([0-9]+)\\.");
  std::string out;
  ASSERT_TRUE(testing::waitUntil([&] {
    out = svc.output("s1");
    return std::regex_search(out, m, answer);
  }));
  pid_t shell = std::stoi(m[1].str());
  ASSERT_EQ(kill(shell, 0), 0);

  // A second agent of the same user is refused.
  auto second = quillvex({"run"}, "", tls);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("error: start local ipc server: agent already running (socket " +
                            socketPath() + " is responsive)\n"),
            std::string::npos)
      << second.err;

  // SIGTERM, then a second signal while stopping: an orderly stop, status 0.
  agent.signal(SIGTERM);
  agent.signal(SIGINT);
  auto code = agent.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << agent.errText();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_TRUE(testing::waitUntil([&] { return kill(shell, 0) != 0; }));
  EXPECT_EQ(agent.errText().find(kToken), std::string::npos);
  EXPECT_EQ(agent.errText().find("agent%2Btoken"), std::string::npos);
  EXPECT_EQ(second.err.find(kToken), std::string::npos);
}

// A gateway that refuses the token: the agent says so, once, with what to
// do, and keeps to its retries.
TEST_F(AgentCommands, RunWithARefusedTokenSaysHowToRegisterAgain) {
  Standin svc(apiArgs());
  auto reg = quillvex({"register", "--setup-key", "-", "--api", svc.url()}, "setup-key-1\n");
  ASSERT_EQ(reg.exitCode, 0) << reg.err;
  svc.send("answer ws 401");
  svc.sync();

  Child agent({testing::programPath(), "run"}, env());
  auto line = agent.waitErr("msg=\"service rejected the agent's token\"");
  ASSERT_TRUE(line) << agent.errText();
  EXPECT_NE(line->find("level=ERROR msg=\"service rejected the agent's token\" error=\"dial "),
            std::string::npos)
      << *line;
  EXPECT_NE(line->find(": websocket handshake: declined with HTTP 401\" hint=\"`quillvex "
                       "register` registers this host again\""),
            std::string::npos)
      << *line;
  ASSERT_TRUE(agent.waitErr("msg=\"connection lost\""));
  agent.signal(SIGTERM);
  auto code = agent.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << agent.errText();
  EXPECT_EQ(agent.errText().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quillvex::cli
