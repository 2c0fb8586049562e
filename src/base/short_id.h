// The short form of an id (a session id above all) for log records, messages
// and the status bar.
//
// It cuts bytes, not code points, and leaves the text as it is: a caller that
// prints an id chosen from outside on a terminal makes the cut safe itself
// (base::terminalSafe(shortID(id, n)), after the cut).
//
// Thread safety: pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillvex::base {

// The first `n` bytes of `id`, or the whole of it when it is shorter. A view
// into `id`.
constexpr std::string_view shortID(std::string_view id, std::size_t n = 8) {
  return id.substr(0, n);
}

}  // namespace quillvex::base
