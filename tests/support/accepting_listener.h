// A listening Unix socket that a test's own stand-in agent accepts on, one
// blocking accept at a time, and that another thread can wake: what the
// agent's loop does with its acceptor, done the plain way for tests.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "localipc/socket.h"

namespace quillvex::testing {

class AcceptingListener {
 public:
  // Binds at `path` as the agent does (see localipc::Listener::bind).
  static base::Result<std::unique_ptr<AcceptingListener>> bind(const std::string& path) {
    auto l = localipc::Listener::bind(path);
    if (!l) return base::fail(l.error());
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return base::fail(base::Error::sys("eventfd", errno));
    return std::unique_ptr<AcceptingListener>(
        new AcceptingListener(std::move(*l), std::move(wake)));
  }

  base::Result<> listen() { return listener_->listen(); }
  int fd() const { return listener_->fd(); }

  // Waits for the next connection (a blocking socket). After wake() fails
  // with "listener closed".
  base::Result<std::shared_ptr<localipc::Conn>> accept() {
    for (;;) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::Error::sys("accept", errno));
      }
      if (fds[0].revents != 0) return base::fail("listener closed");
      if (fds[1].revents == 0) continue;
      const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::make_shared<localipc::Conn>(fd);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return base::fail(base::Error::sys("accept", errno));
    }
  }

  // Ends the current and every later accept(); any thread.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  AcceptingListener(std::unique_ptr<localipc::Listener> listener, base::UniqueFd wake)
      : listener_(std::move(listener)), wake_(std::move(wake)) {}
  std::unique_ptr<localipc::Listener> listener_;
  base::UniqueFd wake_;
};

}  // namespace quillvex::testing
