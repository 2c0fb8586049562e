// Base64 with the standard alphabet and '=' padding. Encoding sits on the
// output path of every session (each chunk of terminal output is sent as
// Base64), so it is written for speed; see bench/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::base {

// Length of the encoded form of n bytes.
constexpr std::size_t base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes src into dst, which must hold base64EncodedLen(src.size()) bytes.
// Returns the number of bytes written.
std::size_t base64EncodeTo(std::span<const std::uint8_t> src, char* dst);

std::string base64Encode(std::span<const std::uint8_t> src);
std::string base64Encode(std::string_view src);

// Decodes standard padded Base64. CR and LF anywhere are skipped; any other
// character outside the alphabet, or a misplaced or missing '=' makes the
// whole decoding fail, with no partial output (unused low bits of the last
// group are ignored, as common encoders never set them). The error text names
// the offset of the first bad byte:
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace quillvex::base
