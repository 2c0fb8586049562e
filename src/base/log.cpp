#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/io.h"
#include "base/quote.h"
#include "base/time.h"

namespace quillvex::base {
namespace {

// True when a value cannot be written bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune rune = decodeRune(s.substr(i));
    if (!rune.valid() || !isPrintRune(rune.rune)) return true;
    i += rune.size;
  }
  return false;
}

void appendLogValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    appendQuoted(out, v);
  } else {
    out.append(v);
  }
}

}  // namespace

Logger::Logger(int fd, Level min)
    : sink_([fd](std::string_view line) { (void)writeAll(fd, line); }), min_(min) {}

Logger::Logger(Sink sink, Level min) : sink_(std::move(sink)), min_(min) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(level) || !sink_) return;
  const std::string line = formatLine(formatLogTime(Time::now()), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string Logger::formatLine(std::string_view time, Level level, std::string_view msg,
                               std::initializer_list<Attr> attrs) {
  std::string line;
  std::size_t estimate = 32 + time.size() + msg.size();
  for (const Attr& a : attrs) estimate += a.key.size() + a.value.size() + 4;
  line.reserve(estimate);
  line += "time=";
  line += time;
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendLogValue(line, a.value);
  }
  line += '\n';
  return line;
}

std::string logValue(std::string_view value) {
  std::string out;
  appendLogValue(out, value);
  return out;
}

std::string_view levelName(Level level) {
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::Info)) return "DEBUG";
  if (v < static_cast<int>(Level::Warn)) return "INFO";
  if (v < static_cast<int>(Level::Error)) return "WARN";
  return "ERROR";
}

}  // namespace quillvex::base
