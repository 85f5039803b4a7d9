#pragma once

// An instant in UTC with nanosecond precision that also reaches the "zero
// time" (0001-01-01T00:00:00Z), which std::chrono's nanosecond sys_time cannot
// represent. A default-constructed Timestamp is the zero time.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::domain {

class Timestamp {
 public:
  Timestamp() = default;  // the zero time

  // Seconds since 1970-01-01T00:00:00Z (negative before it) and nanoseconds;
  // nanos outside [0, 1e9) are carried into the seconds.
  static Timestamp FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Timestamp FromSysTime(std::chrono::system_clock::time_point t);
  static Timestamp Now();

  // RFC 3339 text with a "Z" or a numeric offset ("+02:00") and an optional
  // fraction of any length (digits beyond nine are dropped). The result is
  // the same instant in UTC. nullopt when the text is not of that form or a
  // field is out of range.
  static std::optional<Timestamp> ParseRFC3339(std::string_view text);

  bool IsZero() const { return *this == Timestamp(); }
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::chrono::system_clock::time_point ToSysTime() const;

  // "2026-03-01T09:30:00Z": whole seconds, the fraction dropped.
  std::string FormatRFC3339() const;
  // "2026-03-01T09:30:00.1234Z": up to nine fractional digits, trailing zeros
  // and an all-zero fraction left out. This is the records' JSON form.
  std::string FormatRFC3339Nano() const;

  // The same instant with the fraction dropped.
  Timestamp TruncatedToSeconds() const { return FromUnix(seconds_, 0); }

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(std::int64_t seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  // Seconds from 1970 to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroSeconds = -62135596800;
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
};

// JSON: the RFC3339Nano text. Reading a text that does not parse throws
// nlohmann's other_error.
template <typename BasicJson>
void to_json(BasicJson& j, const Timestamp& t) {
  j = t.FormatRFC3339Nano();
}

template <typename BasicJson>
void from_json(const BasicJson& j, Timestamp& t) {
  auto parsed = Timestamp::ParseRFC3339(j.template get<std::string>());
  if (!parsed) {
    throw nlohmann::detail::other_error::create(
        501, "timestamp is not RFC 3339 text: " + j.template get<std::string>(), &j);
  }
  t = *parsed;
}

}  // namespace velmora::domain
