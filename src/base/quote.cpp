#include "base/quote.h"

#include <algorithm>
#include <cstdint>

namespace quillvex::base {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Sorted, disjoint, inclusive.
constexpr RuneRange kPrintRanges[] = {
#include "base/unicode_print.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends `\<kind>` and the low `digits` hex digits of v.
void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  // The lead byte fixes the length and the allowed range of the second byte;
  // the narrowed ranges exclude overlong forms, surrogates and values above
  // U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (n < len) return kInvalid;
  if (p[1] < lo || p[1] > hi) return kInvalid;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return kInvalid;
  }
  char32_t r = 0;
  switch (len) {
    case 2:
      r = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
      break;
    case 3:
      r = (char32_t{b0} & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      break;
    default:
      r = (char32_t{b0} & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
          (p[3] & 0x3F);
      break;
  }
  return {r, len};
}

bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintRanges);
  const auto* it =
      std::upper_bound(std::begin(kPrintRanges), end, r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= std::prev(it)->hi;
}

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += decodeRune(text.substr(i)).size;
    }
  }
  return count;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune rune = decodeRune(text.substr(i));
    const auto [r, size] = rune;
    if (!rune.valid()) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      i += size;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(text.substr(i, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            appendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            appendHexEscape(out, 'u', r, 4);
          } else {
            appendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += size;
  }
  out += '"';
}

std::string terminalSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune rune = decodeRune(text.substr(i));
    if (!rune.valid() || !isPrintRune(rune.rune)) return quote(text);
    i += rune.size;
  }
  return std::string(text);
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace quillvex::base
