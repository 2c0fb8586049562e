// What a TCP socket's peer has acknowledged, for telling a slow link from a
// dead one. Kept apart from the network code because the kernel's own
// tcp_info (with the acknowledged byte count) and the C library's older copy
// of it cannot be included in one translation unit.
#pragma once

#include <cstdint>
#include <optional>

namespace quillvex::agent {

// The bytes of data the peer of TCP socket fd has acknowledged so far
// (tcpi_bytes_acked), or nullopt when the kernel does not say.
std::optional<std::uint64_t> tcpBytesAcked(int fd);

}  // namespace quillvex::agent
