// The session commands against the agent as the user runs it: the built
// program registered with the stand-in service and run in the foreground, in
// a private home. What a stopped agent costs a client, and what a session's
// own shell may do with the session it runs in.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "attach/attach_harness.h"
#include "localipc/client.h"
#include "service/stub_systemctl.h"
#include "support/testenv.h"
#include "support/tmux_pane.h"

namespace quillvex::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProcessResult;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;

class RunningAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), "running-agent-token", 0600);
    testing::writeFile(files_.file("key"), "running-agent-key", 0600);
    svc_ = std::make_unique<Standin>(std::vector<std::string>{
        "--token-file", files_.file("token"), "--setup-key-file", files_.file("key")});
    auto reg = quillvex({"register", "--setup-key", "-", "--api", svc_->url(), "--name", "box"},
                        "running-agent-key\n");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    agent_ = std::make_unique<Child>(command({"run"}), env());
    ASSERT_TRUE(agent_->waitErr("msg=\"connected to gateway\"", 30s)) << agent_->errText();
    ASSERT_TRUE(svc_->waitType("agent.hello"));
  }
  void TearDown() override {
    // A stopped agent must go on to its end (and its shells with it).
    if (agent_) agent_->signal(SIGCONT);
  }

  std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.emplace("SHELL", "/bin/sh");
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }
  std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), testing::programPath());
    return args;
  }
  ProcessResult quillvex(std::vector<std::string> args, const std::string& input = "",
                         std::map<std::string, std::optional<std::string>> extra = {}) {
    return testing::runProcess(command(std::move(args)), env(std::move(extra)), input, 30s);
  }
  // Opens a session from the gateway's side, with the id `id`.
  void openSession(const std::string& id) {
    svc_->send("open " + id + " 80 24 /bin/sh");
    ASSERT_TRUE(svc_->waitType("session.ready", id));
  }

  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  TestHome home_;
  TempDir files_;
  std::unique_ptr<Standin> svc_;
  std::unique_ptr<Child> agent_;
};

// A stopped agent (SIGSTOP) takes connections and requests but answers none:
// every command that asks it gives up after the call's time with the socket's
// path and status 1, and says what may still happen when it resumes.
TEST_F(RunningAgent, ClientsGiveUpOnAStoppedAgent) {
  openSession("s1");
  testing::StubSystemctl stub;
  stub.answer("is-active", 0, "active\n");
  stub.answer("is-enabled", 0, "enabled\n");
  agent_->signal(SIGSTOP);

  const std::string notAnswering = "error: agent does not answer (socket " + socketPath() + ")";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"list"}, notAnswering + "\n"},
      {{"kill", "s1"},
       notAnswering + " \u2014 the kill may still take effect if the agent resumes\n"},
      {{"attach", "s1"}, notAnswering + "\n"},
      {{"new"}, notAnswering + " \u2014 the session may still be created if the agent resumes\n"},
  };
  const std::map<std::string, std::optional<std::string>> quick{
      {localipc::kCallTimeoutSetting, "500"}, {"PATH", stub.pathValue()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto start = std::chrono::steady_clock::now();
    auto r = quillvex(c.args, "", quick);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // status reports it inside its block and succeeds.
  auto status = quillvex({"status"}, "", quick);
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Connection:  unknown (agent does not answer (socket " + socketPath() +
                            "))\n"),
            std::string::npos)
      << status.out;

  // Resumed, the agent carries out the kill that was left in its socket, and
  // answers again.
  agent_->signal(SIGCONT);
  EXPECT_TRUE(svc_->waitType("session.closed", "s1"));
  auto list = quillvex({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
}

// A session's shell knows its session (QUILLVEX_SESSION); attach run there
// refuses that session, by full id or by prefix, and does not pick it when
// no id is given. Nothing feeds the session its own output.
TEST_F(RunningAgent, AttachInsideASessionRefusesThatSession) {
  openSession("demo");
  testing::PtyProgram outer(command({"attach", "demo"}), env());
  outer.waitFor(" [quillvex] sess:demo ");  // the status bar: attached
  outer.type("echo \"id=$QUILLVEX_SESSION.\"\r");
  std::size_t at = outer.waitFor("id=demo.");

  const std::string program = testing::programPath();
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"attach demo", "error: cannot attach to session demo from inside it"},
      {"a de", "error: cannot attach to session demo from inside it"},
      {"attach", "error: no other session to attach to (this shell runs in session demo)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string tag = "rc" + std::to_string(n++) + "=";
    outer.type(program + " " + c.args + "; echo \"" + tag + "$?.\"\r");
    at = outer.waitFor(c.error + "\r\n", at);
    at = outer.waitFor(tag + "1.", at);
  }
  // The refusals printed their lines and nothing more: no output loop.
  EXPECT_LT(outer.screen().size(), 64u * 1024) << outer.screen().size();
  EXPECT_LT(svc_->output("demo").size(), 64u * 1024);

  outer.type(
      "\x02"
      "d");
  EXPECT_EQ(outer.waitExit(), 0);
}

// What a program asked the terminal (here the cursor's position, the
// terminal's attributes and its background colour) is answered by the
// terminal that was attached then, and by no terminal that attaches later:
// a second attach, in a real terminal (a tmux pane) that answers such
// queries, shows the scrollback and types nothing into the shell, and a
// command typed then is all the shell gets.
TEST_F(RunningAgent, ReattachingTypesNoAnswerToAQueryInTheScrollback) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  openSession("asked");
  const auto paneEnv = env({{"TMUX", std::nullopt}, {"TERM", "xterm-256color"}});
  const auto hasRow = [](const testing::PaneLook& look, auto pred) {
    for (const auto& row : look.rows) {
      if (pred(row)) return true;
    }
    return false;
  };
  {
    testing::TmuxPane pane(tmux, paneEnv, command({"attach", "asked"}), 100, 30);
    ASSERT_TRUE(pane.waitFor(
        [&](const auto& l) {
          return hasRow(l, [](auto& r) { return r.find("[quillvex]") != r.npos; });
        },
        "the status bar"));
    pane.type("printf '\\033[6n\\033[c\\033]11;?\\007'\n");
    // The terminal attached now answers: the answers land on the shell's
    // command line (echoed as ^[...), which is then cleared.
    ASSERT_TRUE(pane.waitFor(
        [&](const auto& l) { return hasRow(l, [](auto& r) { return r.find("R^[[?") != r.npos; }); },
        "the live answers echoed"));
    pane.press({"C-u"});
    pane.type("echo one-$((0+1))\n");
    ASSERT_TRUE(pane.waitFor(
        [&](const auto& l) { return hasRow(l, [](auto& r) { return r == "one-1"; }); }, "one-1"));
    pane.press({"C-b", "d"});
  }

  testing::TmuxPane pane(tmux, paneEnv, command({"attach", "asked"}), 100, 30);
  // The scrollback, queries and all, has been shown.
  ASSERT_TRUE(
      pane.waitFor([&](const auto& l) { return hasRow(l, [](auto& r) { return r == "one-1"; }); },
                   "the scrollback"));
  pane.type("echo two-$((1+1))\n");
  const auto look =
      pane.waitFor([&](const auto& l) { return hasRow(l, [](auto& r) { return r == "two-2"; }); },
                   "the marker command's output");
  ASSERT_TRUE(look);
  std::size_t row = 0;
  while (look->rows[row] != "two-2") ++row;
  ASSERT_GT(row, 0u);
  // The prompt ("$ ", or "# " for root), then the command alone.
  EXPECT_EQ(look->rows[row - 1].substr(1), " echo two-$((1+1))") << look->dump();
  EXPECT_EQ(svc_->output("asked").find("two-2"), svc_->output("asked").rfind("two-2"));
}

}  // namespace
}  // namespace quillvex::cli
