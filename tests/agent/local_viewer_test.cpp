// The local subscriber on its own: the frames it writes for output, size
// changes and the session's end, its bounded outbox and its one-time stop.
#include "localipc/subscriber.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Live output of the fixture's session ("sid-1"); `s` must outlive the call
// it is passed to.
session::Output bytesOf(std::string_view s) {
  return session::Output("sid-1", {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                         session::Delivery::Live);
}

// Drains a subscriber as the server's loop does, on a thread of its own:
// flush() when woken, and again whenever the socket is writable while output
// is left. Until start() nothing leaves the outbox.
class TestLoop final : public WriterLoop {
 public:
  ~TestLoop() override { finish(); }

  void start(LocalSubscriber& sub, int fd) {
    thread_ = std::thread([this, &sub, fd] {
      id_ = std::this_thread::get_id();
      started_ = true;
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return woken_ || quit_; });
        if (quit_) return;
        woken_ = false;
        lock.unlock();
        while (sub.flush() == LocalSubscriber::Flush::Blocked) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        }
        lock.lock();
      }
    });
    ASSERT_TRUE(waitUntil([this] { return started_.load(); }));
    wake();  // whatever was left to the loop before it ran
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void wake() override {
    ++wakes;
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  bool onWriterThread() const override {
    return started_.load() && std::this_thread::get_id() == id_;
  }

  std::atomic<int> wakes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
  bool quit_ = false;   // guarded by mu_
  std::atomic<bool> started_{false};
  std::thread::id id_;  // set before started_
  std::thread thread_;
};

// A subscriber on one end of a real socket pair; the test reads the other.
struct Fixture {
  Fixture() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agentEnd = std::make_shared<Conn>(fds[0]);
    viewerEnd = std::make_shared<Conn>(fds[1]);
    sub = std::make_shared<LocalSubscriber>("local:7", "sid-1", agentEnd, logger, loop);
  }
  ~Fixture() {
    sub->stop();
    loop.finish();
  }
  void startWriter() { loop.start(*sub, agentEnd->fd()); }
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
  // Leaves the writer role with the loop: a frame far larger than the
  // socket's buffers is written in part, the rest is the loop's.
  void occupyWriter() {
    ASSERT_TRUE(sub->write(bytesOf(big)));
    ASSERT_GE(loop.wakes.load(), 1);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return lines;
  }

  const std::string big = std::string(1024 * 1024, 'b');
  std::mutex logMu;
  std::vector<std::string> lines;
  base::Logger logger{[this](std::string_view line) {
                        std::lock_guard lock(logMu);
                        lines.emplace_back(line);
                      },
                      base::Level::Debug};
  std::shared_ptr<Conn> agentEnd, viewerEnd;
  TestLoop loop;
  std::shared_ptr<LocalSubscriber> sub;
};

std::string dataFrame(std::string_view bytes) {
  return R"({"type":"session.data","data":{"session_id":"sid-1","data":")" +
         base::base64Encode(bytes) + "\"}}";
}

const std::string kClosed0 = R"({"type":"session.closed","data":{"session_id":"sid-1"}})";

TEST(LocalSubscriber, OutputAndSizeFramesInOrder) {
  Fixture f;
  EXPECT_EQ(f.sub->id(), "local:7");
  std::mutex mu;
  std::vector<std::string> got;
  std::thread viewer([&] {
    JsonReader reader(*f.viewerEnd);
    for (auto frame = reader.next(); frame; frame = reader.next()) {
      std::lock_guard lock(mu);
      got.emplace_back(*frame);
    }
  });
  f.startWriter();
  ASSERT_TRUE(f.sub->write(bytesOf("hello")));
  f.sub->notifyResize(100, 30);
  // The replay of a full scrollback travels as one frame.
  std::string replay(256 * 1024, 'r');
  ASSERT_TRUE(f.sub->write(bytesOf(replay)));
  ASSERT_TRUE(f.sub->write(bytesOf("x")));
  // Let these four out before the end.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 4;
  }));
  f.sub->close("closed", 0);
  viewer.join();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], dataFrame("hello"));
  EXPECT_EQ(got[1],
            R"({"type":"session.updated","data":{"snapshot":{"id":"sid-1","cols":100,"rows":30,)"
            R"("created_at":"0001-01-01T00:00:00Z","subscribers":0}}})");
  EXPECT_EQ(got[2], dataFrame(replay));
  EXPECT_EQ(got[3], dataFrame("x"));
  EXPECT_EQ(got[4], kClosed0);
}

// While the writer role is free a frame is written on the producer's thread;
// what the socket does not take at once must still reach the viewer whole
// and ahead of every later frame.
TEST(LocalSubscriber, AFrameTheSocketTakesInPartKeepsItsPlace) {
  Fixture f;
  f.startWriter();
  JsonReader reader(*f.viewerEnd);
  ASSERT_TRUE(f.sub->write(bytesOf("first")));
  ASSERT_TRUE(reader.next());  // the writer role is free again
  ASSERT_TRUE(f.sub->write(bytesOf(f.big)));
  ASSERT_TRUE(f.sub->write(bytesOf("after")));
  f.sub->notifyResize(90, 20);
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, dataFrame(f.big));
  frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, dataFrame("after"));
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
    f.startWriter();
    f.sub->close(c.reason, c.exitCode);
    f.sub->close("closed", 9);  // only the first counts
    f.sub->stop();
    EXPECT_EQ(f.readAll(), c.want) << c.reason << " " << c.exitCode;
    auto w = f.sub->write(bytesOf("late"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "subscriber closed");
    f.sub->notifyResize(1, 1);  // does nothing, quietly
  }
}

TEST(LocalSubscriber, StopSendsNothingAndLaterCloseDoesNothing) {
  Fixture f;
  f.startWriter();
  f.sub->stop();
  f.sub->close("closed", 0);
  EXPECT_TRUE(f.readAll().empty());
  EXPECT_EQ(f.sub->flush(), LocalSubscriber::Flush::Stopped);
}

// At the session's end the frame already partly written is finished, the
// frames still queued follow (the session's last output), then
// "session.closed": the viewer gets whole objects and loses nothing.
TEST(LocalSubscriber, SessionEndDeliversTheQueuedOutputBeforeTheEnd) {
  Fixture f;  // the loop never runs: only the session's end writes
  f.occupyWriter();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.sub->write(bytesOf("queued" + std::to_string(i))));
  std::vector<std::string> got;
  std::thread viewer([&] { got = f.readAll(); });
  f.sub->close("closed", 0);
  viewer.join();
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], dataFrame(f.big));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[1 + i], dataFrame("queued" + std::to_string(i)));
  EXPECT_EQ(got[11], kClosed0);
}

TEST(LocalSubscriber, FullOutboxDropsAfterTheBound) {
  Fixture f;  // the loop never runs: nothing leaves the outbox
  f.occupyWriter();
  for (std::size_t i = 0; i < LocalSubscriber::kOutboxCapacity; ++i) {
    ASSERT_TRUE(f.sub->write(bytesOf("chunk"))) << i;
  }
  auto dropped = f.sub->write(bytesOf("one too many"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "slow subscriber: dropping frame");

  f.sub->notifyResize(90, 20);
  auto lines = f.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"slow subscriber: dropping resize notification\" "
                          "sub=local:7"),
            std::string::npos)
      << lines[0];

  f.sub->stop();
  EXPECT_EQ(f.sub->write(bytesOf("x")).error().text(), "subscriber closed");
}

// The loop's own thread (which adds the subscriber and writes the replay)
// must not wait for room in an outbox only it can drain: it drops at once.
TEST(LocalSubscriber, TheLoopsOwnThreadNeverWaitsForRoom) {
  Fixture f;
  // Every call comes from the loop's thread, which never drains here; the
  // twenty drops below would take two seconds if each waited its bound.
  struct OwnThread final : WriterLoop {
    void wake() override {}
    bool onWriterThread() const override { return true; }
  } own;
  auto other = std::make_shared<LocalSubscriber>("local:8", "sid-1", f.agentEnd, f.logger, own);
  ASSERT_TRUE(other->write(bytesOf(f.big)));  // the rest is left to the loop
  for (std::size_t i = 0; i < LocalSubscriber::kOutboxCapacity; ++i) {
    ASSERT_TRUE(other->write(bytesOf("chunk")));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto w = other->write(bytesOf("more"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "slow subscriber: dropping frame");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * LocalSubscriber::kOfferTimeout);
  other->stop();
}

// After the subscriber has stopped (the server's connection has ended, the
// loop may be gone), late calls from the session's threads never reach the
// loop.
TEST(LocalSubscriber, NoWakeAfterStop) {
  Fixture f;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  struct Watch final : WriterLoop {
    std::atomic<bool>* stopped;
    std::atomic<int>* late;
    std::atomic<int> wakes{0};
    void wake() override {
      ++wakes;
      if (stopped->load()) ++*late;
    }
    bool onWriterThread() const override { return false; }
  } watch;
  watch.stopped = &stopped;
  watch.late = &late;
  auto sub = std::make_shared<LocalSubscriber>("local:9", "sid-1", f.agentEnd, f.logger, watch);
  std::atomic<bool> quit{false};
  std::thread producer([&] {
    while (!quit) {
      (void)sub->write(bytesOf("output"));
      sub->notifyResize(80, 24);
    }
  });
  std::thread viewer([&] {
    char buf[65536];
    for (;;) {
      auto n = f.viewerEnd->read(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return watch.wakes.load() > 0; }));
  sub->stop();
  stopped = true;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(sub->write(bytesOf("late")));
    sub->notifyResize(1, 1);
  }
  sub->close("closed", 0);
  quit = true;
  producer.join();
  viewer.join();
  EXPECT_EQ(late.load(), 0);
}

// A viewer that stops reading must not keep the session's end waiting: Close
// gives up on the "session.closed" frame and still shuts the connection.
TEST(LocalSubscriber, CloseReturnsWhenTheViewerDoesNotRead) {
  Fixture f;
  f.startWriter();
  ASSERT_TRUE(f.sub->write(bytesOf(f.big)));  // far more than the socket buffers hold
  std::thread closer([&] { f.sub->close("closed", 0); });
  closer.join();
  EXPECT_EQ(f.sub->flush(), LocalSubscriber::Flush::Stopped);
  EXPECT_FALSE(f.viewerEnd->writeAll(std::string(1 << 20, 'y')));
}

}  // namespace
}  // namespace quillvex::localipc
