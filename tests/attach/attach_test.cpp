// The attach loop, run in the built program on a real PTY against a scripted
// agent on the real local socket: the test sees every frame the client sends
// and chooses every envelope it receives.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "attach/attach_harness.h"
#include "base/base64.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/accepting_listener.h"
#include "support/testenv.h"

namespace quillvex::attach {
namespace {

using localipc::Conn;
using localipc::JsonReader;
using localipc::Listener;

using namespace std::chrono_literals;
using testing::PtyProgram;

constexpr std::string_view kFullID = "4f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";

// One frame the client sent, decoded.
struct Frame {
  std::string type;
  std::string sid;
  std::string data;  // session.data: the decoded bytes
  int cols = -1, rows = -1;
  bool hasReason = false;
  std::chrono::steady_clock::time_point at;
};

std::string dataEnvelope(std::string_view bytes) {
  return R"({"type":"session.data","data":{"session_id":")" + std::string(kFullID) +
         R"(","data":")" + base::base64Encode(bytes) + R"("}})";
}

// Plays the agent on the socket of a private runtime folder: answers the list
// request, then the attach request, then records the attach stream.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(const std::string& socketPath, bool closeOnDetach = false)
      : closeOnDetach_(closeOnDetach) {
    auto l = testing::AcceptingListener::bind(socketPath);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    listener_ = std::move(*l);
    EXPECT_TRUE(listener_->listen().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAgent() {
    listener_->wake();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->close();
    }
    thread_.join();
  }

  // Sends raw bytes on the attach stream.
  void send(std::string_view bytes) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      c = conn_;
    }
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->writeAll(bytes).has_value());
  }
  void closeStream() {
    std::lock_guard lock(mu_);
    if (conn_) conn_->close();
  }

  // Waits until at least n frames have come in; returns a copy of them all.
  std::vector<Frame> waitFrames(std::size_t n, std::chrono::milliseconds t = 20s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, t, [&] { return frames_.size() >= n; })) {
      ADD_FAILURE() << "only " << frames_.size() << " frames, wanted " << n;
    }
    return frames_;
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The attach request as JSON text.
  std::string attachRequest() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !request_.empty(); });
    return request_;
  }
  bool streamEnded() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void serve() {
    // The list connection.
    auto c1 = listener_->accept();
    if (!c1) return;
    EXPECT_TRUE(testing::answerList(**c1, std::string(kFullID), 80, 24));
    // The attach connection.
    auto c2 = listener_->accept();
    if (!c2) return;
    JsonReader r(**c2);
    auto req = r.next();
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      request_ = std::string(*req);
      conn_ = *c2;
      cv_.notify_all();
    }
    (void)(*c2)->writeAll(R"({"ok":true,"id":")" + std::string(kFullID) + "\"}\n");
    for (;;) {
      auto obj = r.next();
      if (!obj) break;
      Frame f;
      f.at = std::chrono::steady_clock::now();
      auto v = boost::json::parse(*obj).as_object();
      f.type = v.at("type").as_string().c_str();
      const auto& d = v.at("data").as_object();
      f.sid = d.at("session_id").as_string().c_str();
      if (auto* b = d.if_contains("data")) f.data = *base::base64Decode(b->as_string().c_str());
      if (auto* c = d.if_contains("cols")) f.cols = static_cast<int>(c->as_int64());
      if (auto* c = d.if_contains("rows")) f.rows = static_cast<int>(c->as_int64());
      f.hasReason = d.contains("reason");
      const bool detach = f.type == "session.detach";
      {
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(f));
        cv_.notify_all();
      }
      if (detach && closeOnDetach_) (*c2)->close();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  const bool closeOnDetach_;
  std::unique_ptr<testing::AcceptingListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Conn> conn_;  // guarded by mu_: the attach connection
  std::vector<Frame> frames_;   // guarded by mu_
  std::string request_;         // guarded by mu_
  bool ended_ = false;          // guarded by mu_
};

// The bar as it appears on the screen for kFullID.
const std::string kBarText = " [quillvex] sess:4f1d2c3b \u00b7 Ctrl+B d = detach ";

class AttachLoopTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  // Starts `quillvex attach 4f1d` on an 80x24 PTY against `agent` and waits
  // for the bar and the size frame of the area above it.
  std::unique_ptr<PtyProgram> attach(ScriptedAgent& agent) {
    auto p = std::make_unique<PtyProgram>(
        std::vector<std::string>{testing::programPath(), "attach", "4f1d"}, home_.env());
    p->waitFor(kBarText);
    auto frames = agent.waitFrames(1);
    EXPECT_EQ(frames.at(0).type, "session.resize");
    EXPECT_EQ(frames.at(0).cols, 80);
    EXPECT_EQ(frames.at(0).rows, 23);
    return p;
  }

  // Frames after the start-up size frame.
  static std::vector<Frame> after(std::vector<Frame> frames) {
    frames.erase(frames.begin());
    return frames;
  }

  // Waits for the program's end and checks the status, the closing line and
  // the terminal settings.
  void expectEnd(PtyProgram& p, std::string_view line) {
    EXPECT_EQ(p.waitExit(), 0);
    // The line is printed after the terminal is back in cooked mode, so its
    // line feeds reach the screen as CR LF.
    p.waitFor(std::string(line));
    EXPECT_TRUE(testing::sameTermios(p.currentTermios(), p.initialTermios()));
  }

  testing::TestHome home_;
};

TEST_F(AttachLoopTest, StartsWithFullSizeRequestBarAndSmallerSizeFrame) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  EXPECT_THAT(agent.attachRequest(),
              ::testing::HasSubstr(R"("op":"attach","id":"4f1d","cols":80,"rows":24)"));
  EXPECT_EQ(agent.frames().at(0).sid, kFullID);
  // Raw mode while attached.
  const termios t = p->currentTermios();
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  p->type(
      "\x02"
      "d");
  expectEnd(*p, "\r\r\n[quillvex] detached from 4f1d2c3b-aaa\r\r\n");
}

TEST_F(AttachLoopTest, DetachKeyStateMachine) {
  struct Case {
    std::string name;
    std::string keys;
    std::vector<std::string> data;  // keystroke frames expected, in order
  } cases[] = {
      {"plain keys each in its own frame", "ab", {"a", "b"}},
      {"Ctrl+C and Ctrl+Z are forwarded", "\x03\x1a", {"\x03", "\x1a"}},
      {"upper-case D is not detach",
       "\x02"
       "D",
       {"\x02"
        "D"}},
      {"prefix then other key as one frame", "\x02x", {"\x02x"}},
      {"double prefix sends one at the second", "\x02\x02", {"\x02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    ScriptedAgent agent(home.runtimeDir() + "/quillvex-agent.sock");
    PtyProgram p({testing::programPath(), "attach", "4f1d"}, home.env());
    p.waitFor(kBarText);
    agent.waitFrames(1);
    p.type(c.keys);
    auto frames = agent.waitFrames(1 + c.data.size());
    ASSERT_EQ(frames.size(), 1 + c.data.size());
    for (std::size_t i = 0; i < c.data.size(); ++i) {
      EXPECT_EQ(frames[1 + i].type, "session.data");
      EXPECT_EQ(frames[1 + i].data, c.data[i]);
      EXPECT_EQ(frames[1 + i].sid, kFullID);
    }
  }
}

TEST_F(AttachLoopTest, PrefixAloneIsSentAfterOneSecondAndNotAfterAPair) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  // Ctrl+B x: one frame, and the timer is stopped, so no lone prefix follows.
  p->type("\x02x");
  agent.waitFrames(2);
  // Ctrl+B alone: sent by itself once the second is over.
  const auto typed = std::chrono::steady_clock::now();
  p->type("\x02");
  auto frames = after(agent.waitFrames(3, 5s));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, "\x02x");
  EXPECT_EQ(frames[1].data, "\x02");
  EXPECT_GE(frames[1].at - typed, 900ms);
  // Ctrl+B Ctrl+B: one prefix at the second key, another a second later.
  const auto typed2 = std::chrono::steady_clock::now();
  p->type("\x02\x02");
  frames = after(agent.waitFrames(5, 5s));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].data, "\x02");
  EXPECT_EQ(frames[3].data, "\x02");
  EXPECT_GE(frames[3].at - typed2, 900ms);
  p->type(
      "\x02"
      "d");
  expectEnd(*p, "[quillvex] detached from 4f1d2c3b-aaa");
  // Detach sends exactly one detach frame, and neither of its keys. The
  // client may be gone before the agent has read its last frame.
  frames = after(agent.waitFrames(6));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4].type, "session.detach");
  EXPECT_FALSE(frames[4].hasReason);
}

TEST_F(AttachLoopTest, DoublePrefixThenDetach) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  p->type(
      "\x02\x02"
      "d");
  expectEnd(*p, "[quillvex] detached from 4f1d2c3b-aaa");
  auto frames = after(agent.waitFrames(3));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, "\x02");
  EXPECT_EQ(frames[1].type, "session.detach");
}

TEST_F(AttachLoopTest, PastedBurstGivesOneFramePerByteInOrder) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  std::string paste;
  for (int i = 0; i < 100; ++i) paste += static_cast<char>('!' + i % 90);
  p->type(paste);
  auto frames = after(agent.waitFrames(101));
  ASSERT_EQ(frames.size(), 100u);
  std::string got;
  for (const auto& f : frames) {
    EXPECT_EQ(f.data.size(), 1u);
    got += f.data;
  }
  EXPECT_EQ(got, paste);
}

TEST_F(AttachLoopTest, OutputUpdatesAndIgnoredFramesReachTheScreen) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  std::size_t at = p->waitFor(kBarText);
  agent.send(dataEnvelope("hello"));
  at = p->waitFor("hello", at);
  // Ignored types, a payload that is not Base64 and one that does not parse
  // are skipped; the next output is still shown.
  agent.send(R"({"type":"ping","data":null}{"type":"session.created","data":{}})");
  agent.send(R"({"type":"session.data","data":{"session_id":"x","data":"%%%"}})");
  agent.send(R"({"type":"session.data","data":{"data":17}})");
  agent.send(R"({"type":"session.updated","data":{"snapshot":"no"}})");
  agent.send(dataEnvelope("world"));
  at = p->waitFor("world", at);
  // A session update for a smaller viewer: region rows 1-10, the cursor put
  // back.
  agent.send(R"({"type":"session.updated","data":{"snapshot":{"id":"x","cols":80,"rows":10}}})");
  at = p->waitFor(
      "\x1b[1;10r\x1b"
      "8",
      at);
  // A snapshot without sizes puts the region back above the bar.
  agent.send(R"({"type":"session.updated","data":{"snapshot":{"id":"x"}}})");
  p->waitFor(
      "\x1b[1;23r\x1b"
      "8",
      at);
  EXPECT_EQ(p->screen().find("%%%"), std::string::npos);
  agent.send(R"({"type":"session.closed","data":{"session_id":"x"}})");
  expectEnd(*p, "\r\r\n[quillvex] session 4f1d2c3b-aaa ended\r\r\n");
}

TEST_F(AttachLoopTest, StreamEndings) {
  struct Case {
    std::string name;
    std::string send;  // sent on the stream; empty: the agent closes it
    std::string line;
  } cases[] = {
      {"agent closes the connection", "", "[quillvex] session 4f1d2c3b-aaa ended"},
      {"session closed", R"({"type":"session.closed","data":{"session_id":"x","exit_code":3}})",
       "[quillvex] session 4f1d2c3b-aaa ended"},
      {"malformed stream", R"({"type":"session.data",]})", "[quillvex] attach error"},
      {"type that is no text", R"({"type":7})", "[quillvex] attach error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    ScriptedAgent agent(home.runtimeDir() + "/quillvex-agent.sock");
    PtyProgram p({testing::programPath(), "attach", "4f1d"}, home.env());
    p.waitFor(kBarText);
    agent.waitFrames(1);
    if (c.send.empty()) {
      agent.closeStream();
    } else {
      agent.send(c.send);
    }
    EXPECT_EQ(p.waitExit(), 0);
    p.waitFor(c.line);
    EXPECT_TRUE(testing::sameTermios(p.currentTermios(), p.initialTermios()));
    // The bar was left: whole-screen region, bottom row erased.
    p.waitFor("\x1b[r\x1b[24;1H\x1b[2K\r");
  }
}

// The agent closes the connection the moment it reads the detach frame; the
// reader's report of that close must never beat the detach.
TEST_F(AttachLoopTest, DetachWinsOverTheAgentClosingAtOnce) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    testing::TestHome home;
    ScriptedAgent agent(home.runtimeDir() + "/quillvex-agent.sock", /*closeOnDetach=*/true);
    PtyProgram p({testing::programPath(), "attach", "4f1d"}, home.env());
    p.waitFor(kBarText);
    agent.waitFrames(1);
    p.type(
        "\x02"
        "d");
    EXPECT_EQ(p.waitExit(), 0);
    p.waitFor("[quillvex] detached from 4f1d2c3b-aaa");
    const auto frames = agent.waitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.back().type, "session.detach");
  }
}

TEST_F(AttachLoopTest, WindowChangeSendsTheAreaAboveTheBar) {
  ScriptedAgent agent(socketPath());
  auto p = attach(agent);
  p->setSize(100, 30);
  auto frames = after(agent.waitFrames(2));
  EXPECT_EQ(frames.at(0).type, "session.resize");
  EXPECT_EQ(frames.at(0).cols, 100);
  EXPECT_EQ(frames.at(0).rows, 29);
  p->waitFor("\x1b[1;29r");
  // On the alternate screen the session gets the whole terminal.
  agent.send(dataEnvelope("\x1b[?1049h"));
  frames = after(agent.waitFrames(3));
  EXPECT_EQ(frames.at(1).cols, 100);
  EXPECT_EQ(frames.at(1).rows, 30);
  p->type(
      "\x02"
      "d");
  expectEnd(*p, "[quillvex] detached from 4f1d2c3b-aaa");
}

TEST_F(AttachLoopTest, TerminatingSignalRestoresTheTerminalBeforeDying) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testing::TestHome home;
    ScriptedAgent agent(home.runtimeDir() + "/quillvex-agent.sock");
    PtyProgram p({testing::programPath(), "attach", "4f1d"}, home.env());
    const std::size_t at = p.waitFor(kBarText);
    agent.waitFrames(1);
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    EXPECT_EQ(p.waitExit(), -sig);
    EXPECT_TRUE(testing::sameTermios(p.currentTermios(), p.initialTermios()));
    p.waitFor("\x1b[r\x1b[24;1H\x1b[2K\r", at);
    EXPECT_TRUE(testing::waitUntil([&] { return agent.streamEnded(); }));
  }
}

TEST_F(AttachLoopTest, StdinNotATerminalFailsWithoutTouchingAnything) {
  ScriptedAgent agent(socketPath());
  auto r = testing::runProcess({testing::programPath(), "attach", "4f1d"}, home_.env(), "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: stdin is not a terminal\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quillvex::attach
