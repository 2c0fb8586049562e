// The completions in a real interactive bash and zsh, each in a pane of a
// private tmux server, with Tab pressed as a user presses it. The built
// program runs as the agent against the stand-in gateway, which opens
// sessions under ids of its own choosing: ordinary ones, and ones made to run
// commands, delete files, break the shell's parsing or split oddly. Only the
// ids that are safe as literal words may be offered, they must be inserted
// whole, and nothing any id holds may run.
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "support/testenv.h"
#include "support/tmux_pane.h"

namespace quillvex::install {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCompletions = std::string(QUILLVEX_SOURCE_DIR) + "/completions";

// The ids the gateway opens sessions under that completion offers, as
// `quillvex list` shows them (their first 12 bytes).
const std::vector<std::string> kSafeIDs = {"0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6", "ab:cd-0001",
                                           "q@h=1,2%+._"};
const std::set<std::string> kOffered = {"0f3c9a12-7b1", "ab:cd-0001", "q@h=1,2%+._"};
// Ids that must never be offered, in the order they are opened (which is
// the order `list` shows them in). Those that a shell would expand empty the
// shell's current folder or write a file into it.
const std::vector<std::string> kUnsafeIDs = {
    "$(rm${IFS}*)", "$(id>pwn1)", "`id>pwn2`", "it's\"q", "sp ace", "nl\n$(id>p5)", ";id>pwn6", "*",
    "?x", "[ab]", "=id", "~x", "-x", "a|b", "\xc3\xa9",
    // Last: a shell that expands the ids in order stops at this one.
    "`id>pwn3"};

using Pane = testing::TmuxPane;

// Waits until one of the pane's rows is `row`; fails the test when it never is.
bool waitForRow(Pane& pane, const std::string& row) {
  return pane
      .waitFor(
          [&](const testing::PaneLook& look) {
            for (const auto& r : look.rows) {
              if (r == row) return true;
            }
            return false;
          },
          "the row \"" + row + "\"")
      .has_value();
}

constexpr std::string_view kPrompt = "qv> ";

class InteractiveCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = testing::findTmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
    testing::writeFile(files_.file("token"), "token-1", 0600);
    testing::writeFile(files_.file("key"), "setup-key-1", 0600);
    gw_ = std::make_unique<testing::Standin>(std::vector<std::string>{
        "--token-file", files_.file("token"), "--setup-key-file", files_.file("key")});
    auto reg = testing::runProcess(
        {testing::programPath(), "register", "--setup-key", "-", "--api", gw_->url()}, env(),
        "setup-key-1\n");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    agent_ = std::make_unique<testing::Child>(
        std::vector<std::string>{testing::programPath(), "run"}, env());
    ASSERT_TRUE(gw_->proc().waitOut("ws connected")) << agent_->errText();

    std::vector<std::string> ids = kSafeIDs;
    ids.insert(ids.end(), kUnsafeIDs.begin(), kUnsafeIDs.end());
    for (const auto& id : ids) {
      boost::json::object data{{"session_id", id}, {"cols", 80}, {"rows", 24}};
      gw_->send("send " + boost::json::serialize(boost::json::object{{"type", "client.connected"},
                                                                     {"data", std::move(data)}}));
    }
    for (const auto& id : ids) {
      ASSERT_TRUE(gw_->waitType("session.ready", id)) << id << "\n" << agent_->errText();
    }
    testing::writeFile(work_.file("keep"), "keep");
  }

  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    EXPECT_TRUE(agent_->wait()) << agent_->errText();
  }

  // The environment of the agent and of the shells: a private home, the
  // built program on PATH.
  std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    const std::string prog = testing::programPath();
    extra.emplace("PATH", prog.substr(0, prog.rfind('/')) + ":/usr/bin:/bin");
    extra.emplace("SHELL", "/bin/sh");
    extra.emplace("TMUX", std::nullopt);
    extra.emplace("TERM", "xterm-256color");
    extra.emplace("HISTFILE", "/dev/null");
    // Line editing in the emacs mode, whose keys the test presses.
    extra.emplace("EDITOR", std::nullopt);
    extra.emplace("VISUAL", std::nullopt);
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }

  // The files in the shell's current folder.
  std::set<std::string> workFiles() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(work_.path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // Drives the shell in `pane` (Tab pressed `tabsToList` times lists the
  // candidates when they share no beginning) through the completions of
  // attach and kill.
  void exercise(Pane& pane, int tabsToList) {
    // tmux cuts the prompt's trailing blank.
    ASSERT_TRUE(waitForRow(pane, std::string(kPrompt.substr(0, kPrompt.size() - 1))));

    // Every id offered is a safe one, and all of them are.
    pane.type("quillvex attach ");
    for (int i = 0; i < tabsToList; ++i) pane.press({"Tab"});
    std::set<std::string> shown;
    pane.waitFor(
        [&](const testing::PaneLook& look) {
          shown.clear();
          for (const auto& row : look.text()) {
            if (row.starts_with(kPrompt)) continue;
            std::istringstream words(row);
            for (std::string w; words >> w;) shown.insert(w);
          }
          return shown == kOffered;
        },
        "exactly the safe ids");
    EXPECT_EQ(workFiles(), std::set<std::string>{"keep"}) << "an id ran in the shell";

    // A unique beginning completes to the whole id, ':' '@' '=' and all,
    // also after a part of it up to a character that splits bash's words.
    const struct {
      std::string typed, line;
    } cases[] = {
        {"quillvex attach ab", "quillvex attach ab:cd-0001"},
        {"quillvex kill ab:", "quillvex kill ab:cd-0001"},
        {"quillvex a q", "quillvex a q@h=1,2%+._"},
        {"quillvex attach q@h=1", "quillvex attach q@h=1,2%+._"},
        {"quillvex kill 0f", "quillvex kill 0f3c9a12-7b1"},
    };
    for (const auto& c : cases) {
      pane.press({"C-u", "C-l"});
      pane.type(c.typed);
      pane.press({"Tab"});
      EXPECT_TRUE(waitForRow(pane, std::string(kPrompt) + c.line)) << c.typed;
    }
    EXPECT_EQ(workFiles(), std::set<std::string>{"keep"}) << "an id ran in the shell";
  }

  std::string tmux_;
  testing::TestHome home_;
  testing::TempDir files_, work_;
  std::unique_ptr<testing::Standin> gw_;
  std::unique_ptr<testing::Child> agent_;
};

TEST_F(InteractiveCompletion, BashOffersOnlySafeIdsAndRunsNone) {
  testing::writeFile(files_.file("bashrc"), "source " + kCompletions +
                                                "/quillvex.bash\n"
                                                "PS1='" +
                                                std::string(kPrompt) + "'\n");
  Pane pane(tmux_, env({{"INPUTRC", "/dev/null"}}),
            {"/bin/bash", "--noprofile", "--rcfile", files_.file("bashrc"), "-i"}, 120, 40,
            work_.path());
  exercise(pane, 2);
}

TEST_F(InteractiveCompletion, ZshOffersOnlySafeIdsAndRunsNone) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  testing::writeFile(files_.file(".zshenv"), "unsetopt GLOBAL_RCS\n");
  testing::writeFile(files_.file(".zshrc"), "fpath=(" + kCompletions +
                                                " $fpath)\n"
                                                "autoload -Uz compinit\n"
                                                "compinit -u -D\n"
                                                "PS1='" +
                                                std::string(kPrompt) + "'\n");
  Pane pane(tmux_, env({{"ZDOTDIR", files_.path()}}), {"/usr/bin/zsh", "-i"}, 120, 40,
            work_.path());
  exercise(pane, 1);
}

}  // namespace
}  // namespace quillvex::install
