#include "base/task_gate.h"

namespace quillvex::base {

bool TaskGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void TaskGate::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

void TaskGate::closeAndWait() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return active_ == 0; });
}

bool TaskGate::waitIdleFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

}  // namespace quillvex::base
