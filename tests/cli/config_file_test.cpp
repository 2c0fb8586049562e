// The commands that read the configuration file, run as the user runs them
// with something other than a small regular file in its place: each ends at
// once with the loader's error and status 1, never blocks or runs out of
// memory.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using namespace std::chrono_literals;

TEST(ConfigFileCommands, RunAndStatusRefuseWhatIsNoRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> place;
  } cases[] = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"symlink to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    for (const char* command : {"run", "status"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      testing::TestHome home;
      const std::string path = home.configHome() + "/quillvex/agent.yaml";
      std::filesystem::create_directories(home.configHome() + "/quillvex");
      c.place(path);
      // A hang is cut off (and fails the test) well before the test's own limit.
      auto r = testing::runProcess({testing::programPath(), command}, home.env(), "", 20s);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "error: read config: " + path + ": not a regular file\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace quillvex::cli
