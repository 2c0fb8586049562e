#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillvex::base {
namespace {

// A bit-at-a-time encoder to check the fast ones against.
std::string referenceEncode(const std::vector<std::uint8_t>& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t bits = 0, acc = 0;
  for (std::uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string asString(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST(Base64, KnownVectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(std::string_view(c.in)), c.out);
    auto back = base64Decode(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
}

// Runs one encoder into a buffer with guard bytes on both sides and checks
// that it writes exactly base64EncodedLen characters.
std::string encodeGuarded(std::size_t (*encode)(std::span<const std::uint8_t>, char*),
                          const std::vector<std::uint8_t>& in) {
  const std::size_t len = base64EncodedLen(in.size());
  std::string buf(len + 64, '#');
  const std::size_t n = encode(in, buf.data() + 32);
  EXPECT_EQ(n, len);
  EXPECT_EQ(buf.substr(0, 32), std::string(32, '#'));
  EXPECT_EQ(buf.substr(32 + len), std::string(32, '#')) << "wrote past the end, size " << in.size();
  return buf.substr(32, len);
}

TEST(Base64, EncodersAgreeWithReferenceAndRoundTrip) {
  std::mt19937 rng(12345);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (std::size_t n : {255u, 256u, 4095u, 4096u, 32767u, 32768u, 32769u, 100003u})
    sizes.push_back(n);
  for (std::size_t n : sizes) {
    const auto in = randomBytes(rng, n);
    const std::string want = referenceEncode(in);
    EXPECT_EQ(encodeGuarded(base64EncodeTo, in), want) << n;
    EXPECT_EQ(encodeGuarded(detail::base64EncodeScalar, in), want) << n;
    if (detail::base64HaveAVX2()) {
      EXPECT_EQ(encodeGuarded(detail::base64EncodeAVX2, in), want) << n;
    }
    EXPECT_EQ(base64Encode(in), want) << n;
    auto back = base64Decode(want);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().text();
    EXPECT_EQ(*back, asString(in)) << n;
  }
}

TEST(Base64, EveryByteValueEncodes) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Offsets 0..2 put each byte value in each position of a group.
  for (std::size_t skip = 0; skip < 3; ++skip) {
    const std::vector<std::uint8_t> in(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
    EXPECT_EQ(base64Encode(in), referenceEncode(in));
    if (detail::base64HaveAVX2()) {
      EXPECT_EQ(encodeGuarded(detail::base64EncodeAVX2, in), referenceEncode(in));
    }
  }
}

TEST(Base64, DecodeSkipsLineBreaksAnywhere) {
  std::mt19937 rng(7);
  const auto in = randomBytes(rng, 1000);
  const std::string enc = base64Encode(in);
  std::string wrapped;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (i % 76 == 0) wrapped += "\r\n";
    wrapped += enc[i];
    if (i % 13 == 5) wrapped += '\n';
  }
  wrapped += "\r\n";
  auto back = base64Decode(wrapped);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, asString(in));

  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\r\n", ""},        {"Zg=\n=", "f"}, {"Z\ng\r=\n=\r\n", "f"},
      {"Zm9\r\nv", "foo"}, {"Zh==", "f"},  // unused low bits are ignored
      {"Zm9=", "fo"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Base64, DecodeRejectsWithOffset) {
  const struct {
    std::string in;
    std::size_t offset;
  } cases[] = {
      {"Zm9v!", 4},    // a byte outside the alphabet
      {"Zm 9v", 2},    // blanks are not skipped
      {"Zm9v\t", 4},   // nor tabs
      {"-_8=", 0},     // the URL alphabet is not accepted
      {"Zm9\xff", 3},  // nor bytes above 0x7F
      {std::string("Zm\0v", 4), 2},
      {"=", 0},         // padding where a group starts
      {"Z===", 1},      // padding after one character
      {"Zg=", 3},       // one '=' where two are needed
      {"Zg=\r\n", 5},   // ... also when line breaks follow
      {"Zg=a", 3},      // a digit where the second '=' belongs
      {"Zg===", 4},     // a third '='
      {"Zg==Zg==", 4},  // data after the padding
      {"Zm9=v", 4},     // data after a single '='
      {"Zg==\nx", 5},   // data after padding and a line break
      {"Z", 0},         // a truncated last group (missing padding)
      {"Zg", 0},
      {"Zm9vZm8", 4},
      {"Zm9v\r\nZm\r\n", 6},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
}

}  // namespace
}  // namespace quillvex::base
