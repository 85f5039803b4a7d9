/*
 * Checks Timestamp, a UTC instant of whole seconds plus nanoseconds: its zero value, the
 * whole-second and nanosecond RFC 3339 formats, parsing with offsets, strict rejection of
 * malformed text, carrying of out-of-range nanoseconds and conversion to the system clock. The
 * format cases are parsed back, so formatting and parsing are tested against each other.
 */
#include "domain/timestamp.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora::domain {
namespace {

TEST(Timestamp, DefaultIsTheZeroTime) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // The zero time lies 62,135,596,800 seconds before the Unix epoch, so a default Timestamp is
  // distinct from FromUnix(0).
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(Timestamp::ParseRFC3339("0001-01-01T00:00:00Z"), zero);
  EXPECT_FALSE(Timestamp::FromUnix(0).IsZero());
}

// whole is the FormatRFC3339 text, which never carries a fraction. nano is the FormatRFC3339Nano
// text, where trailing zeros are trimmed, so 120,000 ns prints as .00012.
struct FormatCase {
  std::int64_t seconds;
  std::int64_t nanos;
  const char* whole;
  const char* nano;
};

TEST(Timestamp, FormatsWholeSecondsAndTrimmedFractions) {
  // The case of -1 s with 999,999,999 ns shows seconds counting down from the epoch while the
  // fraction stays positive.
  const FormatCase cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1772357400, 0, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00Z"},
      {1772357400, 500'000'000, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.5Z"},
      {1772357400, 123'456'789, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.123456789Z"},
      {1772357400, 120'000, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.00012Z"},
      {1772357400, 1, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.000000001Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Timestamp t = Timestamp::FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(t.FormatRFC3339(), c.whole) << c.seconds;
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano) << c.seconds;
    // Every formatted text reads back as the same instant (whole text as truncated).
    EXPECT_EQ(Timestamp::ParseRFC3339(c.nano), t) << c.nano;
    EXPECT_EQ(Timestamp::ParseRFC3339(c.whole), t.TruncatedToSeconds()) << c.whole;
  }
}

// Nanoseconds of a second or more carry into seconds: 10 s + 1.5e9 ns equals 11 s + 0.5e9 ns.
// Negative ones borrow: 10 s − 1 ns equals 9 s + 999,999,999 ns.
TEST(Timestamp, FromUnixCarriesNanos) {
  EXPECT_EQ(Timestamp::FromUnix(10, 1'500'000'000), Timestamp::FromUnix(11, 500'000'000));
  EXPECT_EQ(Timestamp::FromUnix(10, -1), Timestamp::FromUnix(9, 999'999'999));
}

struct ParseCase {
  const char* text;
  const char* utc;  // nullptr: must not parse
};

// The offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30, and 00:30 at −09:30 is 10:00. A
// fraction longer than nine digits is accepted and kept to nine. Rejected are a space or
// lower-case z, a missing offset or seconds, an empty fraction, trailing text, out-of-range
// fields, days a month or year lacks, a 24-hour offset, an offset without its colon, and a
// two-digit year.
TEST(Timestamp, ParsesRFC3339IntoUTC) {
  const ParseCase cases[] = {
      {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00Z"},
      {"2026-03-01T11:30:00+02:00", "2026-03-01T09:30:00Z"},
      {"2026-03-01T00:30:00-09:30", "2026-03-01T10:00:00Z"},
      {"2026-01-01T01:00:00.25+02:00", "2025-12-31T23:00:00.25Z"},
      {"2026-03-01T09:30:00.1234567891234Z", "2026-03-01T09:30:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"", nullptr},
      {"not a time", nullptr},
      {"2026-03-01 09:30:00Z", nullptr},
      {"2026-03-01T09:30:00", nullptr},
      {"2026-03-01T09:30:00z", nullptr},
      {"2026-03-01T09:30Z", nullptr},
      {"2026-03-01T09:30:00.Z", nullptr},
      {"2026-03-01T09:30:00Zjunk", nullptr},
      {"2026-13-01T09:30:00Z", nullptr},
      {"2026-00-01T09:30:00Z", nullptr},
      {"2023-02-29T09:30:00Z", nullptr},
      {"2026-04-31T09:30:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T09:60:00Z", nullptr},
      {"2026-03-01T09:30:60Z", nullptr},
      {"2026-03-01T09:30:00+24:00", nullptr},
      {"2026-03-01T09:30:00+0200", nullptr},
      {"26-03-01T09:30:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::ParseRFC3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->FormatRFC3339Nano(), c.utc) << c.text;
    }
  }
}

// Now must fall between two system-clock reads taken around it. Truncation drops the fraction, so
// the result lies below the next whole second.
TEST(Timestamp, NowIsCloseToTheSystemClockAndOrdered) {
  auto before = std::chrono::system_clock::now();
  Timestamp now = Timestamp::Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now.ToSysTime());
  EXPECT_GE(after, now.ToSysTime());
  EXPECT_LT(Timestamp(), now);
  EXPECT_LT(now.TruncatedToSeconds(), Timestamp::FromUnix(now.UnixSeconds() + 1));
  // The zero time lies outside the nanosecond clock and clamps to its start.
  EXPECT_EQ(Timestamp().ToSysTime(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace velmora::domain
