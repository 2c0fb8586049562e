// Wall-clock instants with nanosecond precision and their RFC 3339 forms.
//
// Time covers every instant an RFC 3339 text can name (years 0000-9999),
// including the zero time 0001-01-01T00:00:00Z that stands for "no time".
// A Time remembers how it is shown: in UTC (the zero time), in the host's
// local zone (Time::now()), or at a fixed offset (a parsed text).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::base {

class Time {
 public:
  enum class Zone : std::uint8_t { UTC, Local, Fixed };

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time now();  // current wall-clock time, shown in the local zone
  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z
  // (nsec outside 0..999'999'999 is carried into the seconds). offsetSec is
  // used only with Zone::Fixed.
  static Time fromUnix(std::int64_t sec, std::int64_t nsec, Zone zone = Zone::Local,
                       std::int32_t offsetSec = 0);

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t unixSec() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }  // 0..999'999'999
  Zone zone() const { return zone_; }
  // Offset from UTC in seconds at this instant in the zone the time is shown in.
  // For Zone::Local it is read from the C library's local zone (TZ) each time,
  // so a change of TZ followed by tzset() takes effect at once.
  std::int32_t offsetSeconds() const;

  // The same instant shown in another zone.
  Time inUTC() const { return fromUnix(sec_, nsec_, Zone::UTC); }
  Time inLocal() const { return fromUnix(sec_, nsec_, Zone::Local); }

  // this - other, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds since(const Time& other) const;

  // Comparisons order instants; the zone a time is shown in plays no part.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  Zone zone_ = Zone::UTC;
  std::int32_t offset_ = 0;  // for Zone::Fixed
};

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped (none
// when zero), then "Z" for a zero offset or "+hh:mm"/"-hh:mm":
// 2024-05-01T12:00:00.5+02:00, 0001-01-01T00:00:00Z.
std::string formatRFC3339Nano(const Time& t);

// The log field form: exactly three fraction digits, "Z" or "+hh:mm"
// (2025-03-01T09:30:00.125+01:00).
std::string formatLogTime(const Time& t);

// Parses any RFC 3339 date-time (fraction optional, 'T'/'t', 'Z'/'z' or an
// offset). The result is shown at the parsed offset (UTC for "Z").
Result<Time> parseRFC3339(std::string_view text);

// An elapsed time rounded to whole seconds (halves away from zero), written
// with h, m and s, largest unit first, leading zero units left out and inner
// ones kept, no days, a leading '-' when negative: 0s, 45s, 1m0s, 1h0m7s, -3s.
std::string formatElapsed(std::chrono::nanoseconds d);

}  // namespace quillvex::base
