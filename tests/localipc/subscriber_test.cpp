// The local subscriber on its own: the frames it writes for output, size
// changes and the session's end, its bounded outbox and its one-time stop.
#include "localipc/subscriber.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "localipc/json_reader.h"
#include "support/testenv.h"

namespace quillvex::localipc {
namespace {

using quillvex::testing::waitUntil;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A subscriber on one end of a real socket pair; the test reads the other.
struct Fixture {
  Fixture() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agentEnd = std::make_shared<Conn>(fds[0]);
    viewerEnd = std::make_shared<Conn>(fds[1]);
    sub = std::make_shared<LocalSubscriber>("local:7", "sid-1", agentEnd, logger);
  }
  ~Fixture() {
    sub->stop();
    if (pumpThread.joinable()) pumpThread.join();
  }
  void startPump() {
    pumpThread = std::thread([s = sub] { s->pump(); });
  }
  // Every object the viewer receives until the subscriber's end is closed.
  std::vector<std::string> readAll() {
    std::vector<std::string> got;
    JsonReader reader(*viewerEnd);
    for (;;) {
      auto obj = reader.next();
      if (!obj) {
        EXPECT_EQ(obj.error().text(), "EOF");
        return got;
      }
      got.emplace_back(*obj);
    }
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return lines;
  }

  std::mutex logMu;
  std::vector<std::string> lines;
  base::Logger logger{[this](std::string_view line) {
                        std::lock_guard lock(logMu);
                        lines.emplace_back(line);
                      },
                      base::Level::Debug};
  std::shared_ptr<Conn> agentEnd, viewerEnd;
  std::shared_ptr<LocalSubscriber> sub;
  std::thread pumpThread;
};

const std::string kClosed0 = R"({"type":"session.closed","data":{"session_id":"sid-1"}})";

TEST(LocalSubscriber, OutputAndSizeFramesInOrder) {
  Fixture f;
  EXPECT_EQ(f.sub->ID(), "local:7");
  std::mutex mu;
  std::vector<std::string> got;
  std::thread viewer([&] {
    JsonReader reader(*f.viewerEnd);
    for (auto frame = reader.next(); frame; frame = reader.next()) {
      std::lock_guard lock(mu);
      got.emplace_back(*frame);
    }
  });
  f.startPump();
  ASSERT_TRUE(f.sub->Write(bytesOf("hello")));
  f.sub->NotifyResize(100, 30);
  // The replay of a full scrollback travels as one frame.
  std::string replay(256 * 1024, 'r');
  ASSERT_TRUE(f.sub->Write(bytesOf(replay)));
  ASSERT_TRUE(f.sub->Write(bytesOf("x")));
  // "session.closed" overtakes queued frames: let these four out first.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 4;
  }));
  f.sub->Close("closed", 0);
  viewer.join();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], R"({"type":"session.data","data":{"session_id":"sid-1","data":"aGVsbG8="}})");
  EXPECT_EQ(got[1],
            R"({"type":"session.updated","data":{"snapshot":{"id":"sid-1","cols":100,"rows":30,)"
            R"("created_at":"0001-01-01T00:00:00Z","subscribers":0}}})");
  EXPECT_EQ(got[2], R"({"type":"session.data","data":{"session_id":"sid-1","data":")" +
                        base::base64Encode(replay) + "\"}}");
  EXPECT_EQ(got[3], R"({"type":"session.data","data":{"session_id":"sid-1","data":"eA=="}})");
  EXPECT_EQ(got[4], kClosed0);
}

// While the writer thread is idle a frame is written on the producer's
// thread; what the socket does not take at once must still reach the viewer
// whole and ahead of every later frame.
TEST(LocalSubscriber, AFrameTheSocketTakesInPartKeepsItsPlace) {
  Fixture f;
  f.startPump();
  JsonReader reader(*f.viewerEnd);
  ASSERT_TRUE(f.sub->Write(bytesOf("first")));
  ASSERT_TRUE(reader.next());  // the writer thread is idle again
  std::string big(2 * 1024 * 1024, 'b');  // far more than the socket buffers hold
  ASSERT_TRUE(f.sub->Write(bytesOf(big)));
  ASSERT_TRUE(f.sub->Write(bytesOf("after")));
  f.sub->NotifyResize(90, 20);
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"type":"session.data","data":{"session_id":"sid-1","data":")" +
                        base::base64Encode(big) + "\"}}");
  frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"type":"session.data","data":{"session_id":"sid-1","data":"YWZ0ZXI="}})");
  frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("type":"session.updated")"), std::string::npos) << *frame;
}

TEST(LocalSubscriber, CloseReasons) {
  struct Case {
    std::string reason;
    int exitCode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"closed", 0, {kClosed0}},
      {"closed", -1, {R"({"type":"session.closed","data":{"session_id":"sid-1","exit_code":-1}})"}},
      {"closed", 3, {R"({"type":"session.closed","data":{"session_id":"sid-1","exit_code":3}})"}},
      {"detached", 0, {}},
      {"replaced", 0, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.startPump();
    f.sub->Close(c.reason, c.exitCode);
    f.sub->Close("closed", 9);  // only the first counts
    f.sub->stop();
    EXPECT_EQ(f.readAll(), c.want) << c.reason << " " << c.exitCode;
    auto w = f.sub->Write(bytesOf("late"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "subscriber closed");
    f.sub->NotifyResize(1, 1);  // does nothing, quietly
  }
}

TEST(LocalSubscriber, StopSendsNothingAndLaterCloseDoesNothing) {
  Fixture f;
  f.startPump();
  f.sub->stop();
  f.sub->Close("closed", 0);
  EXPECT_TRUE(f.readAll().empty());
  f.pumpThread.join();  // the writer thread has ended
}

TEST(LocalSubscriber, SessionEndOvertakesQueuedOutput) {
  Fixture f;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.sub->Write(bytesOf("queued")));
  f.sub->Close("closed", 0);
  f.startPump();  // finds the subscriber stopped: writes nothing
  EXPECT_EQ(f.readAll(), std::vector<std::string>{kClosed0});
}

TEST(LocalSubscriber, FullOutboxDropsAfterTheBound) {
  Fixture f;  // no writer thread: nothing leaves the outbox
  for (std::size_t i = 0; i < LocalSubscriber::kOutboxCapacity; ++i) {
    ASSERT_TRUE(f.sub->Write(bytesOf("chunk"))) << i;
  }
  auto dropped = f.sub->Write(bytesOf("one too many"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "slow subscriber: dropping frame");

  f.sub->NotifyResize(90, 20);
  auto lines = f.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"slow subscriber: dropping resize notification\" "
                          "sub=local:7"),
            std::string::npos)
      << lines[0];

  f.sub->stop();
  EXPECT_EQ(f.sub->Write(bytesOf("x")).error().text(), "subscriber closed");
}

// A viewer that stops reading must not keep the session's end waiting: Close
// gives up on the "session.closed" frame and still shuts the connection.
TEST(LocalSubscriber, CloseReturnsWhenTheViewerDoesNotRead) {
  Fixture f;
  f.startPump();
  std::string big(4 * 1024 * 1024, 'z');  // far more than the socket buffers hold
  ASSERT_TRUE(f.sub->Write(bytesOf(big)));
  // The writer thread is now blocked in its write (holding the write lock).
  std::thread closer([&] { f.sub->Close("closed", 0); });
  closer.join();
  f.pumpThread.join();  // its blocked write failed when the connection was shut
  EXPECT_FALSE(f.viewerEnd->writeAll(std::string(1 << 20, 'y')));
}

}  // namespace
}  // namespace quillvex::localipc
