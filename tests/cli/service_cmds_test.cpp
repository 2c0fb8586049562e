// The seven service commands, run as the user runs them: the built program in
// a private HOME, with a stand-in systemctl first on PATH.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
using testing::TempDir;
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

// This process's login name, as the program looks it up.
std::string userName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

class ServiceCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // By default the installed program is in place (the built one) and the
    // user lingers, so that no note is printed.
    program_ = testing::programPath();
    lingerDir_ = places_.path();
    testing::writeFile(places_.file(userName()), "");
  }

  TestHome home_;
  StubSystemctl stub_;
  TempDir places_;
  std::string program_;    // the installed program's path
  std::string lingerDir_;  // the linger folder

  std::string unitPath() const { return home_.home() + "/.config/systemd/user/quillvex.service"; }

  // The environment of a run: the stand-in systemctl first on PATH, and the
  // installed program and linger folder as the test has set them.
  std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {},
                               const StubSystemctl* stub = nullptr) {
    extra.emplace("PATH", (stub != nullptr ? *stub : stub_).pathValue());
    extra.emplace("QUILLVEX_TEST_INSTALLED_PROGRAM", program_);
    extra.emplace("QUILLVEX_TEST_LINGER_DIR", lingerDir_);
    return home_.env(extra);
  }

  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), testing::programPath());
    return testing::runProcess(args, env(std::move(extra)));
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
    ProcessResult r = testing::runProcess(args, env({}, &stub));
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

// After their own output, enable and install-service note on standard error
// what would keep the agent from running: a program missing where the unit
// expects it, and a user who does not linger.
TEST_F(ServiceCmdsTest, EnableAndInstallNoteAMissingProgramAndLingeringOff) {
  const std::string user = userName();
  ASSERT_FALSE(user.empty());
  const std::string lingerNote = "note: lingering is off for " + user +
                                 ", so the agent will stop when " + user +
                                 "'s last login ends; to keep it running after logout, run: "
                                 "loginctl enable-linger " +
                                 user + "\n";
  TempDir files;
  testing::writeFile(files.file("plain"), "not a program", 0644);
  ::mkdir(files.file("folder").c_str(), 0755);
  const std::string how =
      ", which the service runs; install it with: sudo cmake --install build/release\n";
  struct Case {
    std::string what;
    std::string program;
    bool lingers;
    std::string notes;
  };
  const Case cases[] = {
      {"all in place", testing::programPath(), true, ""},
      {"lingering off", testing::programPath(), false, lingerNote},
      {"no program", files.file("missing"), true,
       "note: " + files.file("missing") + " does not exist" + how},
      {"program not executable, lingering off", files.file("plain"), false,
       "note: " + files.file("plain") + " is not an executable file" + how + lingerNote},
      {"a folder in its place", files.file("folder"), true,
       "note: " + files.file("folder") + " is not an executable file" + how},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = c.program;
    if (c.lingers) {
      testing::writeFile(places_.file(user), "");
    } else {
      std::filesystem::remove(places_.file(user));
    }
    ProcessResult enable = run({"enable"});
    EXPECT_EQ(enable.exitCode, 0) << enable.err;
    EXPECT_EQ(enable.out, "autostart enabled\n");
    EXPECT_EQ(enable.err, c.notes);

    ProcessResult install = run({"install-service"});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    EXPECT_EQ(install.out, "service installed and enabled for autostart\n");
    EXPECT_EQ(install.err, c.notes);
  }

  // A linger folder that does not exist yet (nobody ever lingered) is off too.
  program_ = testing::programPath();
  lingerDir_ = places_.file("absent");
  ProcessResult r = run({"enable"});
  EXPECT_EQ(r.err, lingerNote);

  // A failed enable prints its error and no note; a failed install-service
  // enable prints the warning, then the notes.
  stub_.answer("enable", 1, "", "Failed to enable unit.\n");
  r = run({"enable"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: systemctl enable quillvex: exit status 1: Failed to enable unit.\n");
  r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "warning: enable failed: systemctl enable quillvex: exit status 1: Failed to enable "
            "unit.\n" +
                lingerNote);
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
