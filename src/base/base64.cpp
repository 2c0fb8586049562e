#include "base/base64.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace quillvex::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For every 12-bit value, its two output characters, in output order.
struct PairTable {
  std::array<char, 2> pairs[4096];
};

constexpr PairTable makePairTable() {
  PairTable t{};
  for (unsigned v = 0; v < 4096; ++v) t.pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}

constexpr PairTable kPairs = makePairTable();

// Decoding classes of each input byte: 0..63 a digit, or one of these.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;  // CR and LF
constexpr std::uint8_t kPad = 0xFD;   // '='

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

// Writes the 4 characters of the 3 bytes at src.
inline void encodeGroup(const std::uint8_t* src, char* dst) {
  const unsigned v = unsigned{src[0]} << 16 | unsigned{src[1]} << 8 | src[2];
  std::memcpy(dst, kPairs.pairs[v >> 12].data(), 2);
  std::memcpy(dst + 2, kPairs.pairs[v & 0xFFF].data(), 2);
}

// Encodes the last 1 or 2 bytes with padding; returns the characters written (4).
inline std::size_t encodeTail(const std::uint8_t* src, std::size_t n, char* dst) {
  const unsigned v = unsigned{src[0]} << 16 | (n == 2 ? unsigned{src[1]} << 8 : 0);
  dst[0] = kAlphabet[v >> 18];
  dst[1] = kAlphabet[(v >> 12) & 63];
  dst[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  dst[3] = '=';
  return 4;
}

std::string illegalAt(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

namespace detail {

std::size_t base64EncodeScalar(std::span<const std::uint8_t> src, char* dst) {
  const std::uint8_t* p = src.data();
  std::size_t n = src.size();
  char* out = dst;
  // Two groups per step: one 8-byte load yields 6 input bytes.
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w = __builtin_bswap64(w);  // the first input byte in the top bits
    std::memcpy(out, kPairs.pairs[(w >> 52) & 0xFFF].data(), 2);
    std::memcpy(out + 2, kPairs.pairs[(w >> 40) & 0xFFF].data(), 2);
    std::memcpy(out + 4, kPairs.pairs[(w >> 28) & 0xFFF].data(), 2);
    std::memcpy(out + 6, kPairs.pairs[(w >> 16) & 0xFFF].data(), 2);
    p += 6;
    n -= 6;
    out += 8;
  }
  for (; n >= 3; n -= 3, p += 3, out += 4) encodeGroup(p, out);
  if (n > 0) out += encodeTail(p, n, out);
  return static_cast<std::size_t>(out - dst);
}

bool base64HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// 24 input bytes become 32 characters per step: each 128-bit lane takes 12
// bytes, a shuffle spreads every 3 bytes over 4 (as b a c b), two multiplies
// move the four 6-bit fields into the low bits of their own bytes, and a
// 16-entry table lookup on the field's range turns each into its character.
__attribute__((target("avx2"))) std::size_t base64EncodeAVX2(std::span<const std::uint8_t> src,
                                                             char* dst) {
  const std::uint8_t* p = src.data();
  std::size_t n = src.size();
  char* out = dst;
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i maskAC = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mulAC = _mm256_set1_epi32(0x04000040);
  const __m256i maskBD = _mm256_set1_epi32(0x003f03f0);
  const __m256i mulBD = _mm256_set1_epi32(0x01000010);
  const __m256i c51 = _mm256_set1_epi8(51);
  const __m256i c26 = _mm256_set1_epi8(26);
  const __m256i c13 = _mm256_set1_epi8(13);
  // Offset added to a field by its class: 0..25 (class 13) 'A', 26..51
  // (class 0) 'a'-26, 52..61 (classes 1..10) '0'-52, 62 '+'-62, 63 '/'-63.
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  // Each step reads 16 bytes at p + 12, so it needs 28 readable bytes.
  while (n >= 28) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    __m256i in = _mm256_set_m128i(hi, lo);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, maskAC), mulAC);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, maskBD), mulBD);
    const __m256i fields = _mm256_or_si256(ac, bd);
    __m256i cls = _mm256_subs_epu8(fields, c51);
    cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(c26, fields), c13));
    const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    p += 24;
    n -= 24;
    out += 32;
  }
  out += base64EncodeScalar({p, n}, out);
  return static_cast<std::size_t>(out - dst);
}

}  // namespace detail

std::size_t base64EncodeTo(std::span<const std::uint8_t> src, char* dst) {
  if (src.size() >= 28 && detail::base64HaveAVX2()) return detail::base64EncodeAVX2(src, dst);
  return detail::base64EncodeScalar(src, dst);
}

std::string base64Encode(std::span<const std::uint8_t> src) {
  std::string out(base64EncodedLen(src.size()), '\0');
  base64EncodeTo(src, out.data());
  return out;
}

std::string base64Encode(std::string_view src) {
  return base64Encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()));
}

Result<std::string> base64Decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out(n / 4 * 3 + 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::uint8_t vals[4];
  std::size_t quantumStart = 0;  // offset of the current group's first character
  std::size_t j = 0;             // characters of the current group seen so far
  std::size_t i = 0;
  const auto skipNewlines = [&] {
    while (i < n && kDecode[in[i]] == kSkip) ++i;
  };
  while (i < n) {
    // Whole groups without line breaks or padding, the common case.
    if (j == 0) {
      while (i + 4 <= n) {
        const unsigned a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                       d = kDecode[in[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const unsigned w = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<unsigned char>(w >> 16);
        o[1] = static_cast<unsigned char>(w >> 8);
        o[2] = static_cast<unsigned char>(w);
        o += 3;
        i += 4;
      }
      if (i == n) break;
    }
    const std::uint8_t v = kDecode[in[i]];
    if (v < 64) {
      if (j == 0) quantumStart = i;
      vals[j++] = v;
      ++i;
      if (j == 4) {
        const unsigned w =
            unsigned{vals[0]} << 18 | unsigned{vals[1]} << 12 | unsigned{vals[2]} << 6 | vals[3];
        o[0] = static_cast<unsigned char>(w >> 16);
        o[1] = static_cast<unsigned char>(w >> 8);
        o[2] = static_cast<unsigned char>(w);
        o += 3;
        j = 0;
      }
      continue;
    }
    if (v == kSkip) {
      ++i;
      continue;
    }
    if (v == kInvalid) return fail(illegalAt(i));
    // Padding: allowed only as "xx==" or "xxx=", then nothing but line breaks.
    if (j < 2) return fail(illegalAt(i));
    ++i;
    if (j == 2) {
      skipNewlines();
      if (i == n || in[i] != '=') return fail(illegalAt(i));
      ++i;
    }
    skipNewlines();
    if (i < n) return fail(illegalAt(i));
    const unsigned w =
        unsigned{vals[0]} << 18 | unsigned{vals[1]} << 12 | (j == 3 ? unsigned{vals[2]} << 6 : 0);
    *o++ = static_cast<unsigned char>(w >> 16);
    if (j == 3) *o++ = static_cast<unsigned char>(w >> 8);
    j = 0;
    break;
  }
  if (j != 0) return fail(illegalAt(quantumStart));
  out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

}  // namespace quillvex::base
