#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>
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
    // Deadlines 100 ms apart: each callback is long done before the next is
    // due, even when a worker is held up for a while by a loaded machine
    // (two callbacks on two workers could otherwise finish out of order).
    auto delay = d * 100ms;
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

TEST(TimerTest, BlockedCallbacksNeverExceedThePoolBoundAndTheRestStartInDeadlineOrder) {
  constexpr int kCallbacks = 3 * static_cast<int>(TimerQueue::kMaxWorkers);
  constexpr auto kMax = TimerQueue::kMaxWorkers;
  TimerQueue q;
  std::vector<std::unique_ptr<Latch>> release;
  for (int i = 0; i < kCallbacks; ++i) release.push_back(std::make_unique<Latch>());
  std::mutex mu;
  std::vector<int> started;  // deadline rank of each callback, in the order they began
  std::atomic<int> running{0}, maxRunning{0};
  auto startedCopy = [&] {
    std::lock_guard lk(mu);
    return started;
  };

  // Deadlines 5 ms apart from a common start, armed in shuffled order; every
  // callback blocks until the test releases it.
  std::vector<int> ranks(kCallbacks);
  std::iota(ranks.begin(), ranks.end(), 0);
  std::shuffle(ranks.begin(), ranks.end(), std::mt19937(7));
  const auto base = std::chrono::steady_clock::now() + 50ms;
  std::vector<Timer> timers;
  for (int r : ranks) {
    timers.push_back(q.after(base + r * 5ms - std::chrono::steady_clock::now(), [&, r] {
      const int now = ++running;
      for (int m = maxRunning.load(); now > m && !maxRunning.compare_exchange_weak(m, now);) {
      }
      {
        std::lock_guard lk(mu);
        started.push_back(r);
      }
      release[r]->waitFor(60s);
      --running;
    }));
  }

  ASSERT_TRUE(waitUntil([&] { return startedCopy().size() == kMax; }));
  // Give every deadline time to pass: a pool without a bound would start a
  // thread for each of them now.
  std::this_thread::sleep_until(base + kCallbacks * 5ms + 200ms);
  EXPECT_EQ(startedCopy().size(), kMax);
  EXPECT_EQ(q.workerCount(), kMax);

  // Released one at a time, each callback's worker takes the next due one.
  for (int r = 0; r < kCallbacks; ++r) {
    release[r]->open();
    const std::size_t want = std::min<std::size_t>(kMax + r + 1, kCallbacks);
    ASSERT_TRUE(waitUntil([&] { return startedCopy().size() >= want; })) << "after " << r;
    ASSERT_EQ(startedCopy().size(), want) << "after " << r;
    EXPECT_LE(q.workerCount(), kMax);
  }
  ASSERT_TRUE(waitUntil([&] { return running.load() == 0; }));
  std::vector<int> order = startedCopy();
  std::sort(order.begin(), order.begin() + kMax);  // the first ones began side by side
  std::vector<int> want(kCallbacks);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  EXPECT_LE(maxRunning.load(), static_cast<int>(kMax));
}

// A starter that fails while `fail` is set, as std::thread does when no
// thread can be made.
TimerQueue::WorkerStarter failingStarter(std::atomic<bool>& fail) {
  return [&fail](std::function<void()> work) {
    if (fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(work)).detach();
  };
}

TEST(TimerTest, FailedWorkerStartQueuesTheCallbackForALiveWorker) {
  std::atomic<bool> fail{false};
  TimerQueue q(TimerQueue::kIdleWorkerTimeout, failingStarter(fail));
  Latch firstStarted, releaseFirst, secondRan;
  std::thread::id firstThread, secondThread;
  Timer first = q.after(0ms, [&] {
    firstThread = std::this_thread::get_id();
    firstStarted.open();
    releaseFirst.waitFor(60s);
  });
  ASSERT_TRUE(firstStarted.waitFor(20s));
  fail = true;
  Timer second = q.after(0ms, [&] {
    secondThread = std::this_thread::get_id();
    secondRan.open();
  });
  // It waits for the one worker rather than running elsewhere.
  EXPECT_FALSE(secondRan.waitFor(200ms));
  releaseFirst.open();
  ASSERT_TRUE(secondRan.waitFor(20s));
  EXPECT_EQ(secondThread, firstThread);
  EXPECT_EQ(q.workerCount(), 1u);
}

TEST(TimerTest, FailedWorkerStartWithNoWorkerRunsTheCallbackOnTheTimerThread) {
  std::atomic<bool> fail{true};
  TimerQueue q(TimerQueue::kIdleWorkerTimeout, failingStarter(fail));
  Latch ran;
  std::atomic<int> runs{0};
  std::vector<Timer> timers;
  for (int i = 0; i < 3; ++i)
    timers.push_back(q.after(i * 1ms, [&] {
      if (++runs == 3) ran.open();
    }));
  EXPECT_TRUE(ran.waitFor(20s));
  EXPECT_EQ(q.workerCount(), 0u);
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
  ASSERT_TRUE(TimerQueue::startProcess().has_value());
  Latch fired;
  Timer t = runAfter(1ms, [&] { fired.open(); });
  EXPECT_TRUE(fired.waitFor(20s));
  EXPECT_EQ(&TimerQueue::process(), &TimerQueue::process());
}

}  // namespace
}  // namespace quillvex::base
