#include "cli/dispatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::programPath;
using testing::runProcess;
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
    "  install-service   Install the service file (systemd/launchd)\n"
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
