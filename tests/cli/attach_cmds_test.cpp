// The attach and new commands end to end: the built program on a real PTY,
// an agent's local control server and session manager with real /bin/sh
// sessions in the test process, on a private runtime folder.
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/control_server.h"
#include "attach/attach_harness.h"
#include "base/log.h"
#include "localipc/json_reader.h"
#include "localipc/protocol.h"
#include "localipc/socket.h"
#include "session/manager.h"
#include "support/accepting_listener.h"
#include "support/control_agent.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using namespace std::chrono_literals;
using testing::PtyProgram;

const std::string kUsage =
    "Usage of new:\n"
    "  -cols uint\n"
    "    \tInitial PTY columns (default: from local terminal)\n"
    "  -rows uint\n"
    "    \tInitial PTY rows (default: from local terminal)\n"
    "  -shell string\n"
    "    \tShell to spawn (default: $SHELL or /bin/bash)\n";

class AttachCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server finds its socket through the environment, as the agent does.
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", home_.runtimeDir());
    homeEnv_.emplace("HOME", home_.home());
    auto started = agent_.startServer();
    ASSERT_TRUE(started.has_value()) << started.error().text();
  }

  // The agent's sessions, as its loop sees them.
  std::vector<session::SessionInfo> sessions() {
    return agent_.loop.call([&] { return agent_.mgr->listSessions(); });
  }
  void closeServer() {
    agent_.loop.call([&] { agent_.server->close(); });
  }

  std::unique_ptr<PtyProgram> start(std::vector<std::string> args) {
    args.insert(args.begin(), testing::programPath());
    return std::make_unique<PtyProgram>(args, home_.env());
  }
  testing::ProcessResult runPlain(std::vector<std::string> args) {
    args.insert(args.begin(), testing::programPath());
    return testing::runProcess(args, home_.env(), "");
  }

  std::string startSession(const std::string& id) {
    auto s = agent_.loop.call([&] { return agent_.mgr->startSession(id, "/bin/sh", 80, 24); });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return id;
  }
  std::vector<session::SessionInfo> created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // The id of the one session `new` created.
  std::string newSessionID() {
    EXPECT_TRUE(testing::waitUntil([&] { return created().size() == 1; }));
    return created().at(0).id;
  }

  // Detaches with Ctrl+B d and checks the detached line, the status and the
  // terminal settings.
  void detach(PtyProgram& p, const std::string& id) {
    p.type(
        "\x02"
        "d");
    EXPECT_EQ(p.waitExit(), 0);
    // The line comes after the terminal is back in cooked mode, where the
    // line discipline sends each line feed as CR LF.
    p.waitFor("\r\r\n[quillvex] detached from " + id.substr(0, 12) + "\r\r\n");
    EXPECT_TRUE(testing::sameTermios(p.currentTermios(), p.initialTermios()));
  }

  testing::TestHome home_;
  std::optional<testing::ScopedEnv> runtimeEnv_, homeEnv_;
  base::Logger logger_{2, base::Level::Warn};
  std::mutex mu_;
  std::vector<session::SessionInfo> created_;  // guarded by mu_
  // The agent's local side; it counts the sessions it creates.
  testing::ControlAgent agent_{
      logger_, 256 * 1024, std::chrono::hours(1),
      session::Manager::Hooks{.onCreated = [this](const session::SessionInfo& info) {
        std::lock_guard lock(mu_);
        created_.push_back(info);
      }}};
};

TEST_F(AttachCmdsTest, NewStartsAttachesEchoesAndDetaches) {
  auto p = start({"new", "-shell", "/bin/sh"});
  // The start line is written before raw mode: its line feed becomes CR LF.
  std::size_t at = p->waitFor(" (detach: Ctrl+B d)\r\r\n");
  const std::string id = newSessionID();
  EXPECT_THAT(p->screen(), ::testing::HasSubstr("[quillvex] attached to new session " +
                                                id.substr(0, 12) + " (detach: Ctrl+B d)"));
  at = p->waitFor(" [quillvex] sess:" + id.substr(0, 8) + " \u00b7 Ctrl+B d = detach ", at);
  EXPECT_EQ(created().at(0).cols, 80);
  EXPECT_EQ(created().at(0).rows, 24);
  EXPECT_EQ(created().at(0).shell, "/bin/sh");
  p->type("echo hi$((40+2))\r");
  p->waitFor("hi42", at);
  detach(*p, id);
  // The session lives on without its viewer.
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions().at(0).id, id);
}

// The new session's shell starts in the folder `new` was run in: its
// logical path (through a symbolic link, as $PWD has it) when $PWD names that
// folder, else the resolved one.
TEST_F(AttachCmdsTest, NewStartsTheShellInTheCommandsFolder) {
  testing::TempDir dirs;
  const std::string real = dirs.file("work dir");
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(real, dirs.file("link"));
  struct Case {
    std::string what;
    std::string cwd;                 // where the command runs
    std::optional<std::string> pwd;  // its $PWD
    std::string shown;               // what the shell's pwd prints
  } cases[] = {
      {"through a link", dirs.file("link"), dirs.file("link"), dirs.file("link")},
      {"no $PWD", real, std::nullopt, real},
      {"a stale $PWD", dirs.file("link"), "/", real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      created_.clear();
    }
    std::vector<std::string> args = {testing::programPath(), "new", "-shell", "/bin/sh"};
    PtyProgram p(args, home_.env({{"PWD", c.pwd}}), 80, 24, c.cwd);
    std::size_t at = p.waitFor(" (detach: Ctrl+B d)\r\r\n");
    const std::string id = newSessionID();
    at = p.waitFor("Ctrl+B d = detach ", at);
    p.type("echo \"at:$(pwd):\"\r");
    p.waitFor("at:" + c.shown + ":", at);
    detach(p, id);
    agent_.loop.call([&] { agent_.mgr->close(id); });
    ASSERT_TRUE(testing::waitUntil([&] { return sessions().empty(); }));
  }
}

TEST_F(AttachCmdsTest, NewSizeFlagsOverrideTheLocalSizeOneByOne) {
  struct Case {
    std::vector<std::string> flags;
    std::uint16_t cols, rows;
  } cases[] = {
      {{"-cols", "100"}, 100, 24},
      {{"--rows=0x20"}, 80, 32},
      {{"-cols=0b1111000", "-rows", "0o62"}, 120, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.at(0));
    {
      std::lock_guard lock(mu_);
      created_.clear();
    }
    std::vector<std::string> args = {"new", "-shell", "/bin/sh"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = start(args);
    const std::string id = newSessionID();
    EXPECT_EQ(created().at(0).cols, c.cols);
    EXPECT_EQ(created().at(0).rows, c.rows);
    p->waitFor("Ctrl+B d = detach");
    detach(*p, id);
  }
}

TEST_F(AttachCmdsTest, NewRefusesBadFlagsWithTheParsersMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      // Sizes are 16-bit: larger values are refused, not wrapped around.
      {{"-cols", "70000"}, "invalid value \"70000\" for flag -cols: value out of range"},
      {{"-rows=0x10000"}, "invalid value \"0x10000\" for flag -rows: value out of range"},
      {{"--cols", "65536", "-rows", "99999"},
       "invalid value \"65536\" for flag -cols: value out of range"},
      {{"-cols", "wide"}, "invalid value \"wide\" for flag -cols: parse error"},
      {{"-colour", "1"}, "flag provided but not defined: -colour"},
      {{"-rows"}, "flag needs an argument: -rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runPlain(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(sessions().empty());
  // The largest size is taken as it is.
  auto p = start({"new", "-shell", "/bin/sh", "-cols", "65535"});
  const std::string id = newSessionID();
  EXPECT_EQ(created().at(0).cols, 65535);
  p->waitFor("Ctrl+B d = detach");
  detach(*p, id);
}

TEST_F(AttachCmdsTest, NewHelpPrintsUsageAndSucceeds) {
  auto r = runPlain({"new", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(AttachCmdsTest, ShellExitEndsTheAttachWithStatusZero) {
  auto p = start({"new", "-shell", "/bin/sh"});
  const std::string id = newSessionID();
  p->waitFor("Ctrl+B d = detach");
  p->type("exit\r");
  EXPECT_EQ(p->waitExit(), 0);
  p->waitFor("\r\r\n[quillvex] session " + id.substr(0, 12) + " ended\r\r\n");
  EXPECT_TRUE(testing::sameTermios(p->currentTermios(), p->initialTermios()));
}

TEST_F(AttachCmdsTest, AgentStoppingEndsTheAttach) {
  const std::string id = startSession("a1b2c3d4-0000-4000-8000-000000000001");
  auto p = start({"attach"});
  p->waitFor("sess:a1b2c3d4");
  agent_.loop.call([&] {
    agent_.server->close();
    agent_.mgr->closeAll();
  });
  EXPECT_EQ(p->waitExit(), 0);
  p->waitFor("[quillvex] session a1b2c3d4-000 ended\r\r\n");
  EXPECT_TRUE(testing::sameTermios(p->currentTermios(), p->initialTermios()));
}

TEST_F(AttachCmdsTest, AttachWithoutIdTakesTheOnlySession) {
  const std::string id = startSession("a1b2c3d4-0000-4000-8000-000000000001");
  auto p = start({"attach"});
  const std::size_t at = p->waitFor(" [quillvex] sess:a1b2c3d4 ");
  p->type("echo one$((2-1))\r");
  p->waitFor("one1", at);
  detach(*p, id);
}

TEST_F(AttachCmdsTest, AttachByUniquePrefix) {
  startSession("a1b2c3d4-0000-4000-8000-000000000001");
  const std::string second = startSession("b1b2c3d4-0000-4000-8000-000000000002");
  auto p = start({"a", "b1"});
  p->waitFor(" [quillvex] sess:b1b2c3d4 ");
  detach(*p, second);
}

TEST_F(AttachCmdsTest, AttachFailures) {
  // No sessions at all.
  auto r = runPlain({"attach"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no active sessions \u2014 create one with `quillvex new`\n");

  startSession("a1b2c3d4-0000-4000-8000-000000000001");
  startSession("b1b2c3d4-0000-4000-8000-000000000002");
  // Several sessions and no id: the list, then the error; nothing attached.
  r = runPlain({"attach"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "multiple sessions \u2014 specify one:\n"
            "  a1b2c3d4-000  (/bin/sh, 80x24, 0 client(s))\n"
            "  b1b2c3d4-000  (/bin/sh, 80x24, 0 client(s))\n"
            "error: session id required\n");
  EXPECT_EQ(r.out, "");

  // The agent's own refusal, unchanged.
  r = runPlain({"attach", "zz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no session matching \"zz\"\n");

  // Standard input is no terminal.
  r = runPlain({"attach", "a1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: stdin is not a terminal\n");
  // The client had attached before it found no terminal; the agent drops that
  // viewer once it sees the connection close, which may come after the exit.
  EXPECT_TRUE(testing::waitUntil([&] {
    for (const auto& s : sessions())
      if (s.subscribers != 0) return false;
    return true;
  }));
}

// Run inside a session (QUILLVEX_SESSION set, as in every session's shell),
// attach never joins that session: named by id or prefix it is refused
// before anything is attached, and without an id it is left out of the
// choice.
TEST_F(AttachCmdsTest, AttachInsideASessionLeavesThatSessionOut) {
  const std::string self = startSession("a1b2c3d4-0000-4000-8000-000000000001");
  const auto inside = home_.env({{"QUILLVEX_SESSION", self}});
  auto attach = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testing::programPath());
    return testing::runProcess(args, inside, "");
  };
  const std::string refused = "error: cannot attach to session a1b2c3d4-000 from inside it\n";
  for (const std::string& name : {self, std::string("a1"), std::string("a1b2c3d4-0000")}) {
    auto r = attach({"attach", name});
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(r.err, refused) << name;
  }
  auto r = attach({"attach"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "error: no other session to attach to (this shell runs in session a1b2c3d4-000)\n");
  for (const auto& s : sessions()) EXPECT_EQ(s.subscribers, 0);

  // With one other session, attach takes that one.
  const std::string other = startSession("b1b2c3d4-0000-4000-8000-000000000002");
  {
    auto p = std::make_unique<PtyProgram>(
        std::vector<std::string>{testing::programPath(), "attach"}, inside);
    p->waitFor(" [quillvex] sess:b1b2c3d4 ");
    detach(*p, other);
  }
  // With two others, the choice lists only them.
  startSession("c1b2c3d4-0000-4000-8000-000000000003");
  r = attach({"attach"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, ::testing::MatchesRegex("multiple sessions \u2014 specify one:\n"
                                             "  b1b2c3d4-000  \\(/bin/sh, 80x2[34], .*\n"
                                             "  c1b2c3d4-000  \\(/bin/sh, 80x24, .*\n"
                                             "error: session id required\n"));
}

TEST_F(AttachCmdsTest, NewWithoutTerminalLeavesTheSessionRunning) {
  auto r = runPlain({"new", "-shell", "/bin/sh"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string id = newSessionID();
  EXPECT_EQ(r.err, "[quillvex] attached to new session " + id.substr(0, 12) +
                       " (detach: Ctrl+B d)\r\nerror: stdin is not a terminal\n");
  ASSERT_EQ(sessions().size(), 1u);
}

// Session ids and shells come from the gateway: these would set the
// terminal's title or clear it if printed raw.
const std::string kTitleID = "\x1b]0;PWNED\x07zz";
const std::string kClearID = "\x1b[2J\x1b[Hab\ncd-and-more";

// The session listing and the start line of `new` print such text quoted.
TEST_F(AttachCmdsTest, ListingAndStartLineQuoteHostileIdsAndShells) {
  closeServer();
  auto l = testing::AcceptingListener::bind(home_.runtimeDir() + "/quillvex-agent.sock");
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->listen());
  auto session = [](std::string id, std::string shell) {
    return localipc::SessionEntry{
        .id = std::move(id), .shell = std::move(shell), .cols = 80, .rows = 24, .subscribers = 1};
  };
  const std::vector<localipc::Resp> answers = {
      {.ok = true,
       .sessions = {session(kTitleID, "/bin/sh\x1b[31m"), session(kClearID, "/bin/bash -l")}},
      {.ok = true, .id = kTitleID},
  };
  // A stand-in agent: one request on each connection, answered in turn.
  std::thread agent([&] {
    for (const auto& resp : answers) {
      auto conn = (*l)->accept();
      ASSERT_TRUE(conn);
      localipc::JsonReader reader(**conn);
      ASSERT_TRUE(localipc::readCmd(reader));
      ASSERT_TRUE(localipc::writeResp(**conn, resp));
      char buf[256];
      while ((*conn)->read(buf, sizeof buf).value_or(0) > 0) {
      }
      (*conn)->close();
    }
  });
  auto listing = runPlain({"attach"});
  auto started = runPlain({"new"});
  agent.join();
  EXPECT_EQ(listing.exitCode, 1);
  EXPECT_EQ(listing.err,
            "multiple sessions \u2014 specify one:\n"
            R"(  "\x1b]0;PWNED\azz"  ("/bin/sh\x1b[31m", 80x24, 1 client(s)))"
            "\n"
            R"(  "\x1b[2J\x1b[Hab\ncd"  (/bin/bash -l, 80x24, 1 client(s)))"
            "\n"
            "error: session id required\n");
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.err,
            R"([quillvex] attached to new session "\x1b]0;PWNED\azz" (detach: Ctrl+B d))"
            "\r\nerror: stdin is not a terminal\n");
}

// On a real terminal, neither the status bar nor the closing line lets a
// hostile id through raw.
TEST_F(AttachCmdsTest, AttachToHostileIdShowsItQuoted) {
  startSession(kTitleID);
  auto p = start({"attach"});
  p->waitFor(R"( [quillvex] sess:"\x1b]0;PWNE" )");
  p->type(
      "\x02"
      "d");
  EXPECT_EQ(p->waitExit(), 0);
  p->waitFor(R"([quillvex] detached from "\x1b]0;PWNED\azz")"
             "\r\r\n");
  EXPECT_EQ(p->screen().find("\x1b]0;PWNED"), std::string::npos);
  EXPECT_EQ(p->screen().find('\x07'), std::string::npos);
}

TEST_F(AttachCmdsTest, NoAgentRunning) {
  closeServer();
  auto r = runPlain({"attach"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: agent is not running (socket " + home_.runtimeDir() +
                       "/quillvex-agent.sock) \u2014 start it with `quillvex run`\n");
}

}  // namespace
}  // namespace quillvex::cli
