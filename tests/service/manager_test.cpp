#include "service/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/stub_systemctl.h"
#include "support/testenv.h"

namespace quillvex::service {
namespace {

using testing::ScopedEnv;
using testing::StubSystemctl;
using testing::TempDir;

// Runs the manager's systemctl calls against a stand-in first on PATH, in a
// private HOME.
class ManagerTest : public ::testing::Test {
 protected:
  StubSystemctl stub_;
  TempDir home_;
  ScopedEnv path_{"PATH", stub_.pathValue()};
  ScopedEnv homeEnv_{"HOME", home_.path()};

  LinuxManager manager() {
    auto m = newLinuxManager();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  // The text of the error systemctl(args) gives, or "ok".
  std::string runText(std::vector<std::string> args) {
    auto r = systemctl(args);
    return r ? "ok" : r.error().text();
  }
};

// Sets the process's file-creation mask and restores it after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UnitPath, FollowsHomeCleanedAndFailsWithoutHome) {
  struct Case {
    std::optional<std::string> home;
    std::string want;  // unit path, or the error text
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.config/systemd/user/quillvex.service"},
      {"/home/u/", "/home/u/.config/systemd/user/quillvex.service"},
      {"//home//u/./x/..", "/home/u/.config/systemd/user/quillvex.service"},
      {"/", "/.config/systemd/user/quillvex.service"},
      {"rel/home", "rel/home/.config/systemd/user/quillvex.service"},
      {"", "home dir: $HOME is not defined"},
      {std::nullopt, "home dir: $HOME is not defined"},
  };
  ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere");  // the unit's place ignores it
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto m = newLinuxManager();
    EXPECT_EQ(m ? m->unitPath() : m.error().text(), c.want) << c.home.value_or("(unset)");
  }
}

TEST_F(ManagerTest, RunnerErrorNamesArgumentsRunErrorAndTrimmedOutput) {
  stub_.answer("start", 5, "",
               "Failed to start quillvex.service: Unit quillvex.service not found.\n");
  EXPECT_EQ(runText({"start", "quillvex"}),
            "systemctl start quillvex: exit status 5: Failed to start quillvex.service: Unit "
            "quillvex.service not found.");

  stub_.answer("stop", 3);
  EXPECT_EQ(runText({"stop", "quillvex"}), "systemctl stop quillvex: exit status 3: ");

  stub_.answer("enable", 0, "Created symlink.\n", "some warning\n");
  EXPECT_EQ(runText({"enable", "quillvex"}), "ok") << "output of a successful run is dropped";

  stub_.script("restart", "kill -9 $$\n");
  EXPECT_EQ(runText({"restart", "quillvex"}), "systemctl restart quillvex: signal: killed: ");

  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user start quillvex", "--user stop quillvex",
                                      "--user enable quillvex", "--user restart quillvex"}));
}

TEST_F(ManagerTest, RunnerKeepsStdoutAndStderrInWrittenOrder) {
  stub_.script("disable", "echo one; echo two >&2; echo three; echo four >&2; echo five; exit 1\n");
  EXPECT_EQ(runText({"disable", "quillvex"}),
            "systemctl disable quillvex: exit status 1: one\ntwo\nthree\nfour\nfive");
}

TEST_F(ManagerTest, RunnerReportsMissingOrUnrunnableSystemctl) {
  TempDir empty;
  {
    ScopedEnv path("PATH", empty.path());
    auto r = systemctl(std::vector<std::string>{"start", "quillvex"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("systemctl start quillvex: ")) << r.error().text();
    EXPECT_NE(r.error().text().find("not found"), std::string::npos) << r.error().text();
  }
  {
    // A relative PATH entry is never searched, even when it holds a systemctl.
    ScopedEnv path("PATH", "bin");
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(stub_.binDir()).parent_path());
    auto r = systemctl(std::vector<std::string>{"start", "quillvex"});
    std::filesystem::current_path(old);
    EXPECT_FALSE(r);
    EXPECT_TRUE(stub_.calls().empty());
  }
  {
    // Found but not executable as a program: the exec failure is the run error.
    testing::writeFile(empty.file("systemctl"),
                       "\x7f"
                       "ELF garbage",
                       0755);
    ScopedEnv path("PATH", empty.path());
    auto r = systemctl(std::vector<std::string>{"stop", "quillvex"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("systemctl stop quillvex: exec " +
                                             empty.file("systemctl") + ": "))
        << r.error().text();
  }
}

TEST_F(ManagerTest, StatusAndIsEnabledMapEveryOutput) {
  struct Case {
    int exit;
    std::string out, err;
    Status status;
    bool enabled;
  };
  const Case cases[] = {
      {0, "active\n", "", Status::Active, false},
      {3, "inactive\n", "", Status::Inactive, false},  // exit status is ignored
      {3, "  failed \n", "", Status::Failed, false},
      {0, "activating\n", "", Status::Unknown, false},
      {0, "Active\n", "", Status::Unknown, false},
      {0, "", "", Status::Unknown, false},
      {1, "", "active\n", Status::Unknown, false},  // standard error is not read
      {0, "enabled\n", "", Status::Unknown, true},
      {0, " enabled \n", "", Status::Unknown, true},
      {0, "enabled-runtime\n", "", Status::Unknown, false},
      {1, "disabled\n", "", Status::Unknown, false},
      {1, "", "enabled\n", Status::Unknown, false},
  };
  LinuxManager m = manager();
  for (const auto& c : cases) {
    stub_.answer("is-active", c.exit, c.out, c.err);
    stub_.answer("is-enabled", c.exit, c.out, c.err);
    EXPECT_EQ(statusText(m.status()), statusText(c.status))
        << "output " << ::testing::PrintToString(c.out);
    EXPECT_EQ(m.isEnabled(), c.enabled) << "output " << ::testing::PrintToString(c.out);
  }
  EXPECT_EQ(stub_.calls().front(), "--user is-active quillvex");
  EXPECT_EQ(stub_.calls()[1], "--user is-enabled quillvex");

  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(m.status(), Status::Unknown) << "systemctl missing";
  EXPECT_FALSE(m.isEnabled()) << "systemctl missing";
}

TEST_F(ManagerTest, InstallCreatesFolderAndFileWithTheirModesAndRewrites) {
  ScopedUmask mask(022);
  LinuxManager m = manager();
  ASSERT_TRUE(m.install());
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat((home_.path() + "/.config/systemd/user").c_str(), &dir), 0);
  ASSERT_EQ(::stat(m.unitPath().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);

  testing::writeFile(m.unitPath(), std::string(1000, 'x'));  // a longer, stale file
  ASSERT_TRUE(m.install());
  EXPECT_EQ(testing::readFile(m.unitPath()), kUnitFile);
  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user daemon-reload"}));
}

TEST_F(ManagerTest, FileSystemFailuresNameTheirStep) {
  LinuxManager m = manager();
  // A file where a folder must go.
  testing::writeFile(home_.file(".config"), "");
  auto r = m.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "mkdir unit dir: mkdir " + home_.file(".config") + ": not a directory");
  std::filesystem::remove(home_.file(".config"));

  // A folder where the unit file must go.
  std::filesystem::create_directories(m.unitPath() + "/sub");
  r = m.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write unit: open " + m.unitPath() + ": is a directory");

  r = m.uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "remove unit: remove " + m.unitPath() + ": is a directory");
  // stop and disable ran; the reload after the removal did not.
  EXPECT_EQ(stub_.calls(),
            (std::vector<std::string>{"--user stop quillvex", "--user disable quillvex"}));
}

}  // namespace
}  // namespace quillvex::service
