// What the fuzz targets share: a check that stops the run with a message
// when a property fails (libFuzzer then keeps the input as a crash), the
// splits of a byte stream as a socket might deliver it, and small helpers.
//
// A target's splits are drawn from a generator seeded by the input itself,
// so that one input always runs the same way and the corpus files stay the
// plain bytes of the stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace quillvex::fuzz {

// Aborts with `what` and the place of the check when `ok` is false.
inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when text is valid UTF-8 throughout.
inline bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::decodeRune(text.substr(i));
    if (!r.valid()) return false;
    i += r.size;
  }
  return true;
}

// A deterministic generator (splitmix64) seeded from the input.
class Draw {
 public:
  explicit Draw(std::string_view seed) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (unsigned char c : seed) h = (h ^ c) * 0x100000001b3u;
    state_ = h;
  }

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  // A number in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + next() % (hi - lo + 1); }

  // text cut into pieces of 1 to maxPiece bytes, in order.
  std::vector<std::string_view> split(std::string_view text, std::size_t maxPiece) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
      const std::size_t n = std::min(text.size(), between(1, maxPiece));
      pieces.push_back(text.substr(0, n));
      text.remove_prefix(n);
    }
    return pieces;
  }

 private:
  std::uint64_t state_;
};

}  // namespace quillvex::fuzz
