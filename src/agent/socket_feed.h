// One non-blocking read of a connection into its JSON feed: what the control
// server's requests and the local viewers' attach streams both do whenever
// their socket is readable.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "localipc/json_reader.h"

namespace quillvex::agent {

// Reads what `fd` holds (at most `cap` bytes, through `buf`) into `feed`.
// False when nothing was there (the caller waits for the socket to be
// readable again); true when bytes went in, or the end of the stream (a
// reset, a broken connection) was given to the feed.
inline bool readIntoFeed(int fd, char* buf, std::size_t cap, localipc::JsonFeed& feed) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, cap, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n > 0) {
    feed.append(std::string_view(buf, static_cast<std::size_t>(n)));
  } else {
    feed.finish();
  }
  return true;
}

}  // namespace quillvex::agent
