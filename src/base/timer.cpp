#include "base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillvex::base {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, std::uint64_t>;  // deadline, arming order

// One armed timer. Its fields are guarded by the owning Core's mu.
struct Timer::Entry {
  std::weak_ptr<TimerQueue::Core> core;
  Key key;
  std::function<void()> fn;
  bool pending = true;  // in the deadline queue: neither fired nor stopped
};

// The queue's state, shared by its thread, its workers and every Timer
// handle, so that it lives as long as any of them.
struct TimerQueue::Core : std::enable_shared_from_this<TimerQueue::Core> {
  std::mutex mu;
  std::condition_variable queueCv;    // the timer thread: a new earliest deadline or shutdown
  std::condition_variable workCv;     // workers: a job or shutdown
  std::condition_variable drainedCv;  // the destructor: the last worker has left
  std::map<Key, std::shared_ptr<Timer::Entry>> queue;
  std::deque<std::function<void()>> jobs;
  std::uint64_t nextSeq = 0;
  std::size_t workers = 0;  // worker threads alive, at most kMaxWorkers
  std::size_t idle = 0;     // workers waiting for a job
  bool shutdown = false;
  std::chrono::milliseconds idleTimeout{kIdleWorkerTimeout};
  WorkerStarter startWorker;  // constant after construction
  std::thread thread;

  void run();
  void dispatchLocked(std::function<void()> job, std::unique_lock<std::mutex>& lk);
  static void work(std::shared_ptr<Core> core);
};

// The timer thread: sleeps until the earliest deadline and hands every due
// callback to the pool.
void TimerQueue::Core::run() {
  std::unique_lock lk(mu);
  while (!shutdown) {
    if (queue.empty()) {
      queueCv.wait(lk);
      continue;
    }
    auto it = queue.begin();
    // A copy: the entry may be stopped and erased while the wait has the lock released.
    const Clock::time_point deadline = it->first.first;
    if (Clock::now() < deadline) {
      queueCv.wait_until(lk, deadline);
      continue;
    }
    std::shared_ptr<Timer::Entry> e = std::move(it->second);
    queue.erase(it);
    e->pending = false;
    dispatchLocked(std::move(e->fn), lk);
  }
}

// Queues a job for the pool. Starts a worker when no idle one is left for it
// and the pool is below its bound; otherwise the job waits in `jobs` for the
// next free worker. Runs the job here only when no worker is alive and none
// can be started.
void TimerQueue::Core::dispatchLocked(std::function<void()> job, std::unique_lock<std::mutex>& lk) {
  jobs.push_back(std::move(job));
  if (idle >= jobs.size() || workers >= kMaxWorkers) {
    workCv.notify_one();
    return;
  }
  try {
    startWorker([c = shared_from_this()] { work(c); });
    ++workers;
    return;
  } catch (const std::system_error&) {
    // A live worker takes the job when it is free: it leaves only once the
    // job queue is empty.
    if (workers > 0) return;
  }
  // No worker is alive, so the queue held nothing before this job: run it
  // here rather than lose it.
  auto fn = std::move(jobs.back());
  jobs.pop_back();
  lk.unlock();
  fn();
  fn = nullptr;
  lk.lock();
}

// A pool thread: runs jobs until it has waited kIdleWorkerTimeout for one in
// vain (idleTimeout), or the queue shuts down and no job is left.
void TimerQueue::Core::work(std::shared_ptr<Core> c) {
  std::unique_lock lk(c->mu);
  for (;;) {
    if (!c->jobs.empty()) {
      auto fn = std::move(c->jobs.front());
      c->jobs.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // the callback's captures die outside the lock too
      lk.lock();
      continue;
    }
    if (c->shutdown) break;
    ++c->idle;
    bool woken =
        c->workCv.wait_for(lk, c->idleTimeout, [&] { return !c->jobs.empty() || c->shutdown; });
    --c->idle;
    if (!woken) break;
  }
  if (--c->workers == 0) c->drainedCv.notify_all();
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() {
  stop();
}

bool Timer::stop() {
  if (!entry_) return false;
  std::shared_ptr<Entry> e = std::move(entry_);
  std::shared_ptr<TimerQueue::Core> core = e->core.lock();
  if (!core) return false;
  std::function<void()> fn;  // destroyed after the lock is released
  std::lock_guard lk(core->mu);
  if (!e->pending) return false;
  e->pending = false;
  core->queue.erase(e->key);
  fn = std::move(e->fn);
  return true;
}

TimerQueue::TimerQueue(std::chrono::milliseconds idleWorkerTimeout, WorkerStarter startWorker)
    : core_(std::make_shared<Core>()) {
  core_->idleTimeout = idleWorkerTimeout;
  core_->startWorker = startWorker ? std::move(startWorker) : [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
  core_->thread = std::thread([c = core_.get()] { c->run(); });
}

TimerQueue::~TimerQueue() {
  std::map<Key, std::shared_ptr<Timer::Entry>> dropped;
  std::vector<std::function<void()>> fns;  // destroyed after the lock is released
  {
    std::lock_guard lk(core_->mu);
    core_->shutdown = true;
    dropped.swap(core_->queue);
    for (auto& [key, e] : dropped) {
      e->pending = false;
      fns.push_back(std::move(e->fn));
    }
  }
  core_->queueCv.notify_all();
  core_->thread.join();
  core_->workCv.notify_all();
  std::unique_lock lk(core_->mu);
  core_->drainedCv.wait(lk, [&] { return core_->workers == 0; });
}

TimerQueue& TimerQueue::process() {
  // Never destroyed: static objects destroyed at exit may still hold Timers.
  // A constructor that throws leaves the static uninitialised, so the next
  // call tries again.
  static TimerQueue* const queue = new TimerQueue;
  return *queue;
}

Result<> TimerQueue::startProcess() {
  try {
    process();
  } catch (const std::system_error& e) {
    return fail(Error::sys("start timer thread", e.code().value()));
  }
  return {};
}

Timer TimerQueue::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Beyond this a deadline would overflow the clock; no timer here is so long.
  constexpr auto kMaxDelay = std::chrono::hours{24 * 365 * 100};
  delay = std::clamp<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds::zero(), kMaxDelay);
  auto e = std::make_shared<Timer::Entry>();
  e->core = core_;
  e->fn = std::move(fn);
  bool earliest = false;
  {
    std::lock_guard lk(core_->mu);
    e->key = Key{Clock::now() + delay, core_->nextSeq++};
    earliest = core_->queue.empty() || e->key < core_->queue.begin()->first;
    core_->queue.emplace(e->key, e);
  }
  if (earliest) core_->queueCv.notify_one();
  return Timer(std::move(e));
}

std::size_t TimerQueue::workerCount() const {
  std::lock_guard lk(core_->mu);
  return core_->workers;
}

Timer runAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return TimerQueue::process().after(delay, std::move(fn));
}

}  // namespace quillvex::base
