// Upgrading the running agent in place, as the built program meets it: the
// program file is replaced by one of another version and the agent gets
// SIGUSR2. Sessions, their scrollback, a local viewer's byte stream, the
// control socket and the process itself go on; a program file that cannot
// take over is refused and nothing changes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "attach/attach_harness.h"
#include "localipc/client.h"
#include "localipc/socket.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::Child;
using testing::PtyProgram;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;

using namespace std::chrono_literals;

constexpr std::string_view kNextVersion = "v9.9.9-next";

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), "upgrade-token", 0600);
    testing::writeFile(files_.file("key"), "upgrade-key", 0600);
    svc_ = std::make_unique<Standin>(std::vector<std::string>{
        "--token-file", files_.file("token"), "--setup-key-file", files_.file("key")});
    // The agent runs from a program file of its own, which the tests replace.
    std::filesystem::create_directories(files_.file("bin"));
    install(QUILLVEX_BIN);
    auto reg = testing::runProcess(
        {program(), "register", "--setup-key", "-", "--api", svc_->url(), "--name", "box"}, env(),
        "upgrade-key\n", 60s);
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    agent_ = std::make_unique<Child>(std::vector<std::string>{program(), "run"}, env());
    ASSERT_TRUE(agent_->waitErr("msg=\"connected to gateway\"", 30s)) << agent_->errText();
    ASSERT_TRUE(svc_->waitType("agent.hello"));
  }

  std::string program() { return files_.file("bin") + "/quillvex"; }

  // Puts `from` in place at program() as an upgrade does: a new file renamed
  // over the old one, which lives on as the running image.
  void install(const std::string& from) {
    const std::string tmp = program() + ".new";
    std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
    ::chmod(tmp.c_str(), 0755);
    std::filesystem::rename(tmp, program());
  }

  std::vector<std::string> env() {
    std::map<std::string, std::optional<std::string>> extra{{"SHELL", "/bin/sh"}};
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }

  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  std::vector<localipc::SessionEntry> list() {
    auto conn = localipc::dialUnix(socketPath());
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    if (!conn) return {};
    auto sessions = localipc::doList(**conn);
    EXPECT_TRUE(sessions.has_value()) << sessions.error().text();
    return sessions ? *sessions : std::vector<localipc::SessionEntry>{};
  }

  std::string agentVersion() {
    auto conn = localipc::dialUnix(socketPath());
    if (!conn) return "";
    auto status = localipc::doStatus(**conn);
    return status && *status ? (*status)->version : "";
  }

  std::size_t errCount(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : agent_->errLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Opens a gateway session that prints `text` and waits until it came.
  void gatewaySession(const std::string& id, const std::string& text) {
    svc_->send("open " + id + " 80 24 /bin/sh");
    ASSERT_TRUE(svc_->waitType("session.ready", id));
    svc_->send("type " + id + " echo " + text + "-$((40+2))\\r");
    ASSERT_TRUE(svc_->waitOutput(id, text + "-42"));
    // And the prompt after it, so that the session prints nothing more.
    ASSERT_TRUE(testing::waitUntil([&] {
      const std::string out = svc_->output(id);
      return out.ends_with("# ") || out.ends_with("$ ");
    }));
  }

  // The gateway resumes session `id` (a client connects to it again); the
  // scrollback replayed.
  std::string resume(const std::string& id) {
    const std::size_t from = svc_->output(id).size();
    std::size_t resumed = 0;
    for (const auto& t : svc_->types(id)) resumed += t == "session.resumed";
    svc_->send("open " + id + " 80 24 /bin/sh");
    EXPECT_TRUE(testing::waitUntil([&] {
      std::size_t n = 0;
      for (const auto& t : svc_->types(id)) n += t == "session.resumed";
      return n > resumed;
    }));
    return svc_->output(id).substr(from);
  }

  TestHome home_;
  TempDir files_;
  std::unique_ptr<Standin> svc_;
  std::unique_ptr<Child> agent_;
};

// The counters <c1>, <c2>, ... a session printed, in the order they came
// (the status bar's sequences may stand between them).
std::vector<long> counters(const std::string& screen) {
  std::vector<long> out;
  static const std::regex kCounter("<c([0-9]+)>");
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), kCounter);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

TEST_F(Upgrade, SessionsViewersAndTheSocketLiveThroughAnUpgrade) {
  // A local viewer on a session that counts without pause, through the
  // upgrade and after it.
  PtyProgram viewer({program(), "new", "--shell", "/bin/sh"}, env(), 80, 24);
  viewer.type("echo vi''ew-ready\r");
  ASSERT_NE(viewer.waitFor("view-ready"), std::string::npos);
  viewer.type("i=0; while [ $i -lt 100000 ]; do i=$((i+1)); echo \"<c$i>\"; sleep 0.005; done\r");
  ASSERT_NE(viewer.waitFor("<c30>"), std::string::npos);

  // One session the gateway watches, one nobody watches.
  gatewaySession("gw-watched", "watched");
  gatewaySession("gw-alone", "alone");
  svc_->send("disconnect gw-alone");
  const std::string watchedBefore = resume("gw-watched");
  ASSERT_NE(watchedBefore.find("watched-42"), std::string::npos);

  const auto before = list();
  ASSERT_EQ(before.size(), 3u);
  const pid_t pid = agent_->pid();

  install(QUILLVEX_NEXT_BIN);
  agent_->signal(SIGUSR2);
  ASSERT_TRUE(agent_->waitErr("msg=\"agent upgraded\"", 30s)) << agent_->errText();
  EXPECT_TRUE(agent_->waitErr("to=" + std::string(kNextVersion)));

  // The same process serves on the same socket, with the same sessions.
  EXPECT_FALSE(agent_->wait(0ms).has_value());
  EXPECT_EQ(agent_->pid(), pid);
  EXPECT_EQ(agentVersion(), kNextVersion);
  const auto after = list();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].createdAt, before[i].createdAt);
    EXPECT_EQ(after[i].shell, before[i].shell);
  }

  // The viewer was never detached, and its stream has no gap and no repeat:
  // counting goes on past the upgrade.
  const std::size_t upgradedAt = viewer.screen().size();
  ASSERT_NE(viewer.waitFor("\r\n", upgradedAt), std::string::npos);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto c = counters(viewer.screen().substr(upgradedAt));
        return c.size() >= 20;
      },
      30s));
  viewer.type("\x03");
  viewer.type("echo ty''ped-$((6*7))\r");
  ASSERT_NE(viewer.waitFor("typed-42", upgradedAt), std::string::npos);
  const auto seen = counters(viewer.screen());
  ASSERT_GE(seen.size(), 50u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], static_cast<long>(i) + 1)
        << "at " << i << " in " << ::testing::PrintToString(viewer.screen());
  }
  EXPECT_EQ(viewer.screen().find("detached"), std::string::npos);

  // The gateway link came back with every session listed, and a resume
  // replays the same scrollback.
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") == 2; }, 30s));
  const auto hello = svc_->received();
  std::size_t listed = 0;
  for (auto it = hello.rbegin(); it != hello.rend(); ++it) {
    if (it->at("type") != "agent.hello") continue;
    listed = it->at("data").at("sessions").as_array().size();
    break;
  }
  EXPECT_EQ(listed, 3u);
  EXPECT_EQ(resume("gw-watched"), watchedBefore);
  EXPECT_EQ(errCount("level=ERROR"), 0u) << agent_->errText();
}

// A program file that cannot take over is refused with the reason; the
// agent serves on as it was: same sessions, same gateway link.
TEST_F(Upgrade, AProgramFileThatCannotTakeOverIsRefused) {
  struct Case {
    std::string name;
    std::string script;  // the program file's text; empty: no file at all
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", "", "stat: no such file or directory"},
      {"exits at once", "#!/bin/sh\nexit 3\n", "exited with exit status 3"},
      {"older format", "#!/bin/sh\necho 0\n", "reads handover formats 0, not 1"},
  };
  gatewaySession("gw-kept", "kept");
  const auto before = list();
  ASSERT_EQ(before.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(program());
    if (!c.script.empty()) testing::writeFile(program(), c.script, 0755);
    const std::size_t refusals = errCount("msg=\"upgrade refused\"");
    agent_->signal(SIGUSR2);
    ASSERT_TRUE(
        testing::waitUntil([&] { return errCount("msg=\"upgrade refused\"") > refusals; }, 30s))
        << agent_->errText();
    const auto lines = agent_->errLines();
    std::string refused;
    for (const auto& l : lines) {
      if (l.find("msg=\"upgrade refused\"") != std::string::npos) refused = l;
    }
    EXPECT_NE(refused.find("level=ERROR"), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
    const auto now = list();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, before[0].id);
    EXPECT_FALSE(agent_->wait(0ms).has_value());
  }
  svc_->send("type gw-kept echo still-$((40+2))\\r");
  EXPECT_TRUE(svc_->waitOutput("gw-kept", "still-42"));
  EXPECT_EQ(svc_->count("agent.hello"), 1u);
  EXPECT_EQ(errCount("agent upgraded"), 0u);
}

}  // namespace
}  // namespace quillvex::cli
