// Writing to descriptors: one policy for interrupted and partial writes.
//
// Every function here retries a call interrupted by a signal (EINTR) and
// carries on after a partial write, so a caller never loops itself. Errors
// read "write: <system error>" and carry the errno. A write that takes
// nothing from a non-empty buffer without an error fails as EIO rather than
// being retried without end.
//
// The *All forms write everything, waiting as long as the descriptor needs:
// a non-blocking descriptor that is full (EAGAIN) is waited on with poll(2)
// until it takes more. The *Some forms never wait: they write what the
// descriptor takes at once and say how much that was.
//
// The send* forms are for sockets: they use send(2) with MSG_NOSIGNAL, so a
// peer that has gone gives EPIPE and never raises SIGPIPE; sendSome also
// passes MSG_DONTWAIT, so it never waits even on a blocking socket. The
// write* forms use write(2): on a pipe whose reader has gone they raise
// SIGPIPE unless the process ignores or blocks it (then they fail with EPIPE).
//
// Thread safety: no state; two threads writing to one descriptor at once may
// interleave their bytes, so callers that need whole frames hold a lock of
// their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quillvex::base {

// The timeout poll(2) takes for a wait that ends at `deadline`: the
// milliseconds left, rounded up so that the wait never ends before it, and
// 0 once it has passed.
int pollTimeout(std::chrono::steady_clock::time_point deadline);

// Writes all of `data` to `fd`.
Result<> writeAll(int fd, std::string_view data);
Result<> writeAll(int fd, std::span<const std::uint8_t> data);

// Writes what `fd` takes of `data` without waiting and returns how many bytes
// that was: all of them, part, or none (EAGAIN). Meant for non-blocking
// descriptors; on a blocking one it waits like write(2) does.
Result<std::size_t> writeSome(int fd, std::string_view data);
Result<std::size_t> writeSome(int fd, std::span<const std::uint8_t> data);

// writeAll for a socket.
Result<> sendAll(int fd, std::string_view data);

// writeSome for a socket, blocking or not: never waits.
Result<std::size_t> sendSome(int fd, std::string_view data);

}  // namespace quillvex::base
