// The process's one-shot timers.
//
// One TimerQueue serves every timer of the process (a session's 7-day grace
// period, its 50 ms resize debounce, and the like): a single thread sleeps
// until the earliest deadline of its queue and hands each due callback to a
// small pool of worker threads, so a callback that blocks (a slow viewer, a
// network write) never delays another timer. The pool grows when every
// worker is busy and an idle worker exits after a while, so an armed timer
// costs a queue entry, never a thread.
//
// Thread safety: every operation of TimerQueue and Timer may be called from
// any thread, callbacks included. The queue's lock is never held while a
// callback runs or while a callback object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

  // A queue whose idle pool workers exit after `idleWorkerTimeout`.
  explicit TimerQueue(std::chrono::milliseconds idleWorkerTimeout = kIdleWorkerTimeout);
  // Drops every pending timer unrun, then waits for callbacks already running.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The queue every part of the process uses. Created on first use, never
  // destroyed (it outlives every static object that may hold a Timer).
  static TimerQueue& process();

  // Arms a one-shot timer that runs fn on a pool thread once `delay` has
  // passed (at once for a delay <= 0). Timers are run in deadline order;
  // equal deadlines in the order they were armed.
  Timer after(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Number of pool threads alive now (for tests and benchmarks).
  std::size_t workerCount() const;

  struct Core;  // defined in timer.cpp

 private:
  std::shared_ptr<Core> core_;
};

// Shorthand for TimerQueue::process().after(delay, fn).
Timer afterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);

}  // namespace quillvex::base
