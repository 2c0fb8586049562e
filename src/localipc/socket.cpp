#include "localipc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

namespace quillvex::localipc {

const base::Error kWriteTimeout("write timeout");
const base::Error kReadTimeout("read timeout");
const base::Error kConnectTimeout("connect timeout");

namespace {

bool isDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Fills `addr` for `path`; false when the path does not fit a socket address.
bool makeAddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

base::Result<std::string> socketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && isDirectory(runtime)) {
    std::string path(runtime);
    if (path.back() != '/') path += '/';
    return path + std::string(kRuntimeSocketName);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::fail(
        base::wrap("cannot determine home directory", base::Error("$HOME is not defined")));
  }
  std::string path(home);
  if (path.back() != '/') path += '/';
  return path + ".config/quillvex/agent.sock";
}

base::Result<> ensureParentDir(const std::string& socketPath) {
  auto slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = socketPath.substr(0, slash);
  // Create each missing ancestor from the top down.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST && isDirectory(part.c_str())) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::fail(base::Error::sys("mkdir " + part, err));
  }
  return {};
}

base::Result<std::size_t> Conn::read(char* buf, std::size_t cap) {
  // Wait in poll rather than in a blocking recv: a blocked recv is also woken
  // each time the peer's reading frees room for this side's writes, and on
  // the way of every keystroke and every echo that needless wake-up takes the
  // processor from the thread doing the work. After a short read the socket
  // is most likely empty, so the wait comes first and saves a failed recv.
  bool wait = readShort_;
  for (;;) {
    if (wait) {
      int timeout = -1;
      if (deadline_ != Clock::time_point::max()) {
        timeout = base::pollTimeout(deadline_);
        if (timeout == 0) return base::fail(kReadTimeout);
      }
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno != EINTR) return base::fail(base::Error::sys("read", errno));
      if (ready <= 0) continue;
    }
    ssize_t n = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
    if (n >= 0) {
      readShort_ = static_cast<std::size_t>(n) < cap;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = true;
      continue;
    }
    // A connection reset by the peer is its end, as far as a reader is concerned.
    if (errno == ECONNRESET) return 0;
    return base::fail(base::Error::sys("read", errno));
  }
}

base::Result<> Conn::writeAll(std::string_view data) {
  if (deadline_ == Clock::time_point::max()) return base::sendAll(fd_.get(), data);
  return writeAllUntil(data, deadline_);
}

base::Result<std::size_t> Conn::writeSome(std::string_view data) {
  return base::sendSome(fd_.get(), data);
}

base::Result<> Conn::writeAllFor(std::string_view data, std::chrono::milliseconds timeout) {
  return writeAllUntil(data, Clock::now() + timeout);
}

base::Result<> Conn::writeAllUntil(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto taken = writeSome(data);
    if (!taken) return base::fail(taken.error());
    if (*taken > 0) {
      data.remove_prefix(*taken);
      continue;
    }
    const int left = base::pollTimeout(deadline);
    if (left == 0) return base::fail(kWriteTimeout);
    pollfd p{fd_.get(), POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return {};
}

void Conn::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Conn::closed() const {
  return closed_.load();
}

base::Result<std::shared_ptr<Conn>> dialUnix(const std::string& path,
                                             std::chrono::milliseconds timeout) {
  auto fail = [&](int err) {
    return base::fail(base::wrap("dial unix " + path, base::Error::sys("connect", err)));
  };
  sockaddr_un addr;
  if (!makeAddr(path, &addr)) return fail(ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::fail(base::wrap("dial unix " + path, base::Error::sys("socket", errno)));
  }
  auto conn = std::make_shared<Conn>(fd, path);
  // A Unix connect waits for room in the listener's queue for at most the
  // send time-out, then fails with EAGAIN; it is reset once connected, so
  // that it bounds nothing else.
  const bool bounded = timeout.count() > 0;
  auto setSendTimeout = [fd](std::chrono::milliseconds t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    timeval tv{.tv_sec = static_cast<time_t>(us / 1000000),
               .tv_usec = static_cast<suseconds_t>(us % 1000000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  if (bounded && !setSendTimeout(timeout)) {
    return base::fail(base::wrap("dial unix " + path, base::Error::sys("setsockopt", errno)));
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno == EINTR) continue;
    if (bounded && errno == EAGAIN) {
      return base::fail(base::wrap("dial unix " + path, kConnectTimeout));
    }
    return fail(errno);
  }
  if (bounded && !setSendTimeout(std::chrono::milliseconds{0})) {
    return base::fail(base::wrap("dial unix " + path, base::Error::sys("setsockopt", errno)));
  }
  return conn;
}

base::Result<std::unique_ptr<Listener>> Listener::bind(const std::string& path) {
  sockaddr_un addr;
  if (!makeAddr(path, &addr)) return base::fail(base::Error::sys("bind", ENAMETOOLONG));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(base::Error::sys("socket", errno));
  // The kernel creates the socket file with the unbound socket's inode mode
  // (less the umask), so the file is private from its first moment.
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::fail(base::Error::sys("bind", errno));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd)));
}

base::Result<std::unique_ptr<Listener>> Listener::adopt(int fd) {
  int listening = 0, domain = 0, type = 0;
  socklen_t len = sizeof listening;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      (len = sizeof domain, ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len)) != 0 ||
      (len = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len)) != 0 ||
      listening != 1 || domain != AF_UNIX || type != SOCK_STREAM) {
    return base::fail("descriptor " + std::to_string(fd) + " is not a listening Unix socket");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return base::fail(base::Error::sys("fcntl", errno));
  }
  return std::unique_ptr<Listener>(new Listener(base::UniqueFd(fd)));
}

base::Result<> Listener::listen() {
  if (::listen(fd_.get(), SOMAXCONN) != 0) return base::fail(base::Error::sys("listen", errno));
  return {};
}

}  // namespace quillvex::localipc
