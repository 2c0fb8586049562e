// The option parser, whose input is the user's command line and whose
// messages reach the user. Properties beyond "no crash":
//   - what parses, written back as options, parses to the same values and
//     the same arguments after them;
//   - a failure names one of the parser's four complaints;
//   - any number written in each form the parser takes (decimal, 0x, 0o, 0b,
//     a leading 0, '_' between digits) reads back as that number, and what
//     parseUint accepts is the number its digits say.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "fuzz_support.h"

namespace {

using quillvex::fuzz::check;
namespace base = quillvex::base;

struct Values {
  std::string shell;
  std::uint64_t cols = 0, rows = 0;
  bool operator==(const Values&) const = default;
};

base::FlagSet::Outcome parseNew(const std::vector<std::string>& args, Values& v) {
  base::FlagSet set("new");
  set.stringFlag("shell", &v.shell, "shell to run");
  set.uintFlag("cols", &v.cols, "columns");
  set.uintFlag("rows", &v.rows, "rows");
  return set.parse(args);
}

std::string inBase(std::uint64_t n, unsigned base, bool upper) {
  char buf[72];
  auto end = std::to_chars(buf, buf + sizeof buf, n, static_cast<int>(base)).ptr;
  std::string s(buf, end);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// n in every form the parser takes; '_' goes between digits where `sep`
// asks for it.
void everyForm(std::uint64_t n, std::uint64_t sep) {
  auto withSeparators = [sep](std::string digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (sep >> (i % 64) & 1)) out += '_';
      out += digits[i];
    }
    return out;
  };
  const std::string forms[] = {
      inBase(n, 10, false),
      "0x" + inBase(n, 16, false),
      "0X" + withSeparators(inBase(n, 16, true)),
      "0o" + withSeparators(inBase(n, 8, false)),
      "0" + inBase(n, 8, false),
      "0_" + withSeparators(inBase(n, 8, false)),
      "0b" + withSeparators(inBase(n, 2, false)),
  };
  for (const std::string& form : forms) {
    std::uint64_t got = ~n;
    std::string reason;
    check(base::parseUint(form, &got, &reason) && got == n, "a written number reads back");
  }
}

// What parseUint accepts is what its digits say, read plainly.
void acceptedMeansDigits(std::string_view text) {
  std::uint64_t got = 0;
  std::string reason;
  if (!base::parseUint(text, &got, &reason)) {
    check(reason == "parse error" || reason == "value out of range", "a known complaint");
    return;
  }
  unsigned radix = 10;
  std::string_view digits = text;
  if (text.size() >= 3 && text[0] == '0' && text[1] != '\0' &&
      std::strchr("xXoObB", text[1]) != nullptr) {
    radix = (text[1] | 0x20) == 'x' ? 16 : (text[1] | 0x20) == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    digits.remove_prefix(1);
  }
  std::string plain;
  for (char c : digits) {
    if (c != '_') plain += c;
  }
  std::uint64_t want = 0;
  if (!plain.empty()) {
    auto [end, ec] =
        std::from_chars(plain.data(), plain.data() + plain.size(), want, static_cast<int>(radix));
    check(ec == std::errc() && end == plain.data() + plain.size(), "accepted digits are digits");
  }
  check(got == want, "the value is what the digits say");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);

  // The arguments, cut at NUL bytes.
  std::vector<std::string> args;
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  for (const std::string& a : args) acceptedMeansDigits(a);

  Values v;
  const auto outcome = parseNew(args, v);
  if (outcome.kind == base::FlagSet::Outcome::Kind::Ok) {
    check(outcome.rest.size() <= args.size() &&
              std::equal(outcome.rest.begin(), outcome.rest.end(),
                         args.end() - static_cast<std::ptrdiff_t>(outcome.rest.size())),
          "the arguments left are the tail of the command line");
    std::vector<std::string> again = {
        "-shell", v.shell, "--cols=" + std::to_string(v.cols), "-rows", std::to_string(v.rows),
        "--"};
    again.insert(again.end(), outcome.rest.begin(), outcome.rest.end());
    Values w;
    const auto second = parseNew(again, w);
    check(second.kind == base::FlagSet::Outcome::Kind::Ok && w == v && second.rest == outcome.rest,
          "options written back parse the same");
  } else if (outcome.kind == base::FlagSet::Outcome::Kind::Error) {
    const std::string& m = outcome.message;
    check(m.starts_with("flag provided but not defined: -") ||
              m.starts_with("flag needs an argument: -") || m.starts_with("bad flag syntax: ") ||
              (m.starts_with("invalid value \"") &&
               (m.ends_with(": parse error") || m.ends_with(": value out of range"))),
          "a failure is one of the four complaints");
  }

  if (size >= 16) {
    std::uint64_t n = 0, sep = 0;
    std::memcpy(&n, data, 8);
    std::memcpy(&sep, data + 8, 8);
    everyForm(n, sep);
  }
  return 0;
}
