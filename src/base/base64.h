// Base64 with the standard alphabet and '=' padding. Encoding sits on the
// output path of every session (each chunk of terminal output is sent as
// Base64), so it is written for speed; see bench/.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::base {

// Length of the encoded form of n bytes.
constexpr std::size_t base64EncodedLen(std::size_t n) {
  return (n + 2) / 3 * 4;
}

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
// A truncated last group (input that ends inside a group of four) is reported
// at the offset of that group's first character.
Result<std::string> base64Decode(std::string_view text);

// The encoder's two implementations, exposed for tests and the benchmark.
// base64EncodeTo() picks the vector one when the CPU has it.
namespace detail {
std::size_t base64EncodeScalar(std::span<const std::uint8_t> src, char* dst);
// True when this CPU runs base64EncodeAVX2 (AVX2, checked at run time).
bool base64HaveAVX2();
// REQUIRES: base64HaveAVX2().
std::size_t base64EncodeAVX2(std::span<const std::uint8_t> src, char* dst);
}  // namespace detail

}  // namespace quillvex::base
