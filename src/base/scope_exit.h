// Runs a function when a scope ends, on every path out of it (return,
// exception), unless released first: the clean-up of a step that has no
// owning object of its own.
//
//   base::ScopeExit removeTemp([&] { ::unlink(tmp.c_str()); });
//   ...
//   removeTemp.release();  // the file is in place: keep it
//
// The function must not throw. Not copyable or movable: it belongs to the
// scope that declares it.
#pragma once

#include <utility>

namespace quillvex::base {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace quillvex::base
