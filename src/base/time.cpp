#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/quote.h"

namespace quillvex::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division and the matching non-negative remainder.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day number (inverse of daysFromCivil).
constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool isLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned daysIn(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Appends v in decimal, zero-padded to at least `width` digits.
void appendPadded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// Appends "YYYY-MM-DDTHH:MM:SS" of the wall clock `sec` seconds after the epoch.
void appendDateTime(std::string& out, std::int64_t sec) {
  const std::int64_t days = floorDiv(sec, kSecondsPerDay);
  const std::int64_t secOfDay = sec - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  if (c.year < 0) out += '-';
  appendPadded(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, static_cast<std::uint64_t>(secOfDay / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(secOfDay / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(secOfDay % 60), 2);
}

// Appends "Z" for a zero offset, else "+hh:mm" or "-hh:mm" (seconds dropped).
void appendOffset(std::string& out, std::int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  const std::int64_t mag = offset < 0 ? -std::int64_t{offset} : offset;
  appendPadded(out, static_cast<std::uint64_t>(mag / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(mag / 60 % 60), 2);
}

// A cursor over the text being parsed that reads fixed-width numbers.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool number(int digits, int* out) {
    if (s.size() - pos < static_cast<std::size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += digits;
    *out = v;
    return true;
  }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool done() const { return pos == s.size(); }
};

}  // namespace

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, ts.tv_nsec, Zone::Local);
}

Time Time::fromUnix(std::int64_t sec, std::int64_t nsec, Zone zone, std::int32_t offsetSec) {
  Time t;
  t.sec_ = sec + floorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<std::int32_t>(nsec - floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  t.zone_ = zone;
  t.offset_ = zone == Zone::Fixed ? offsetSec : 0;
  return t;
}

std::int32_t Time::offsetSeconds() const {
  switch (zone_) {
    case Zone::UTC:
      return 0;
    case Zone::Fixed:
      return offset_;
    case Zone::Local:
      break;
  }
  const auto t = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::chrono::nanoseconds Time::since(const Time& other) const {
  const __int128 diff =
      (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  using Rep = std::chrono::nanoseconds::rep;
  if (diff > std::numeric_limits<Rep>::max()) return std::chrono::nanoseconds::max();
  if (diff < std::numeric_limits<Rep>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<Rep>(diff));
}

std::string formatRFC3339Nano(const Time& t) {
  const std::int32_t offset = t.offsetSeconds();
  std::string out;
  out.reserve(40);
  appendDateTime(out, t.unixSec() + offset);
  if (std::uint32_t ns = static_cast<std::uint32_t>(t.nanos()); ns != 0) {
    int digits = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    out += '.';
    appendPadded(out, ns, digits);
  }
  appendOffset(out, offset);
  return out;
}

std::string formatLogTime(const Time& t) {
  const std::int32_t offset = t.offsetSeconds();
  std::string out;
  out.reserve(32);
  appendDateTime(out, t.unixSec() + offset);
  out += '.';
  appendPadded(out, static_cast<std::uint32_t>(t.nanos()) / 1'000'000, 3);
  appendOffset(out, offset);
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail("parsing time " + quote(text) + ": " + std::string(why));
  };
  Scanner sc{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!sc.number(4, &year)) return bad("expected a four-digit year");
  if (!sc.take('-') || !sc.number(2, &month)) return bad("expected \"-MM\" after the year");
  if (month < 1 || month > 12) return bad("month out of range");
  if (!sc.take('-') || !sc.number(2, &day)) return bad("expected \"-DD\" after the month");
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) {
    return bad("day out of range");
  }
  if (!sc.take('T') && !sc.take('t')) return bad("expected 'T' after the date");
  if (!sc.number(2, &hour)) return bad("expected a two-digit hour");
  if (hour > 23) return bad("hour out of range");
  if (!sc.take(':') || !sc.number(2, &minute)) return bad("expected \":MM\" after the hour");
  if (minute > 59) return bad("minute out of range");
  if (!sc.take(':') || !sc.number(2, &second)) return bad("expected \":SS\" after the minute");
  if (second > 59) return bad("second out of range");

  std::int64_t nanos = 0;
  if (sc.take('.')) {
    // Digits beyond the ninth are accepted and dropped.
    int digits = 0;
    while (sc.pos < text.size() && text[sc.pos] >= '0' && text[sc.pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[sc.pos] - '0');
      ++digits;
      ++sc.pos;
    }
    if (digits == 0) return bad("expected digits after '.'");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  Time::Zone zone = Time::Zone::UTC;
  int offset = 0;
  if (sc.take('Z') || sc.take('z')) {
    zone = Time::Zone::UTC;
  } else if (sc.pos < text.size() && (text[sc.pos] == '+' || text[sc.pos] == '-')) {
    const bool negative = text[sc.pos] == '-';
    ++sc.pos;
    int oh = 0, om = 0;
    if (!sc.number(2, &oh) || !sc.take(':') || !sc.number(2, &om)) {
      return bad("expected a \"+hh:mm\" or \"-hh:mm\" offset");
    }
    if (oh > 23 || om > 59) return bad("offset out of range");
    zone = Time::Zone::Fixed;
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad("expected 'Z' or an offset after the time");
  }
  if (!sc.done()) return bad("extra text " + quote(text.substr(sc.pos)) + " after the time");

  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  return Time::fromUnix(local - offset, nanos, zone, offset);
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const bool negative = ns < 0;
  // The magnitude as unsigned, so that the most negative value has one.
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::uint64_t secs = mag / kNanosPerSecond;
  if (mag % kNanosPerSecond >= kNanosPerSecond / 2) ++secs;
  std::string out;
  if (negative && secs != 0) out += '-';
  const std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) {
    out += std::to_string(h);
    out += 'h';
  }
  if (h > 0 || m > 0) {
    out += std::to_string(m);
    out += 'm';
  }
  out += std::to_string(s);
  out += 's';
  return out;
}

}  // namespace quillvex::base
