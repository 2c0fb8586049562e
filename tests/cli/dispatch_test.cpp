#include "cli/dispatch.h"

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "localipc/client.h"
#include "localipc/socket.h"
#include "service/stub_systemctl.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::programPath;
using testing::runProcess;
using testing::StubSystemctl;
using testing::TestHome;

const std::string kUsage =
    "Usage: quillvex <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  version           Show agent version\n"
    "  register          Register this host with the API\n"
    "  run               Run the agent in foreground (used by the service)\n"
    "  status            Show service state and gateway connection\n"
    "  unregister        Remove local configuration\n"
    "\n"
    "Service lifecycle:\n"
    "  start             Start the quillvex service\n"
    "  stop              Stop the quillvex service\n"
    "  restart           Restart the quillvex service\n"
    "  enable            Enable autostart at boot/login\n"
    "  disable           Disable autostart\n"
    "  install-service   Install the service file (systemd)\n"
    "  uninstall-service Remove the service file\n"
    "\n"
    "Local session management (requires the service to be running):\n"
    "  list              List active PTY sessions\n"
    "  attach [id]       Attach to a session; if there is only one, id may be omitted\n"
    "  new               Create a new session and attach to it\n"
    "  kill <id>         Kill a session\n"
    "\n"
    "Detach from an attached session with Ctrl+B d (sends SIGINT with Ctrl+C as usual).\n";

struct ProgramCase {
  std::vector<std::string> args;  // after the program path
  std::string out;
  std::string err;
  int exitCode;
};

TEST(Dispatch, ProgramOutputAndExitStatus) {
  const std::string version = std::string(kVersion) + "\n";
  const ProgramCase cases[] = {
      {{}, "", kUsage + "error: command required\n", 1},
      {{"version"}, version, "", 0},
      {{"version", "extra", "--flag"}, version, "", 0},
      {{"-v", "x"}, version, "", 0},
      {{"--version", "--help"}, version, "", 0},
      {{"help"}, "", kUsage + "error: unknown command: help\n", 1},
      {{"-h"}, "", kUsage + "error: unknown command: -h\n", 1},
      {{"--help"}, "", kUsage + "error: unknown command: --help\n", 1},
      {{"Version"}, "", kUsage + "error: unknown command: Version\n", 1},
      {{"versio"}, "", kUsage + "error: unknown command: versio\n", 1},
      {{"", "version"}, "", kUsage + "error: unknown command: \n", 1},
      {{"frob nicate", "x"}, "", kUsage + "error: unknown command: frob nicate\n", 1},
  };
  TestHome home;
  for (const auto& c : cases) {
    std::vector<std::string> argv{programPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string name = c.args.empty() ? "(none)" : "'" + c.args[0] + "'";
    SCOPED_TRACE("args " + name);
    auto res = runProcess(argv, home.env());
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.exitCode, c.exitCode);
  }
}

TEST(Dispatch, WhatCountsAsAHelpRequest) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"-h"}, true},  {{"--help"}, true},    {{"-help"}, true},
      {{"--h"}, true}, {{"abc", "-h"}, true}, {{"-shell", "/bin/sh", "--help", "x"}, true},
      {{}, false},     {{"--", "-h"}, false}, {{"help"}, false},
      {{"-H"}, false}, {{"--helpme"}, false}, {{"--help=1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHelpRequest(c.args), c.help) << ::testing::PrintToString(c.args);
  }
}

// Every command that a user may ask for help answers with its usage and
// status 0 and does nothing else, wherever the help option stands before a
// "--": the configuration stays, systemctl is not run (nor the unit written),
// nothing dials the agent's socket and no agent starts.
TEST(Dispatch, HelpAfterACommandOnlyPrintsItsUsage) {
  TestHome home;
  StubSystemctl stub;
  const std::string config = home.configHome() + "/quillvex/agent.yaml";
  std::filesystem::create_directories(home.configHome() + "/quillvex");
  testing::writeFile(config,
                     "api_url: http://127.0.0.1:9\n"
                     "gateway_url: ws://127.0.0.1:9/ws\n"
                     "agent_token: token-of-the-help-test\n"
                     "host_id: h-1\n"
                     "device_name: box\n",
                     0600);
  // Something listens on the agent's socket and never answers: a command
  // that dials it leaves a connection in its queue.
  auto listener = localipc::Listener::bind(home.runtimeDir() + "/quillvex-agent.sock");
  ASSERT_TRUE(listener) << listener.error().text();
  ASSERT_TRUE((*listener)->listen());
  const auto env = home.env(
      {{"PATH", stub.pathValue()}, {"SHELL", "/bin/sh"}, {localipc::kCallTimeoutSetting, "1000"}});

  for (const Command& c : commands()) {
    const std::string name(c.name);
    const bool printsVersion = c.handler == commands()[0].handler;
    if (printsVersion || name == "handover-formats") {
      EXPECT_EQ(c.help, Help::None) << name;
      continue;
    }
    EXPECT_NE(c.help, Help::None) << name;
    for (const std::vector<std::string>& rest : {std::vector<std::string>{"--help"},
                                                 {"-h"},
                                                 {"some-word", "--help"},
                                                 {"-x", "-h", "--", "y"}}) {
      std::vector<std::string> argv{programPath(), name};
      argv.insert(argv.end(), rest.begin(), rest.end());
      SCOPED_TRACE(::testing::PrintToString(argv));
      auto r = runProcess(argv, env, "", std::chrono::seconds(20));
      EXPECT_EQ(r.exitCode, 0) << r.err;
      if (c.help == Help::Usage) {
        EXPECT_TRUE(c.usage.starts_with("Usage: quillvex ")) << c.usage;
        EXPECT_EQ(r.out, c.usage);
        EXPECT_EQ(r.err, "");
      } else {
        // The option parser's own usage, as for a help option it parses.
        const std::string parserName = name == "n" ? "new" : name;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Usage of " + parserName + ":\n")) << r.err;
        EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
      }
    }
  }

  EXPECT_TRUE(std::filesystem::exists(config));
  EXPECT_EQ(stub.calls(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/.config/systemd/user/quillvex.service"));
  const int pending = ::accept4((*listener)->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(pending, 0) << "a command dialled the agent's socket";
  EXPECT_EQ(errno, EAGAIN);
}

// A table of recording handlers drives the rules for handing on arguments.
std::vector<std::string> gReceived;
int gCalls = 0;
base::Result<> record(Args args) {
  ++gCalls;
  gReceived.assign(args.begin(), args.end());
  return {};
}
base::Result<> failing(Args) {
  return base::fail("handler failed");
}

TEST(Dispatch, HandsArgumentsAsTheRowSays) {
  const Command table[] = {
      {"attach", record, true},
      {"a", record, true},
      {"list", record, false},
      {"boom", failing, false},
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {{"prog", "attach", "abc"}, {"abc"}},
      {{"prog", "a"}, {}},
      {{"prog", "attach", "x", "", "-y"}, {"x", "", "-y"}},
      {{"prog", "list", "extra"}, {}},
  };
  for (const auto& c : cases) {
    gReceived = {"untouched"};
    gCalls = 0;
    auto r = runWith(table, c.args);
    ASSERT_TRUE(r.has_value()) << c.args[1];
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(gReceived, c.received) << c.args[1];
  }
  // A handler's error comes back unchanged.
  std::vector<std::string> boom{"prog", "boom"};
  auto r = runWith(table, boom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "handler failed");
}

}  // namespace
}  // namespace quillvex::cli
