#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "support/testenv.h"

namespace quillvex::base {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// A one-shot event a callback can wait on and the test can release.
class Latch {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TimerTest, StopBeforeFiringPreventsTheRun) {
  std::atomic<int> stoppedRuns{0}, destroyedRuns{0};
  Latch later;
  {
    TimerQueue q;
    Timer stopped = q.after(30ms, [&] { ++stoppedRuns; });
    EXPECT_TRUE(stopped.stop());
    EXPECT_FALSE(stopped.stop()) << "a second stop has nothing left to prevent";
    {
      Timer dropped = q.after(30ms, [&] { ++destroyedRuns; });
    }  // destroying an armed handle stops it
    Timer marker = q.after(120ms, [&] { later.open(); });
    ASSERT_TRUE(later.waitFor(20s));
  }  // the queue's destructor waits for every dispatched callback
  EXPECT_EQ(stoppedRuns.load(), 0);
  EXPECT_EQ(destroyedRuns.load(), 0);
}

TEST(TimerTest, StopAfterTheCallbackBeganDoesNotWaitAndReportsFalse) {
  TimerQueue q;
  Latch started, release;
  Timer t = q.after(0ms, [&] {
    started.open();
    release.waitFor(60s);
  });
  ASSERT_TRUE(started.waitFor(20s));
  auto stopped = std::async(std::launch::async, [&] { return t.stop(); });
  bool returned = stopped.wait_for(20s) == std::future_status::ready;
  release.open();  // unblock the callback whatever happened, so the test can end
  ASSERT_TRUE(returned) << "stop() waited for a running callback";
  EXPECT_FALSE(stopped.get());
}

TEST(TimerTest, TimersFireInDeadlineOrderNotArmingOrder) {
  constexpr int kTimers = 20;
  std::vector<int> delays(kTimers);
  std::iota(delays.begin(), delays.end(), 1);
  std::shuffle(delays.begin(), delays.end(), std::mt19937(42));

  TimerQueue q;
  std::mutex mu;
  std::vector<int> fired;
  std::vector<Timer> timers;
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> early{0};
  for (int d : delays) {
    // Deadlines 25 ms apart: each callback is long done before the next is due.
    auto delay = d * 25ms;
    timers.push_back(q.after(delay, [&, d, delay] {
      if (std::chrono::steady_clock::now() - start < delay) ++early;
      std::lock_guard lk(mu);
      fired.push_back(d);
    }));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return fired.size() == kTimers;
  }));
  std::lock_guard lk(mu);
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  EXPECT_EQ(early.load(), 0) << "a timer fired before its deadline";
  for (auto& t : timers) EXPECT_FALSE(t.stop()) << "a fired timer cannot be stopped";
}

TEST(TimerTest, BlockedCallbackDoesNotDelayOtherTimers) {
  TimerQueue q;
  Latch blockerStarted, release, otherFired;
  Timer blocker = q.after(0ms, [&] {
    blockerStarted.open();
    release.waitFor(60s);
  });
  ASSERT_TRUE(blockerStarted.waitFor(20s));
  Timer other = q.after(10ms, [&] { otherFired.open(); });
  bool fired = otherFired.waitFor(20s);
  release.open();
  EXPECT_TRUE(fired) << "a timer waited behind a blocked callback";
}

TEST(TimerTest, ArmedTimersCostNoThreadAndIdleWorkersExit) {
  TimerQueue q(50ms);
  std::vector<Timer> timers;
  for (int i = 0; i < 10000; ++i) timers.push_back(q.after(std::chrono::hours{24 * 7}, [] {}));
  EXPECT_EQ(q.workerCount(), 0u);

  // Several callbacks blocked at once need several workers...
  constexpr int kBlocked = 4;
  Latch release;
  std::atomic<int> running{0};
  for (int i = 0; i < kBlocked; ++i)
    timers.push_back(q.after(0ms, [&] {
      ++running;
      release.waitFor(60s);
    }));
  ASSERT_TRUE(waitUntil([&] { return running.load() == kBlocked; }));
  EXPECT_GE(q.workerCount(), static_cast<std::size_t>(kBlocked));
  release.open();
  // ...and leave once idle.
  EXPECT_TRUE(waitUntil([&] { return q.workerCount() == 0; }));
}

TEST(TimerTest, CallbackMayArmAndStopTimersOfItsQueue) {
  TimerQueue q;
  Latch done;
  Timer inner;
  std::mutex mu;
  Timer outer = q.after(0ms, [&] {
    std::lock_guard lk(mu);
    Timer never = q.after(std::chrono::hours{1}, [] {});
    EXPECT_TRUE(never.stop());
    inner = q.after(1ms, [&] { done.open(); });
  });
  EXPECT_TRUE(done.waitFor(20s));
  std::lock_guard lk(mu);
}

TEST(TimerTest, ProcessQueueRunsShorthandTimers) {
  Latch fired;
  Timer t = afterFunc(1ms, [&] { fired.open(); });
  EXPECT_TRUE(fired.waitFor(20s));
  EXPECT_EQ(&TimerQueue::process(), &TimerQueue::process());
}

}  // namespace
}  // namespace quillvex::base
