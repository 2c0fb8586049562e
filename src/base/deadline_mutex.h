// A mutex that can also be waited for with a deadline.
//
// Built from a plain mutex and a condition variable instead of
// std::timed_mutex: the deadline wait of the latter goes through a C library
// call the thread checker of this toolchain does not see, so every later
// unlock is reported as a fault. This one is visible to it end to end.
//
// Meets Lockable and TimedLockable for the clocks of std::chrono: use it with
// std::lock_guard, and with std::unique_lock(mutex, deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillvex::base {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard l(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Takes the lock unless it is still held by someone else at `deadline`.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock l(m_);
    if (!free_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return try_lock_until(std::chrono::steady_clock::now() + d);
  }

  void unlock() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;  // signalled when held_ turns false
  bool held_ = false;             // guarded by m_
};

}  // namespace quillvex::base
