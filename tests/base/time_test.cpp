#include "base/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/testenv.h"

namespace quillvex::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Zone = Time::Zone;

// Runs fn with TZ set, restoring the earlier zone (and re-reading it) after.
template <typename Fn>
void withTZ(const char* tz, Fn fn) {
  {
    testing::ScopedEnv env("TZ", tz);
    tzset();
    fn();
  }
  tzset();
}

TEST(Time, FormatRFC3339Nano) {
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0, 0, Zone::UTC), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1714564800, 500'000'000, Zone::Fixed, 7200), "2024-05-01T14:00:00.5+02:00"},
      {Time::fromUnix(1714564800, 123'456'789, Zone::UTC), "2024-05-01T12:00:00.123456789Z"},
      {Time::fromUnix(1714564800, 1'000, Zone::UTC), "2024-05-01T12:00:00.000001Z"},
      {Time::fromUnix(1714564800, 0, Zone::Fixed, -(5 * 3600 + 30 * 60)),
       "2024-05-01T06:30:00-05:30"},
      {Time::fromUnix(1714564800, 0, Zone::Fixed, 0), "2024-05-01T12:00:00Z"},
      {Time::fromUnix(1709208000, 0, Zone::UTC), "2024-02-29T12:00:00Z"},
      {Time::fromUnix(-1, 500'000'000, Zone::UTC), "1969-12-31T23:59:59.5Z"},
      {Time::fromUnix(0, -1, Zone::UTC), "1969-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(253402300799, 999'999'999, Zone::UTC), "9999-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(-62167219200, 0, Zone::UTC), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
}

TEST(Time, FormatLogTimeTruncatesToMilliseconds) {
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time::fromUnix(1740817800, 125'999'999, Zone::Fixed, 3600), "2025-03-01T09:30:00.125+01:00"},
      {Time::fromUnix(1740817800, 0, Zone::UTC), "2025-03-01T08:30:00.000Z"},
      {Time::fromUnix(1740817800, 999'999, Zone::UTC), "2025-03-01T08:30:00.000Z"},
      {Time::fromUnix(1740817800, 999'999'999, Zone::Fixed, -3600),
       "2025-03-01T07:30:00.999-01:00"},
      {Time(), "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogTime(c.t), c.want);
  }
}

TEST(Time, LocalZoneFollowsTZ) {
  const Time t = Time::fromUnix(1740817800, 125'000'000, Zone::Local);
  withTZ("UTC0", [&] {
    EXPECT_EQ(formatLogTime(t), "2025-03-01T08:30:00.125Z");
    EXPECT_EQ(t.offsetSeconds(), 0);
  });
  withTZ("<+02>-2", [&] {
    EXPECT_EQ(t.offsetSeconds(), 7200);
    EXPECT_EQ(formatLogTime(t), "2025-03-01T10:30:00.125+02:00");
    EXPECT_EQ(formatRFC3339Nano(t), "2025-03-01T10:30:00.125+02:00");
    EXPECT_EQ(formatRFC3339Nano(t.inUTC()), "2025-03-01T08:30:00.125Z");
  });
  withTZ("<-0330>3:30", [&] { EXPECT_EQ(formatLogTime(t), "2025-03-01T05:00:00.125-03:30"); });
}

TEST(Time, LocalZoneWithDaylightSaving) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    GTEST_SKIP() << "no time zone database at /usr/share/zoneinfo";
  }
  withTZ("Europe/Berlin", [&] {
    // Winter and summer offsets come from the instant, not from today's date.
    EXPECT_EQ(formatLogTime(Time::fromUnix(1740817800, 0)), "2025-03-01T09:30:00.000+01:00");
    EXPECT_EQ(formatLogTime(Time::fromUnix(1751362200, 0)), "2025-07-01T11:30:00.000+02:00");
  });
}

TEST(Time, NowIsLocalAndWellFormed) {
  withTZ("<+02>-2", [&] {
    const Time t = Time::now();
    EXPECT_EQ(t.zone(), Zone::Local);
    EXPECT_TRUE(std::regex_match(formatLogTime(t),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+02:00)")))
        << formatLogTime(t);
    EXPECT_GT(t.unixSec(), 1'700'000'000);
  });
}

TEST(Time, ParseAcceptsRFC3339Forms) {
  const struct {
    const char* in;
    std::int64_t sec;
    std::int32_t nsec;
    Zone zone;
    std::int32_t offset;
    const char* formatted;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800, 0, Zone::UTC, 0, "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00z", 1714564800, 0, Zone::UTC, 0, "2024-05-01T12:00:00Z"},
      {"2024-05-01T14:00:00.5+02:00", 1714564800, 500'000'000, Zone::Fixed, 7200,
       "2024-05-01T14:00:00.5+02:00"},
      {"2024-05-01T06:30:00-05:30", 1714564800, 0, Zone::Fixed, -19800,
       "2024-05-01T06:30:00-05:30"},
      {"2024-05-01T12:00:00+00:00", 1714564800, 0, Zone::Fixed, 0, "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.123456789Z", 1714564800, 123'456'789, Zone::UTC, 0,
       "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.1234567891Z", 1714564800, 123'456'789, Zone::UTC, 0,
       "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.000Z", 1714564800, 0, Zone::UTC, 0, "2024-05-01T12:00:00Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, Zone::UTC, 0, "2024-02-29T00:00:00Z"},
      {"2000-02-29T23:59:59Z", 951868799, 0, Zone::UTC, 0, "2000-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, Zone::UTC, 0, "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999, Zone::UTC, 0,
       "1969-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59+23:59", 253402300799 - 86340, 0, Zone::Fixed, 86340,
       "9999-12-31T23:59:59+23:59"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unixSec(), c.sec) << c.in;
    EXPECT_EQ(t->nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->zone(), c.zone) << c.in;
    EXPECT_EQ(t->offsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*t), c.formatted) << c.in;
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(Time, ParseRejectsWithReason) {
  const struct {
    const char* in;
    const char* reason;
  } cases[] = {
      {"", "expected a four-digit year"},
      {"x", "expected a four-digit year"},
      {"2024/05/01T12:00:00Z", "expected \"-MM\" after the year"},
      {"2024-13-01T12:00:00Z", "month out of range"},
      {"2024-00-01T12:00:00Z", "month out of range"},
      {"2024-04-31T12:00:00Z", "day out of range"},
      {"2023-02-29T12:00:00Z", "day out of range"},
      {"1900-02-29T12:00:00Z", "day out of range"},
      {"2024-05-00T12:00:00Z", "day out of range"},
      {"2024-05-01 12:00:00Z", "expected 'T' after the date"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T12:60:00Z", "minute out of range"},
      {"2024-05-01T12:00:60Z", "second out of range"},
      {"2024-05-01T12:00Z", "expected \":SS\" after the minute"},
      {"2024-05-01T12:00:00", "expected 'Z' or an offset after the time"},
      {"2024-05-01T12:00:00.Z", "expected digits after '.'"},
      {"2024-05-01T12:00:00+0200", "expected a \"+hh:mm\" or \"-hh:mm\" offset"},
      {"2024-05-01T12:00:00+24:00", "offset out of range"},
      {"2024-05-01T12:00:00+02:60", "offset out of range"},
      {"2024-05-01T12:00:00Zjunk", "extra text \"junk\" after the time"},
      {"2024-05-01T12:00:00Z ", "extra text \" \" after the time"},
      {"+024-05-01T12:00:00Z", "expected a four-digit year"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().text(), std::string("parsing time \"") + c.in + "\": " + c.reason);
  }
  // The input is quoted, so hostile bytes cannot forge a line of output.
  auto t = parseRFC3339("\n\x1b[2J");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "parsing time \"\\n\\x1b[2J\": expected a four-digit year");
}

TEST(Time, SinceIsSignedAndSaturates) {
  const Time a = Time::fromUnix(100, 250'000'000);
  const Time b = Time::fromUnix(98, 750'000'000);
  EXPECT_EQ(a.since(b), milliseconds(1500));
  EXPECT_EQ(b.since(a), milliseconds(-1500));
  const Time far = Time::fromUnix(253402300799, 0);
  EXPECT_EQ(far.since(Time()), nanoseconds::max());
  EXPECT_EQ(Time().since(far), nanoseconds::min());
  EXPECT_LT(b, a);
  EXPECT_EQ(a, a.inUTC());
}

TEST(Time, FormatElapsedRoundsHalfAwayFromZero) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(1499), "1s"},
      {seconds(45), "45s"},
      {milliseconds(59'500), "1m0s"},
      {seconds(60), "1m0s"},
      {seconds(65), "1m5s"},
      {seconds(12 * 60 + 5), "12m5s"},
      {seconds(3607), "1h0m7s"},
      {seconds(26 * 3600 + 180), "26h3m0s"},
      {seconds(49 * 3600 + 3 * 60 + 7), "49h3m7s"},
      {milliseconds(3'725'600), "1h2m6s"},
      {seconds(-3), "-3s"},
      {milliseconds(-2'500), "-3s"},
      {milliseconds(-400), "0s"},
      {seconds(-3725), "-1h2m5s"},
      {nanoseconds::max(), "2562047h47m17s"},
      {nanoseconds::min(), "-2562047h47m17s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatElapsed(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace quillvex::base
