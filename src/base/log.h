// The structured key=value logger every part of the agent writes through.
//
// One record is one line: time=... level=... msg=... then the record's
// attributes in the order given, separated by single blanks, ending in "\n":
//
//   time=2025-03-01T09:30:00.125+01:00 level=INFO msg="starting agent" host_id=h-1
//
// The time is local time with exactly three fraction digits (truncated) and
// "Z" or "+hh:mm". Keys are written bare. A value (the message included) is
// written bare, or quoted with quote() when it is empty or holds a blank, '=',
// '"', an ASCII control character, a Unicode space or other non-printable
// code point, or invalid UTF-8; a backslash alone does not force quoting. An
// Error attribute is written as its text.
//
// Thread safety: every operation may be called from any thread. Records below
// the minimum level are dropped before any formatting. Each record reaches the
// sink in one call made under the logger's mutex (for a file descriptor sink:
// one write(2), continued after EINTR or a partial write), so lines never
// interleave. The mutex is a leaf lock: nothing else is taken while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute of a record. Values are kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}

  std::string key;
  std::string value;
};

class Logger {
 public:
  // Where finished lines go; called with one whole line, newline included,
  // under the logger's mutex (so it must not log through the same logger).
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to file descriptor fd (not owned; must stay open for the
  // logger's life) at `min` and above. Write failures are ignored.
  Logger(int fd, Level min);
  // A logger handing each line to `sink` (tests capture lines this way). An
  // empty sink drops every record.
  Logger(Sink sink, Level min);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Error, msg, attrs);
  }

  // The line one record would produce, with the time field taken from `time`
  // (already formatted). Exposed for tests of the format.
  static std::string formatLine(std::string_view time, Level level, std::string_view msg,
                                std::initializer_list<Attr> attrs);

 private:
  const Sink sink_;
  const Level min_;
  std::mutex mu_;  // held for each sink call so lines never interleave
};

// The text a value gets in a record: bare, or quote()d when the rule asks for it.
std::string logValue(std::string_view value);

// "DEBUG", "INFO", "WARN" or "ERROR" (a level between two names takes the lower).
std::string_view levelName(Level level);

}  // namespace quillvex::base
