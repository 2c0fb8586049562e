#include "config/yaml_scalar.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace quillvex::config {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isOctal(char c) {
  return c >= '0' && c <= '7';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <typename Pred>
bool allOf(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Index of the first byte at or after i that does not satisfy pred.
template <typename Pred>
std::size_t skipWhile(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// Consumes one to `most` digits at i; nullopt when there is none.
std::optional<std::size_t> digits(std::string_view s, std::size_t i, std::size_t most) {
  std::size_t j = i;
  while (j < s.size() && j - i < most && isDigit(s[j])) ++j;
  if (j == i) return std::nullopt;
  return j;
}

// Consumes exactly n digits at i.
std::optional<std::size_t> exactDigits(std::string_view s, std::size_t i, std::size_t n) {
  auto j = digits(s, i, n);
  if (!j || *j - i != n) return std::nullopt;
  return j;
}

std::string_view dropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool isBoolWord(std::string_view s) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Sexagesimal numbers of YAML 1.1: [1-9][0-9_]*(:[0-5]?[0-9])+ for integers,
// [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* for floats (sign already removed).
bool isSexagesimal(std::string_view r, bool isFloat) {
  if (r.empty() || !isDigit(r[0]) || (!isFloat && r[0] == '0')) return false;
  std::size_t i = skipWhile(r, 1, [](char c) { return isDigit(c) || c == '_'; });
  int groups = 0;
  while (i < r.size() && r[i] == ':') {
    ++i;
    if (i >= r.size() || !isDigit(r[i])) return false;
    // [0-5]?[0-9]: two digits only when the first is 0-5.
    i += (r[i] <= '5' && i + 1 < r.size() && isDigit(r[i + 1])) ? 2 : 1;
    ++groups;
  }
  if (groups == 0) return false;
  if (!isFloat) return i == r.size();
  if (i >= r.size() || r[i] != '.') return false;
  return skipWhile(r, i + 1, [](char c) { return isDigit(c) || c == '_'; }) == r.size();
}

bool isInt(std::string_view s) {
  std::string_view r = dropSign(s);
  const bool isSigned = r.size() != s.size();
  if (r.empty()) return false;
  auto rest = r.size() > 2 ? r.substr(2) : std::string_view();
  if (r.size() > 2 && r[0] == '0') {
    if (r[1] == 'o' && !isSigned && allOf(rest, isOctal)) return true;  // 1.2
    if (r[1] == 'b' && allOf(rest, [](char c) { return c == '0' || c == '1' || c == '_'; }))
      return true;  // 1.1
    if (r[1] == 'x' && allOf(rest, [](char c) { return isHex(c) || c == '_'; })) return true;
  }
  if (allOf(r, isDigit)) return true;                                                       // 1.2
  if (r[0] == '0' && allOf(r, [](char c) { return isOctal(c) || c == '_'; })) return true;  // 1.1
  if (r[0] != '0' && isDigit(r[0]) && allOf(r, [](char c) { return isDigit(c) || c == '_'; }))
    return true;
  return isSexagesimal(r, false);
}

// Optional exponent at i: [eE] then a sign (required when signRequired) and
// digits. Returns the index after it, or nullopt when malformed.
std::optional<std::size_t> exponent(std::string_view r, std::size_t i, bool signRequired) {
  if (i >= r.size() || (r[i] != 'e' && r[i] != 'E')) return i;
  ++i;
  if (i < r.size() && (r[i] == '+' || r[i] == '-')) {
    ++i;
  } else if (signRequired) {
    return std::nullopt;
  }
  std::size_t j = skipWhile(r, i, isDigit);
  if (j == i) return std::nullopt;
  return j;
}

bool isFloat(std::string_view s) {
  std::string_view r = dropSign(s);
  const bool isSigned = r.size() != s.size();
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (!isSigned && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
  // YAML 1.1 (the standard forms and the common resolvers' forms together):
  // ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?
  {
    std::size_t i = 0;
    if (i < r.size() && isDigit(r[i]))
      i = skipWhile(r, 1, [](char c) { return isDigit(c) || c == '_'; });
    if (i < r.size() && r[i] == '.') {
      i = skipWhile(r, i + 1, [](char c) { return isDigit(c) || c == '.' || c == '_'; });
      auto end = exponent(r, i, true);
      if (end && *end == r.size()) return true;
    }
  }
  // YAML 1.2: (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  {
    std::size_t i = 0;
    if (!r.empty() && r[0] == '.') {
      i = skipWhile(r, 1, isDigit);
      if (i == 1) return false;
    } else {
      i = skipWhile(r, 0, isDigit);
      if (i == 0) return false;
      if (i < r.size() && r[i] == '.') i = skipWhile(r, i + 1, isDigit);
    }
    auto end = exponent(r, i, false);
    if (end && *end == r.size()) return true;
  }
  return isSexagesimal(r, true);
}

// YAML 1.1 timestamps: yyyy-mm-dd, or yyyy-m-d followed by 'T', 't' or blanks,
// h:mm:ss, an optional fraction and an optional zone (Z or +h[:mm]).
bool isTimestamp(std::string_view s) {
  auto i = exactDigits(s, 0, 4);
  if (!i || *i >= s.size() || s[*i] != '-') return false;
  auto month = digits(s, *i + 1, 2);
  if (!month || *month >= s.size() || s[*month] != '-') return false;
  auto day = digits(s, *month + 1, 2);
  if (!day) return false;
  if (*day == s.size()) return *day == 10;  // the short form needs two-digit month and day
  std::size_t p = *day;
  if (s[p] == 'T' || s[p] == 't') {
    ++p;
  } else {
    std::size_t q = skipWhile(s, p, [](char c) { return c == ' ' || c == '\t'; });
    if (q == p) return false;
    p = q;
  }
  auto hour = digits(s, p, 2);
  if (!hour || *hour >= s.size() || s[*hour] != ':') return false;
  auto minute = exactDigits(s, *hour + 1, 2);
  if (!minute || *minute >= s.size() || s[*minute] != ':') return false;
  auto second = exactDigits(s, *minute + 1, 2);
  if (!second) return false;
  p = *second;
  if (p < s.size() && s[p] == '.') p = skipWhile(s, p + 1, isDigit);
  if (p == s.size()) return true;
  p = skipWhile(s, p, [](char c) { return c == ' ' || c == '\t'; });
  if (p < s.size() && s[p] == 'Z') return p + 1 == s.size();
  if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return false;
  auto zh = digits(s, p + 1, 2);
  if (!zh) return false;
  if (*zh == s.size()) return true;
  if (s[*zh] != ':') return false;
  auto zm = exactDigits(s, *zh + 1, 2);
  return zm && *zm == s.size();
}

// Code points that may stand unescaped in a plain scalar: YAML's printable
// set without the line breaks of YAML 1.1 (U+0085, U+2028, U+2029) and
// without the byte order mark.
bool isPlainRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
}

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

void appendHex(std::string& out, const char* prefix, char32_t r, int width) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

bool resolvesToNonString(std::string_view text) {
  return isNullWord(text) || isBoolWord(text) || text == "<<" || text == "=" || isInt(text) ||
         isFloat(text) || isTimestamp(text);
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(text.front()) || blank(text.back()) || text.back() == ':') return true;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ':' && i + 1 < text.size() && blank(text[i + 1])) return true;
    if (c == '#' && i > 0 && blank(text[i - 1])) return true;
    const base::DecodedRune rune = base::decodeRune(text.substr(i));
    if (!rune.valid() || !isPlainRune(rune.rune)) return true;
    i += rune.size;
  }
  return false;
}

base::Result<std::string> yamlScalar(std::string_view text) {
  const bool quote = needsQuoting(text) || resolvesToNonString(text);
  std::string out;
  out.reserve(text.size() + 2);
  if (quote) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune rune = base::decodeRune(text.substr(i));
    if (!rune.valid()) return base::fail("invalid UTF-8");
    const auto [r, n] = rune;
    if (!quote) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        // U+0085 is written \x85 too: not every reader decodes "\N" right.
        if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
          appendHex(out, "\\x", r, 2);
        } else if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) {
          appendHex(out, "\\u", r, 4);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace quillvex::config
