// A count of running tasks (threads, timer callbacks) that their owner can
// wait for.
//
// A task enters the gate before it starts (or as its first step) and leaves
// when it is done; the owner waits until none is left: closeAndWait() for
// good, at its end, or waitIdleFor() for a while. A closed gate lets no task
// in, so a callback that begins after the owner's end finds it closed and
// returns without touching the owner. When tasks may outlive the owner (a
// timer callback that is already due), share the gate with them through a
// std::shared_ptr so that it outlives both.
//
// Thread safety: every operation may be called from any thread. The gate's
// lock is held only to count; never while a task runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace quillvex::base {

class TaskGate {
 public:
  TaskGate() = default;
  TaskGate(const TaskGate&) = delete;
  TaskGate& operator=(const TaskGate&) = delete;

  // Counts one more running task; false (and nothing counted) once the gate
  // is closed. Every true answer must be matched by one leave().
  bool enter();
  // The end of a task that entered.
  void leave();

  // Refuses every later entry, then waits until the tasks already in have
  // left. Must not be called by a task that holds an entry of this gate.
  void closeAndWait();

  // Waits up to `timeout` until no task is running, without closing the
  // gate; true when none is.
  bool waitIdleFor(std::chrono::milliseconds timeout);

  // An entry for the length of a scope: enters on construction and leaves on
  // destruction when the entry was granted. Movable, so an entry taken
  // before a thread starts can go with the thread's function and be left
  // when that function is destroyed.
  class Hold {
   public:
    explicit Hold(TaskGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
    ~Hold() {
      if (gate_ != nullptr) gate_->leave();
    }
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // False when the gate was closed: the task must not run.
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    TaskGate* gate_;
  };

 private:
  std::mutex mu_;
  std::condition_variable idle_;  // signalled when active_ drops to 0
  std::size_t active_ = 0;        // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace quillvex::base
