/*
 * Converts instants between Unix seconds plus nanoseconds, std::chrono time points and RFC 3339
 * text. Every construction goes through FromUnix, which keeps the nanoseconds in [0, 1e9) by
 * borrowing from the seconds, so equal instants compare equal field by field. Formatting
 * floor-divides the seconds into days and a second of the day, then turns the days into a date
 * with CivilFromDays. Parsing validates each field, then goes back through DaysFromCivil and
 * subtracts the numeric offset.
 */
#include "domain/timestamp.h"

#include <fmt/format.h>

namespace velmora::domain {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); valid far beyond the years 0..9999 that RFC 3339 can write.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // the counted year; tracing 1970-01-01 through the lines below gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil: CivilFromDays(0) is 1970-01-01 and CivilFromDays(-1) is 1969-12-31.
// The era division rounds down for negative counts.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 or the table is read out of bounds; ParseRFC3339 tests the month range
  // before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at text[pos], advancing pos.
bool Digits(std::string_view text, std::size_t& pos, int n, int& out) {
  // On any failure pos is left unchanged and out is not written.
  if (pos + static_cast<std::size_t>(n) > text.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  out = v;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Timestamp Timestamp::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  // Division truncates toward zero, so a negative remainder is folded back: FromUnix(5, -1) gets
  // nanos -1, which becomes 999999999 with seconds 4.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  return Timestamp(seconds, static_cast<std::int32_t>(nanos));
}

Timestamp Timestamp::FromSysTime(std::chrono::system_clock::time_point t) {
  // The whole count goes in as nanoseconds and FromUnix carries it into seconds, flooring time
  // points before 1970 as well.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return FromUnix(0, ns.count());
}

Timestamp Timestamp::Now() { return FromSysTime(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Timestamp::ToSysTime() const {
  using Clock = std::chrono::system_clock;
  // The clock's nanosecond range spans about 292 years either side of 1970;
  // instants beyond it (the zero time among them) clamp to its ends.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  // One second is kept back from the clock's limit, so adding nanos_ (under one second) to
  // seconds_ cannot overflow the duration.
  if (seconds_ < -kLimit) return Clock::time_point::min();
  if (seconds_ > kLimit) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

std::string Timestamp::FormatRFC3339() const {
  // Floor division: seconds_ = -1 gives days -1 and rem 86399, which formats as
  // 1969-12-31T23:59:59Z.
  std::int64_t days = seconds_ / kSecondsPerDay;
  std::int64_t rem = seconds_ % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

std::string Timestamp::FormatRFC3339Nano() const {
  std::string text = FormatRFC3339();
  if (nanos_ == 0) return text;
  // Nine zero-padded digits, then trailing zeros cut: 123400000 becomes 1234. The loop stops
  // because nanos_ is not zero here.
  std::string fraction = fmt::format("{:09}", nanos_);
  while (fraction.back() == '0') fraction.pop_back();
  text.pop_back();  // the "Z"
  text += '.';
  text += fraction;
  text += 'Z';
  return text;
}

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth indexes its table; second 60 and February 29 of a
  // non-leap year are rejected.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each digit takes the next lower power of ten, so ".5" adds 500000000. After nine digits
    // scale is 1, and further digits are consumed but ignored.
    std::int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  // Only an upper-case "Z" or a "+hh:mm"/"-hh:mm" offset is accepted; a lower-case "z" fails.
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = std::int64_t{sign} * (std::int64_t{oh} * 3600 + std::int64_t{om} * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus the offset gives UTC: 10:00:00+02:00 has offset 7200 and yields 08:00:00Z.
  const std::int64_t seconds = days * kSecondsPerDay + std::int64_t{hour} * 3600 +
                               std::int64_t{minute} * 60 + second - offset;
  return FromUnix(seconds, nanos);
}

}  // namespace velmora::domain
