// The owner of one file descriptor.
//
// A UniqueFd closes its descriptor when it goes away or is reset, on every
// exit path, unless the descriptor was released first. It is move-only: at
// any moment one object owns a given descriptor. close(2) is called once and
// never retried after EINTR (on Linux the descriptor is gone whatever close
// returns; retrying could close a number another thread has just been given).
// Code that must see close's own error (a delayed write failure) releases the
// descriptor and closes it itself.
//
// Thread safety: none of its own; one object belongs to one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace quillvex::base {

class UniqueFd {
 public:
  // Owns `fd`; a negative value means none.
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned; -1 when none.
  int get() const { return fd_; }

  // Gives the descriptor up without closing it; the object owns none after.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and owns `fd` instead.
  void reset(int fd = -1) {
    if (const int old = std::exchange(fd_, fd); old >= 0 && old != fd) ::close(old);
  }

  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace quillvex::base
