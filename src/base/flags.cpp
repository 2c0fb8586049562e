#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/io.h"
#include "base/quote.h"

namespace quillvex::base {
namespace {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a digit character in bases up to 36, or 99.
constexpr unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 99;
}

// Underscores must sit between digits, a base prefix counting as a digit:
// 0x_1f and 0_17 are fine, 0x1f_, 0__7 and 0b_ are not.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Writes all of text to standard error, ignoring failures.

}  // namespace

bool parseUint(std::string_view text, std::uint64_t* out, std::string* reason) {
  const auto syntaxError = [&] {
    if (reason != nullptr) *reason = "parse error";
    return false;
  };
  if (text.empty()) return syntaxError();
  unsigned base = 10;
  bool prefixed = false;
  std::string_view digits = text;
  if (text[0] == '0') {
    prefixed = true;
    const char p = text.size() >= 3 ? lower(text[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;  // a leading 0 alone is the octal prefix; "0" itself is zero
      digits.remove_prefix(1);
    }
  }
  // The whole text is checked before the value, so that a syntax error is
  // reported even where the digits before it already overflow.
  bool underscores = false;
  for (const char c : digits) {
    if (c == '_') {
      if (!prefixed) return syntaxError();
      underscores = true;
    } else if (digitValue(c) >= base) {
      return syntaxError();
    }
  }
  if (underscores && !underscoresOK(text)) return syntaxError();

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    const unsigned d = digitValue(c);
    if (n > (kMax - d) / base) {
      if (reason != nullptr) *reason = "value out of range";
      return false;
    }
    n = n * base + d;
  }
  if (out != nullptr) *out = n;
  return true;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::stringFlag(std::string name, std::string* target, std::string help) {
  Flag f{Flag::Kind::String, target, nullptr, std::move(help), {}};
  if (!target->empty()) f.defValue = quote(*target);
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::uintFlag(std::string name, std::uint64_t* target, std::string help) {
  Flag f{Flag::Kind::Uint, nullptr, target, std::move(help), {}};
  if (*target != 0) f.defValue = std::to_string(*target);
  flags_.insert_or_assign(std::move(name), std::move(f));
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  const auto failure = [](std::string message) {
    return Outcome{Outcome::Kind::Error, std::move(message), {}};
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + s);
    ++i;
    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome{Outcome::Kind::Help, {}, {}};
      return failure("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      // Every option takes a value: the next argument is it, whatever it looks like.
      if (i == args.size()) return failure("flag needs an argument: -" + name);
      value = args[i++];
    }
    const Flag& f = it->second;
    if (f.kind == Flag::Kind::String) {
      *f.str = std::move(value);
    } else {
      std::string reason;
      std::uint64_t n = 0;
      if (!parseUint(value, &n, &reason)) {
        return failure("invalid value " + quote(value) + " for flag -" + name + ": " + reason);
      }
      *f.num = n;
    }
  }
  return Outcome{
      Outcome::Kind::Ok,
      {},
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

std::vector<std::string> FlagSet::parseOrExit(std::span<const std::string> args) {
  Outcome outcome = parse(args);
  switch (outcome.kind) {
    case Outcome::Kind::Ok:
      return std::move(outcome.rest);
    case Outcome::Kind::Help:
      (void)writeAll(STDERR_FILENO, usage());
      std::fflush(nullptr);
      std::_Exit(0);
    case Outcome::Kind::Error:
      (void)writeAll(STDERR_FILENO, outcome.message + "\n" + usage());
      std::fflush(nullptr);
      std::_Exit(2);
  }
  std::abort();  // not reached: every kind is handled above
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -";
    out += name;
    out += f.kind == Flag::Kind::String ? " string" : " uint";
    out += "\n    \t";
    out += f.help;
    if (!f.defValue.empty()) out += " (default " + f.defValue + ")";
    out += '\n';
  }
  return out;
}

}  // namespace quillvex::base
