#include "base/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quillvex::base {

int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
}

namespace {

// One call of `op` on the whole of `data`, retried after EINTR: the bytes
// taken, 0 when the descriptor is full (EAGAIN), or the error.
template <typename Op>
Result<std::size_t> writeOnce(Op op, std::string_view data) {
  for (;;) {
    const ssize_t n = op(data.data(), data.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(Error::sys("write", EIO));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail(Error::sys("write", errno));
  }
}

template <typename Op>
Result<std::size_t> someWith(Op op, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = writeOnce(op, data.substr(done));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

template <typename Op>
Result<> allWith(int fd, Op op, std::string_view data) {
  while (!data.empty()) {
    auto n = writeOnce(op, data);
    if (!n) return fail(n.error());
    if (*n > 0) {
      data.remove_prefix(*n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(Error::sys("write", errno));
  }
  return {};
}

auto writeOp(int fd) {
  return [fd](const char* p, std::size_t n) { return ::write(fd, p, n); };
}

auto sendOp(int fd, int flags) {
  return [fd, flags](const char* p, std::size_t n) { return ::send(fd, p, n, flags); };
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<> writeAll(int fd, std::string_view data) {
  return allWith(fd, writeOp(fd), data);
}

Result<> writeAll(int fd, std::span<const std::uint8_t> data) {
  return writeAll(fd, asText(data));
}

Result<std::size_t> writeSome(int fd, std::string_view data) {
  return someWith(writeOp(fd), data);
}

Result<std::size_t> writeSome(int fd, std::span<const std::uint8_t> data) {
  return writeSome(fd, asText(data));
}

Result<> sendAll(int fd, std::string_view data) {
  return allWith(fd, sendOp(fd, MSG_NOSIGNAL), data);
}

Result<std::size_t> sendSome(int fd, std::string_view data) {
  return someWith(sendOp(fd, MSG_NOSIGNAL | MSG_DONTWAIT), data);
}

}  // namespace quillvex::base
