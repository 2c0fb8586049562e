// The Base64 decoder (keystrokes from the gateway and the local viewer) and
// the encoder (every chunk of output). Properties beyond "no crash":
//   - any bytes, encoded and decoded, come back; the scalar and vector
//     encoders write the same text;
//   - any text decodes exactly as a plain reference decoder says: the same
//     bytes, or a failure at the same offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_support.h"

namespace {

using quillvex::fuzz::check;
namespace base = quillvex::base;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Reference {
  std::optional<std::string> bytes;
  std::size_t badAt = 0;
};

// The decoder's contract, written the slow and obvious way: CR and LF are
// skipped; groups of four; '=' only as "xx==" or "xxx=" in the last group,
// followed by nothing but CR and LF; a group cut short fails at its start.
Reference referenceDecode(std::string_view text) {
  std::string out;
  int group[4];
  int n = 0;
  std::size_t groupStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (n < 2) return {std::nullopt, i};
      std::size_t j = i + 1;
      if (n == 2) {
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j == text.size() || text[j] != '=') return {std::nullopt, j};
        ++j;
      }
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (j < text.size()) return {std::nullopt, j};
      out += static_cast<char>(group[0] << 2 | group[1] >> 4);
      if (n == 3) out += static_cast<char>((group[1] & 15) << 4 | group[2] >> 2);
      return {out, 0};
    }
    const int v = sextet(c);
    if (v < 0) return {std::nullopt, i};
    if (n == 0) groupStart = i;
    group[n++] = v;
    if (n == 4) {
      out += static_cast<char>(group[0] << 2 | group[1] >> 4);
      out += static_cast<char>((group[1] & 15) << 4 | group[2] >> 2);
      out += static_cast<char>((group[2] & 3) << 6 | group[3]);
      n = 0;
    }
  }
  if (n != 0) return {std::nullopt, groupStart};
  return {out, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  const std::string encoded = base::base64Encode(bytes);
  check(encoded.size() == base::base64EncodedLen(size), "the encoded length is as promised");
  std::string scalar(encoded.size(), '\0');
  base::detail::base64EncodeScalar(bytes, scalar.data());
  check(scalar == encoded, "the scalar encoder writes what the fast one writes");
  if (base::detail::base64HaveAVX2()) {
    std::string vec(encoded.size(), '\0');
    base::detail::base64EncodeAVX2(bytes, vec.data());
    check(vec == encoded, "the vector encoder writes what the scalar one writes");
  }
  auto back = base::base64Decode(encoded);
  check(back.has_value() && *back == input, "encoded bytes decode to themselves");

  auto decoded = base::base64Decode(input);
  const Reference ref = referenceDecode(input);
  if (ref.bytes) {
    check(decoded.has_value() && *decoded == *ref.bytes, "decodes as the reference does");
  } else {
    check(!decoded.has_value(), "fails where the reference fails");
    check(
        decoded.error().text() == "illegal base64 data at input byte " + std::to_string(ref.badAt),
        "fails at the offset the reference names");
  }
  return 0;
}
