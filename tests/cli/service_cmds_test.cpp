// The seven service commands, run as the user runs them: the built program in
// a private HOME, with a stand-in systemctl first on PATH.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/stub_systemctl.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::ProcessResult;
using testing::StubSystemctl;
using testing::TestHome;

// The unit file as it must be written, byte for byte.
constexpr std::string_view kExpectedUnit =
    "[Unit]\n"
    "Description=Quillvex Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/quillvex run\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

class ServiceCmdsTest : public ::testing::Test {
 protected:
  TestHome home_;
  StubSystemctl stub_;

  std::string unitPath() const { return home_.home() + "/.config/systemd/user/quillvex.service"; }

  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("PATH", stub_.pathValue());
    args.insert(args.begin(), testing::programPath());
    return testing::runProcess(args, home_.env(env));
  }
};

TEST_F(ServiceCmdsTest, EachCommandRunsItsSystemctlAndPrintsItsLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{"start"}, "quillvex started\n", {"--user start quillvex"}},
      {{"stop", "now", "--please"}, "quillvex stopped\n", {"--user stop quillvex"}},
      {{"restart"}, "quillvex restarted\n", {"--user restart quillvex"}},
      {{"enable"}, "autostart enabled\n", {"--user enable quillvex"}},
      {{"disable"}, "autostart disabled\n", {"--user disable quillvex"}},
  };
  for (const auto& c : cases) {
    StubSystemctl stub;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), testing::programPath());
    ProcessResult r = testing::runProcess(args, home_.env({{"PATH", stub.pathValue()}}));
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stub.calls(), c.calls) << c.args[0];
  }
}

TEST_F(ServiceCmdsTest, InstallWritesTheExactUnitReloadsAndEnables) {
  ProcessResult r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "service installed and enabled for autostart\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::readFile(unitPath()), kExpectedUnit);
  EXPECT_EQ(kExpectedUnit.size(), 218u);
  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable quillvex"}));

  r = run({"uninstall-service"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "service uninstalled\n");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable quillvex",
                                      "--user stop quillvex", "--user disable quillvex",
                                      "--user daemon-reload"}));
}

TEST_F(ServiceCmdsTest, InstallWithFailedEnableWarnsAndSucceeds) {
  stub_.answer("enable", 1, "",
               "Failed to enable unit: Unit file quillvex.service does not exist.\n");
  ProcessResult r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "warning: enable failed: systemctl enable quillvex: exit status 1: Failed to enable "
            "unit: Unit file quillvex.service does not exist.\n");
  EXPECT_EQ(r.out, "service installed and enabled for autostart\n");
  EXPECT_EQ(testing::readFile(unitPath()), kExpectedUnit);
}

TEST_F(ServiceCmdsTest, InstallWithFailedReloadFailsAndLeavesTheUnit) {
  stub_.answer("daemon-reload", 1, "Failed to connect to bus: No medium found\n");
  ProcessResult r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: systemctl daemon-reload: exit status 1: Failed to connect to bus: No medium "
            "found\n");
  EXPECT_EQ(testing::readFile(unitPath()), kExpectedUnit);
  EXPECT_EQ(stub_.calls(), std::vector<std::string>{"--user daemon-reload"}) << "no enable";
}

TEST_F(ServiceCmdsTest, UninstallWhenNeverInstalledSucceedsDespiteFailures) {
  for (const char* sub : {"stop", "disable", "daemon-reload"}) {
    stub_.answer(sub, 5, "", "Unit quillvex.service not loaded.\n");
  }
  ProcessResult r = run({"uninstall-service"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "service uninstalled\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user stop quillvex", "--user disable quillvex",
                                      "--user daemon-reload"}));
}

TEST_F(ServiceCmdsTest, FailedSystemctlGivesTheRunnerErrorAndStatusOne) {
  for (const char* verb : {"start", "stop", "restart", "enable", "disable"}) {
    stub_.answer(verb, 5, "",
                 "Failed to " + std::string(verb) + " quillvex.service: Unit not found.\n");
    ProcessResult r = run({verb});
    EXPECT_EQ(r.exitCode, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "error: systemctl " + std::string(verb) +
                         " quillvex: exit status 5: Failed to " + verb +
                         " quillvex.service: Unit not found.\n");
  }
}

TEST_F(ServiceCmdsTest, EmptyHomeFailsEveryCommandBeforeAnySystemctlRun) {
  for (const char* cmd :
       {"start", "stop", "restart", "enable", "disable", "install-service", "uninstall-service"}) {
    ProcessResult r = run({cmd}, {{"HOME", ""}});
    EXPECT_EQ(r.exitCode, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err, "error: home dir: $HOME is not defined\n") << cmd;
  }
  EXPECT_TRUE(stub_.calls().empty());
}

}  // namespace
}  // namespace quillvex::cli
