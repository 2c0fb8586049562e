// The list and kill commands as the user runs them: the built program against
// a control server running in this test process, with a private HOME and
// XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_requests.h"
#include "agent/control_server.h"
#include "base/log.h"
#include "base/time.h"
#include "localipc/protocol.h"
#include "session/manager.h"
#include "support/accepting_listener.h"
#include "support/control_agent.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using quillvex::testing::programPath;
using quillvex::testing::runProcess;
using quillvex::testing::ScopedEnv;
using quillvex::testing::TestHome;
using quillvex::testing::waitUntil;

const std::string kNoSessions = "no active sessions \u2014 create one with `quillvex new`\n";

// Session ids and shells are chosen by the gateway: these would set the
// terminal's title, clear the screen, or break a line if printed raw.
const std::string kTitleID = "\x1b]0;PWNED\x07zz";
const std::string kClearID = "\x1b[2J\x1b[Hab\ncd-and-more";

// True when `text` holds a byte that a terminal acts on (C0 controls other
// than the line feed, DEL).
bool hasRawControl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
  }
  return false;
}

class SessionCmds : public ::testing::Test {
 protected:
  SessionCmds() : runtime_("XDG_RUNTIME_DIR", home_.runtimeDir()) {}

  void startServer() {
    auto started = agent_.startServer();
    ASSERT_TRUE(started) << started.error().text();
  }

  // Starts a shell under `id` on the agent's loop.
  bool startSession(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    return agent_.loop.call(
        [&] { return agent_.mgr->startSession(id, "/bin/sh", cols, rows).has_value(); });
  }
  std::size_t sessionCount() {
    return agent_.loop.call([&] { return agent_.mgr->size(); });
  }

  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), programPath());
    return runProcess(args, home_.env());
  }

  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  TestHome home_;
  ScopedEnv runtime_;
  base::Logger logger_{[](std::string_view) {}, base::Level::Error};
  testing::ControlAgent agent_{logger_, 256 * 1024, std::chrono::days{7}};
};

TEST_F(SessionCmds, NoAgentRunning) {
  const std::string notRunning = "error: agent is not running (socket " + socketPath() +
                                 ") \u2014 start it with `quillvex run`\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"ls"}, {"kill", "0f3c"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, notRunning) << args[0];
  }
  // A socket file nobody listens on reads the same.
  {
    auto l = testing::AcceptingListener::bind(socketPath());
    ASSERT_TRUE(l);
  }
  auto r = run({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, notRunning);
}

TEST_F(SessionCmds, ListWithoutSessions) {
  startServer();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"ls"}, {"list", "--all"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args.back();
    EXPECT_EQ(r.out, kNoSessions) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

TEST_F(SessionCmds, ListShowsTheAgentsSessionsOldestFirst) {
  startServer();
  auto first = agent::newSessionID();
  auto second = agent::newSessionID();
  ASSERT_TRUE(startSession(*first, 120, 40));
  ASSERT_TRUE(startSession(*second, 0, 0));
  auto r = run({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Columns: widest cell plus 2 (ID 12+2, SHELL 7+2, SIZE 6+2, CLIENTS 7+2).
  const std::regex want("ID            SHELL    SIZE    CLIENTS  AGE\n" + first->substr(0, 12) +
                        "  /bin/sh  120x40  0        [0-9]+s\n" + second->substr(0, 12) +
                        "  /bin/sh  80x24   0        [0-9]+s\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

// An answer with a known creation time, from a stand-in agent that answers
// one list request, shows the exact table.
TEST_F(SessionCmds, ListTableLayout) {
  auto l = testing::AcceptingListener::bind(socketPath());
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->listen());
  const base::Time created = base::Time::fromUnix(base::Time::now().unixSec() - 65, 0);
  std::thread agent([&] {
    auto conn = (*l)->accept();
    ASSERT_TRUE(conn);
    localipc::JsonReader reader(**conn);
    auto cmd = localipc::readCmd(reader);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->op, "list");
    localipc::Resp resp{.ok = true,
                        .sessions = {{.id = "0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6",
                                      .shell = "/bin/bash",
                                      .cols = 120,
                                      .rows = 40,
                                      .createdAt = created,
                                      .subscribers = 1},
                                     {.id = "short",
                                      .shell = "/usr/bin/fish",
                                      .cols = 80,
                                      .rows = 24,
                                      .createdAt = created,
                                      .subscribers = 12}}};
    ASSERT_TRUE(localipc::writeResp(**conn, resp));
    (*conn)->close();
  });
  auto r = run({"list"});
  agent.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The age is 65 seconds and whatever the program took to start, rounded.
  const std::regex want(
      "ID            SHELL          SIZE    CLIENTS  AGE\n"
      "0f3c9a12-7b1  /bin/bash      120x40  1        1m[56]s\n"
      "short         /usr/bin/fish  80x24   12       1m[56]s\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

TEST_F(SessionCmds, Kill) {
  startServer();
  auto id = agent::newSessionID();
  ASSERT_TRUE(startSession(*id, 0, 0));

  auto usage = run({"kill"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.err, "error: usage: quillvex kill <session-id>\n");
  EXPECT_EQ(sessionCount(), 1u);

  auto unknown = run({"kill", "zz"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "error: no session matching \"zz\"\n");

  // A prefix kills the session it names; the full id comes back, shortened.
  auto killed = run({"kill", id->substr(0, 4), "ignored"});
  EXPECT_EQ(killed.exitCode, 0) << killed.err;
  EXPECT_EQ(killed.out, "killed session " + id->substr(0, 12) + "\n");
  EXPECT_EQ(killed.err, "");
  EXPECT_TRUE(waitUntil([&] { return sessionCount() == 0; }));
}

// Ids and shells that hold control characters or invalid UTF-8 are printed in
// their quoted form, one row each; ordinary ones exactly as before.
TEST_F(SessionCmds, ListQuotesHostileIdsAndShells) {
  auto l = testing::AcceptingListener::bind(socketPath());
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->listen());
  const base::Time created = base::Time::now();
  std::thread agent([&] {
    auto conn = (*l)->accept();
    ASSERT_TRUE(conn);
    localipc::JsonReader reader(**conn);
    ASSERT_TRUE(localipc::readCmd(reader));
    auto session = [&](std::string id, std::string shell) {
      return localipc::SessionEntry{.id = std::move(id),
                                    .shell = std::move(shell),
                                    .cols = 80,
                                    .rows = 24,
                                    .createdAt = created};
    };
    localipc::Resp resp{
        .ok = true,
        .sessions = {session(kTitleID, "/bin/sh"), session(kClearID, "/bin/sh\tx\x1b[31m"),
                     session("plain-id", "/bin/sh"),
                     session("0f3c9a12-7b1e-4c5d", "/usr/bin/fish -l")}};
    ASSERT_TRUE(localipc::writeResp(**conn, resp));
    (*conn)->close();
  });
  auto r = run({"list"});
  agent.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(hasRawControl(r.out)) << r.out;
  // The ages are a second or so; the rest is exact.
  EXPECT_EQ(std::regex_replace(r.out, std::regex("[0-9]+s\n"), "Ns\n"),
            "ID                     SHELL                 SIZE   CLIENTS  AGE\n"
            R"("\x1b]0;PWNED\azz"     /bin/sh               80x24  0        Ns)"
            "\n"
            R"("\x1b[2J\x1b[Hab\ncd"  "/bin/sh\tx\x1b[31m"  80x24  0        Ns)"
            "\n"
            "plain-id               /bin/sh               80x24  0        Ns\n"
            "0f3c9a12-7b1           /usr/bin/fish -l      80x24  0        Ns\n");
}

// The whole road: a session the agent started under a hostile id is listed
// and killed without a raw control byte reaching the terminal.
TEST_F(SessionCmds, HostileIdThroughTheAgent) {
  startServer();
  ASSERT_TRUE(startSession(kTitleID, 0, 0));
  auto listed = run({"list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_FALSE(hasRawControl(listed.out)) << listed.out;
  EXPECT_NE(listed.out.find("\n\"\\x1b]0;PWNED\\azz\"  /bin/sh  "), std::string::npos)
      << listed.out;

  auto killed = run({"kill", kTitleID});
  EXPECT_EQ(killed.exitCode, 0) << killed.err;
  EXPECT_EQ(killed.out, "killed session \"\\x1b]0;PWNED\\azz\"\n");
  EXPECT_TRUE(waitUntil([&] { return sessionCount() == 0; }));
}

}  // namespace
}  // namespace quillvex::cli
