// The local viewer on its own: one end of a real socket pair as its
// connection, a real session (/bin/sh on a PTY) as what it views, both on a
// loop of their own. The test reads the other end as the attach client does.
#include "agent/local_viewer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "session/manager.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

using quillvex::testing::LoopThread;
using quillvex::testing::waitUntil;

constexpr std::size_t kScrollback = 256 * 1024;

// A session, and viewers of it on socket pairs.
class LocalViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = loop_.call([&] {
      mgr_ =
          std::make_unique<session::Manager>(loop_.ioc, logger_, kScrollback, std::chrono::days{7});
      auto s = mgr_->startSession("sid-1", "/bin/sh", 0, 0);
      return s ? *s : nullptr;
    });
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    loop_.call([&] {
      for (auto& v : viewers_) v->end();
      viewers_.clear();
      session_.reset();
      mgr_->shutdown();
      mgr_.reset();
    });
    loop_.stop();
  }

  // A viewer of the session on one end of a new socket pair, not started;
  // the other end is the client's.
  std::shared_ptr<LocalViewer> make(
      std::int64_t conn, bool replay,
      std::chrono::milliseconds writeTimeout = std::chrono::seconds(10), std::string partial = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    client_ = std::make_shared<localipc::Conn>(fds[1]);
    ::fcntl(fds[1], F_SETFL, 0);  // the client's end blocks
    return loop_.call([&] {
      LocalViewer::Socket socket(loop_.ioc);
      socket.assign(boost::asio::local::stream_protocol(), fds[0]);
      auto v = std::make_shared<LocalViewer>(
          std::move(socket),
          LocalViewer::Setup{
              .conn = conn,
              .session = session_,
              .cursor = replay ? session_->scrollback().begin() : session_->scrollback().end(),
              .replayEnd = replay ? std::optional(session_->scrollback().end()) : std::nullopt,
              .partial = std::move(partial),
              .writeTimeout = writeTimeout},
          std::make_shared_for_overwrite<char[]>(kReadSize), logger_, [this](LocalViewer& ended) {
            ++endings_;
            (void)ended;
          });
      viewers_.push_back(v);
      return v;
    });
  }
  void start(const std::shared_ptr<LocalViewer>& v) {
    loop_.call([&] { v->start(); });
  }
  // Types `text` into the session.
  void type(const std::string& text) {
    loop_.call([&] {
      session_->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    });
  }

  // Every envelope the client's end receives until the viewer closes it.
  std::vector<boost::json::object> readAll() {
    std::vector<boost::json::object> got;
    localipc::JsonReader reader(*client_);
    for (;;) {
      auto obj = reader.next();
      if (!obj) {
        EXPECT_EQ(obj.error().text(), "EOF");
        return got;
      }
      got.push_back(boost::json::parse(*obj).as_object());
    }
  }
  // Reads envelopes until one of type `type` whose output so far holds
  // `marker` (any type when `marker` is empty).
  bool readUntil(localipc::JsonReader& reader, std::string& out, const std::string& marker) {
    for (;;) {
      auto obj = reader.next();
      if (!obj) return false;
      auto env = boost::json::parse(*obj).as_object();
      if (env.at("type") == "session.data") out += outputOf(env);
      if (out.find(marker) != std::string::npos) return true;
    }
  }
  static std::string outputOf(const boost::json::object& env) {
    return *base::base64Decode(std::string_view(env.at("data").at("data").as_string()));
  }
  static std::string typeOf(const boost::json::object& env) {
    return std::string(env.at("type").as_string());
  }

  testing::LogCapture log_;
  base::Logger& logger_ = log_.logger();
  LoopThread loop_;
  std::unique_ptr<session::Manager> mgr_;
  std::shared_ptr<session::Session> session_;
  std::vector<std::shared_ptr<LocalViewer>> viewers_;
  std::shared_ptr<localipc::Conn> client_;
  std::atomic<int> endings_{0};
};

const std::string kClosed0 = R"({"type":"session.closed","data":{"session_id":"sid-1"}})";

// Output, a size change and the session's end reach the viewer in the order
// they happened, each frame whole; the end comes last and closes the stream.
TEST_F(LocalViewerTest, OutputSizeAndEndInOrder) {
  auto v = make(7, false);
  EXPECT_EQ(v->id(), "local:7");
  start(v);
  localipc::JsonReader reader(*client_);
  std::string out;
  type("echo one-$((0+1))\n");
  ASSERT_TRUE(readUntil(reader, out, "one-1"));
  loop_.call([&] { v->resized(100, 30); });
  // The shell's prompt may still be on its way; the size change follows it.
  auto frame = reader.next();
  while (frame && typeOf(boost::json::parse(*frame).as_object()) == "session.data") {
    frame = reader.next();
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            R"({"type":"session.updated","data":{"snapshot":{"id":"sid-1","cols":100,"rows":30,)"
            R"("created_at":"0001-01-01T00:00:00Z","subscribers":0}}})");
  type("echo two-$((1+1)); exit 3\n");
  std::vector<std::string> types;
  std::string rest;
  for (;;) {
    auto obj = reader.next();
    if (!obj) break;
    auto env = boost::json::parse(*obj).as_object();
    types.push_back(typeOf(env));
    if (types.back() == "session.data") rest += outputOf(env);
    if (types.back() == "session.closed") {
      EXPECT_EQ(*obj, R"({"type":"session.closed","data":{"session_id":"sid-1","exit_code":3}})");
    }
  }
  EXPECT_NE(rest.find("two-2"), std::string::npos);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "session.closed");
  EXPECT_TRUE(waitUntil([&] { return endings_ == 1; }));
}

// A frame the connection takes in part keeps its place: the size change that
// comes after it follows it whole.
TEST_F(LocalViewerTest, AFrameTheSocketTakesInPartKeepsItsPlace) {
  auto v = make(7, false);
  start(v);
  // Far more than the socket's buffers: the output waits in the scrollback
  // while the client does not read.
  // The end marker waits for a line typed after the size change, so that
  // the change comes before it in the stream however fast the shell prints.
  type(
      "i=0; while [ $i -lt 8000 ]; do i=$((i+1)); echo "
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx$i; done; read go; echo big-done-$((4*4))\n");
  ASSERT_TRUE(waitUntil(
      [&] { return loop_.call([&] { return session_->scrollback().end() > 300 * 1024; }); }));
  loop_.call([&] { v->resized(90, 20); });
  type("\n");
  localipc::JsonReader reader(*client_);
  std::string out;
  bool sawUpdated = false;
  for (;;) {
    auto obj = reader.next();
    ASSERT_TRUE(obj) << obj.error().text();
    auto env = boost::json::parse(*obj).as_object();  // every frame whole
    if (typeOf(env) == "session.updated") {
      sawUpdated = true;
      EXPECT_EQ(env.at("data").at("snapshot").at("cols"), 90);
      continue;
    }
    out += outputOf(env);
    if (out.find("big-done-16") != std::string::npos) break;
  }
  EXPECT_TRUE(sawUpdated);
}

// How the attachment ends decides what the client gets: the session's end
// gives "session.closed" (its exit code left out when 0), the other reasons
// nothing; then the connection is closed. Later calls do nothing.
TEST_F(LocalViewerTest, CloseReasons) {
  struct Case {
    std::string_view reason;
    int exitCode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {session::kReasonClosed, 0, {kClosed0}},
      {session::kReasonClosed,
       -1,
       {R"({"type":"session.closed","data":{"session_id":"sid-1","exit_code":-1}})"}},
      {session::kReasonClosed,
       3,
       {R"({"type":"session.closed","data":{"session_id":"sid-1","exit_code":3}})"}},
      {session::kReasonDetached, 0, {}},
      {session::kReasonReplaced, 0, {}},
  };
  // The shell's prompt first: a viewer told of the session's end takes the
  // output after its cursor, and the cases count none.
  ASSERT_TRUE(
      waitUntil([&] { return loop_.call([&] { return session_->scrollback().end() > 0; }); }));
  std::int64_t n = 10;
  for (const auto& c : cases) {
    auto v = make(++n, false);
    // Not added to the session: only what it is told counts.
    loop_.call([&] {
      v->closed(c.reason, c.exitCode);
      v->closed(session::kReasonClosed, 9);  // only the first counts
      v->resized(1, 1);                      // nothing after the end
    });
    std::vector<std::string> got;
    for (const auto& env : readAll()) got.push_back(boost::json::serialize(env));
    EXPECT_EQ(got, c.want) << c.reason << " " << c.exitCode;
    EXPECT_TRUE(waitUntil([&] { return loop_.call([&] { return v->ended(); }); }));
  }
}

// Ending the stream first sends nothing, and a later end of the session does
// nothing either; nor does later output.
TEST_F(LocalViewerTest, EndSendsNothingAndLaterCallsDoNothing) {
  auto v = make(7, true);
  loop_.call([&] {
    v->end();
    v->closed(session::kReasonClosed, 0);
    v->outputReady();
    v->resized(80, 24);
  });
  EXPECT_TRUE(readAll().empty());
  EXPECT_EQ(endings_, 1);
}

// At the session's end the viewer first takes everything the session printed,
// then "session.closed": a client that was not reading loses nothing the
// scrollback still holds.
TEST_F(LocalViewerTest, SessionEndComesAfterAllItsOutput) {
  auto v = make(7, false);
  start(v);
  // About 220 KiB: held whole by the scrollback, more than the connection
  // takes while the client does not read.
  type("seq -f line-%06g-" + std::string(100, 'w') + " 1 2000; exit 0\n");
  ASSERT_TRUE(waitUntil([&] { return loop_.call([&] { return mgr_->size() == 0; }); }));
  const auto got = readAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(boost::json::serialize(got.back()), kClosed0);
  std::string out;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    ASSERT_EQ(typeOf(got[i]), "session.data");
    out += outputOf(got[i]);
  }
  for (const char* line : {"line-000001-", "line-001000-", "line-002000-"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// A client that takes nothing costs a bounded queue of size changes: the
// newest size always arrives, and at most kMaxControlFrames of them wait.
TEST_F(LocalViewerTest, SizeChangesForAStuckClientAreBounded) {
  auto v = make(7, false);
  start(v);
  type(
      "i=0; while [ $i -lt 8000 ]; do i=$((i+1)); echo "
      "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy$i; done\n");
  ASSERT_TRUE(waitUntil(
      [&] { return loop_.call([&] { return session_->scrollback().end() > 300 * 1024; }); }));
  loop_.call([&] {
    for (std::uint16_t i = 1; i <= 200; ++i) v->resized(i, i);
  });
  loop_.call([&] { session_->kill(); });
  std::vector<int> cols;
  for (const auto& env : readAll()) {
    if (typeOf(env) == "session.updated") {
      cols.push_back(static_cast<int>(env.at("data").at("snapshot").at("cols").as_int64()));
    }
  }
  ASSERT_FALSE(cols.empty());
  EXPECT_LE(cols.size(), kMaxControlFrames);
  EXPECT_EQ(cols.back(), 200);
}

// The end of a session whose viewer does not read does not wait for it: the
// connection is closed at the write deadline, and the session is gone long
// before.
TEST_F(LocalViewerTest, SessionEndWithAStuckClientClosesAtTheWriteDeadline) {
  auto v = make(7, false, std::chrono::milliseconds(300));
  start(v);
  type(
      "i=0; while [ $i -lt 8000 ]; do i=$((i+1)); echo "
      "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz$i; done; exit 0\n");
  ASSERT_TRUE(waitUntil([&] { return loop_.call([&] { return mgr_->size() == 0; }); }));
  EXPECT_TRUE(waitUntil([&] { return endings_ == 1; }));
  // Whatever the client reads now ends without "session.closed".
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = client_->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all.find("session.closed"), std::string::npos);
  bool timedOut = false;
  for (const auto& l : log_.lines())
    timedOut |= l.find("msg=\"ipc write timeout\"") != std::string::npos;
  EXPECT_TRUE(timedOut);
}

// A handed-over frame's rest goes first, then the output after the cursor;
// pause() stops everything without closing, save() writes down exactly what
// is left, resume() carries on.
TEST_F(LocalViewerTest, PartialFrameFirstAndPauseSaveResume) {
  const std::string partial = R"(ta":"aGVsbG8="}})";  // the end of a frame cut short
  auto v = make(7, false, std::chrono::seconds(10), partial);
  start(v);
  char head[64] = {};
  ASSERT_TRUE(client_->read(head, partial.size()));
  EXPECT_EQ(std::string(head, partial.size()), partial);

  loop_.call([&] {
    v->pause();
    mgr_->pause();
  });
  type("echo paused-$((3+4))\n");  // queued: nothing moves while paused
  const SavedViewer saved = loop_.call([&] { return v->save(); });
  EXPECT_EQ(saved.conn, 7);
  EXPECT_EQ(saved.session, "sid-1");
  EXPECT_EQ(saved.output, "");
  EXPECT_EQ(saved.input, "");
  ASSERT_TRUE(saved.cursor);
  EXPECT_EQ(*saved.cursor, loop_.call([&] { return session_->scrollback().end(); }));
  loop_.call([&] {
    mgr_->resume();
    v->resume();
  });
  localipc::JsonReader reader(*client_);
  std::string out;
  EXPECT_TRUE(readUntil(reader, out, "paused-7"));
}

// A replay goes without the terminal's queries, the one its end cuts
// included (its rest, live, is left out too), and live output after it
// keeps them. Written down in the middle, the viewer goes on from the start
// of that query, with the replay's end.
TEST_F(LocalViewerTest, ReplayLeavesQueriesOutLiveOutputKeepsThem) {
  quillvex::testing::TempDir dir;
  const std::string asker = dir.file("asker.sh");
  quillvex::testing::writeFile(asker, R"(stty -echo
printf 'a\033[6n\033]11;?\007b\n'
printf 'x\033[6'
read y
printf 'n\033[c\n'
)",
                               0644);
  type("sh " + asker + "\n");
  std::uint64_t end = 0;
  ASSERT_TRUE(waitUntil([&] {
    return loop_.call([&] {
      const auto held = session_->scrollback().bytes();
      end = session_->scrollback().end();
      return std::string(held.begin(), held.end()).ends_with("b\r\nx\x1b[6");
    });
  }));
  auto v = make(7, true);
  start(v);
  localipc::JsonReader reader(*client_);
  std::string out;
  ASSERT_TRUE(readUntil(reader, out, "b\r\nx"));
  const SavedViewer saved = loop_.call([&] {
    v->pause();
    return v->save();
  });
  EXPECT_EQ(saved.cursor, end - 3);
  EXPECT_EQ(saved.replayEnd, end);
  loop_.call([&] { v->resume(); });
  type("\n");
  ASSERT_TRUE(readUntil(reader, out, "\x1b[c\r\n"));
  EXPECT_NE(out.find("ab\r\nx\x1b[c\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[6"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillvex::agent
