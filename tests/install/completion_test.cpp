// The bash completion, loaded into a real bash and asked for candidates as
// bash asks when Tab is pressed, with the built program and a control server
// (with real sessions) in the test process standing in for the running agent.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/control_server.h"
#include "base/log.h"
#include "install/user_commands.h"
#include "session/manager.h"
#include "support/control_agent.h"
#include "support/testenv.h"

namespace quillvex::install {
namespace {

using Words = std::vector<std::string>;

const std::string kScript = std::string(QUILLVEX_SOURCE_DIR) + "/completions/quillvex.bash";

// Loads the completion into bash, sets the words typed so far (the last one
// is the word being completed), calls the function `complete` names for
// quillvex, and prints what it offers, one a line.
constexpr const char* kAsk = R"(
source "$1" || exit 9
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p quillvex) || exit 8
fn=${spec#*-F }
fn=${fn%% *}
"$fn" quillvex "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", home_.runtimeDir());
    homeEnv_.emplace("HOME", home_.home());
    auto started = agent_.startServer();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    for (const char* id :
         {"0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6", "0f3d0000-1111-4222-8333-444455556666"}) {
      ASSERT_TRUE(agent_.loop.call([&] { return agent_.mgr->startSession(id, "/bin/sh", 80, 24); }))
          << id;
    }
  }

  // The candidates for `words`, sorted; words[0] is the program as typed.
  Words candidates(const Words& words,
                   std::map<std::string, std::optional<std::string>> extra = {}) {
    std::vector<std::string> argv = {"/bin/bash", "--noprofile", "--norc", "-c",
                                     kAsk,        "bash",        kScript};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testing::runProcess(argv, home_.env(extra));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(words);
    Words out;
    std::string::size_type at = 0;
    while (at < r.out.size()) {
      auto nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      if (nl > at) out.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TestHome home_;
  std::optional<testing::ScopedEnv> runtimeEnv_, homeEnv_;
  base::Logger logger_{2, base::Level::Warn};
  testing::ControlAgent agent_{logger_, 64 * 1024};
};

TEST_F(CompletionTest, CommandsAndAliasesAreEveryCommandOfTheUsage) {
  Words want;
  for (const auto& name : userCommands()) {
    if (!name.starts_with("-")) want.push_back(name);
  }
  ASSERT_THAT(want, ::testing::Contains("ls"));
  std::sort(want.begin(), want.end());
  const std::string prog = testing::programPath();
  EXPECT_EQ(candidates({prog, ""}), want);
  EXPECT_EQ(candidates({prog, "a"}), (Words{"a", "attach"}));
  EXPECT_EQ(candidates({prog, "un"}), (Words{"uninstall-service", "unregister"}));
  EXPECT_EQ(candidates({prog, "st"}), (Words{"start", "status", "stop"}));
}

TEST_F(CompletionTest, AttachAndKillOfferTheRunningSessions) {
  const Words both = {"0f3c9a12-7b1", "0f3d0000-111"};
  const std::string prog = testing::programPath();
  EXPECT_EQ(candidates({prog, "attach", ""}), both);
  EXPECT_EQ(candidates({prog, "a", "0f3c"}), Words{"0f3c9a12-7b1"});
  EXPECT_EQ(candidates({prog, "kill", "0f3"}), both);
  EXPECT_EQ(candidates({prog, "kill", "0f3c9a12-7b1", ""}), Words{}) << "one id only";
  EXPECT_EQ(candidates({prog, "list", ""}), Words{});

  // Typed by name, the program is the one on PATH.
  const std::string dir = prog.substr(0, prog.rfind('/'));
  EXPECT_EQ(candidates({"quillvex", "attach", ""}, {{"PATH", dir + ":/usr/bin:/bin"}}), both);

  // With no agent running there is nothing to offer, and nothing is printed.
  agent_.loop.call([&] { agent_.server.reset(); });
  EXPECT_EQ(candidates({prog, "attach", ""}), Words{});
}

TEST_F(CompletionTest, RegisterAndNewOfferTheirOptionsInTheFormTyped) {
  const std::string prog = testing::programPath();
  struct Case {
    Words words;
    Words want;
  };
  const Case cases[] = {
      {{prog, "register", ""}, {"--api", "--help", "--name", "--setup-key"}},
      {{prog, "register", "--s"}, {"--setup-key"}},
      {{prog, "register", "-s"}, {"-setup-key"}},
      {{prog, "register", "--api", ""}, {}},  // a value is due
      {{prog, "register", "--api", "http://x", "--n"}, {"--name"}},
      {{prog, "new", "-"}, {"--cols", "--help", "--rows", "--shell"}},
      {{prog, "n", "-r"}, {"-rows"}},
      {{prog, "new", "-cols", ""}, {}},
      {{prog, "status", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidates(c.words), c.want) << ::testing::PrintToString(c.words);
  }
  // -shell offers the shells the system lists.
  Words shells = candidates({prog, "new", "-shell", "/"});
  EXPECT_THAT(shells, ::testing::Contains("/bin/sh"));
}

}  // namespace
}  // namespace quillvex::install
