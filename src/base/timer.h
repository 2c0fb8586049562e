// The process's one-shot timers.
//
// One TimerQueue serves every timer of the process (a session's 7-day grace
// period, its 50 ms resize debounce, and the like): a single thread sleeps
// until the earliest deadline of its queue and hands each due callback to a
// small pool of worker threads, so a callback that blocks (a slow viewer, a
// network write) does not delay other timers while a worker is free. The
// pool grows when every worker is busy, up to kMaxWorkers; beyond that, due
// callbacks wait in a job queue and start in deadline order as workers come
// free, so callbacks that block cost at most kMaxWorkers threads. An idle
// worker exits after a while, so an armed timer costs a queue entry, never a
// thread.
//
// Thread failures: when a worker cannot be started while another is alive,
// the callback waits in the job queue for that one; when none is alive, the
// callback runs on the timer thread itself rather than being lost. The timer
// thread is started by the constructor, which throws std::system_error when
// it cannot be; for the process queue that happens only in the first call of
// process() (see startProcess()).
//
// Thread safety: every operation of TimerQueue and Timer may be called from
// any thread, callbacks included. The queue's lock is never held while a
// callback runs or while a callback object is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace quillvex::base {

class TimerQueue;

// The handle of one armed timer. Destroying or reassigning an armed handle
// stops its timer (RAII); an empty handle (default-constructed or moved from)
// does nothing.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Keeps the callback from running if it has not begun yet. Never waits for
  // a callback that has begun. Returns true when this call prevented the run,
  // false when the callback had already begun (or finished) or the timer was
  // stopped before. Leaves the handle empty.
  bool stop();

  // True while the handle refers to a timer (whether or not it has fired).
  explicit operator bool() const { return entry_ != nullptr; }

  struct Entry;  // shared with the queue; defined in timer.cpp

 private:
  friend class TimerQueue;
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

class TimerQueue {
 public:
  // How long a pool worker waits for work before it exits.
  static constexpr std::chrono::seconds kIdleWorkerTimeout{10};
  // The most pool threads alive at once.
  static constexpr std::size_t kMaxWorkers = 4;

  // Starts one pool worker running `work` on a new thread, detached; throws
  // std::system_error when no thread can be made (as std::thread does). It is
  // called with the queue's lock held, so it must not call into the queue.
  // The default starts a std::thread; tests replace it to make starts fail.
  using WorkerStarter = std::function<void(std::function<void()> work)>;

  // A queue whose idle pool workers exit after `idleWorkerTimeout`. Starts the
  // timer thread; throws std::system_error when it cannot.
  explicit TimerQueue(std::chrono::milliseconds idleWorkerTimeout = kIdleWorkerTimeout,
                      WorkerStarter startWorker = {});
  // Drops every pending timer unrun, then waits for callbacks already running
  // or already due.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The queue every part of the process uses. Created on first use, never
  // destroyed (it outlives every static object that may hold a Timer). Only
  // the call that creates it can fail: it throws std::system_error when the
  // timer thread cannot be started (and the next call tries again); once the
  // queue exists, no call throws.
  static TimerQueue& process();

  // Creates the process queue now, if it does not exist yet, so that a
  // failure to start its thread is an error at the start of the program
  // rather than an exception wherever a timer is first armed. The agent's
  // `run` command calls it at start-up, once its stop signals are blocked (the
  // timer thread and the workers it starts inherit that signal mask), before
  // any timer is armed. The error reads "start timer thread: <reason>".
  static Result<> startProcess();

  // Arms a one-shot timer that runs fn on a pool thread once `delay` has
  // passed (at once for a delay <= 0). Callbacks start in deadline order;
  // equal deadlines in the order they were armed.
  Timer after(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Number of pool threads alive now (for tests and benchmarks).
  std::size_t workerCount() const;

  struct Core;  // defined in timer.cpp

 private:
  std::shared_ptr<Core> core_;
};

// Shorthand for TimerQueue::process().after(delay, fn).
Timer runAfter(std::chrono::nanoseconds delay, std::function<void()> fn);

}  // namespace quillvex::base
