// Points in time and their text forms.
//
// Time is a system-clock point; the default-constructed value (the Unix epoch) means
// "never" throughout the system, as 0 does in the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

using Time = std::chrono::system_clock::time_point;

[[nodiscard]] inline bool isZero(Time t) {
  return t == Time{};
}

// RFC 3339 with fractional seconds (trailing zeros trimmed) and the local zone offset
// ("Z" when the offset is zero); the never-set time is "0001-01-01T00:00:00Z".
[[nodiscard]] std::string formatRFC3339(Time t);
// Accepts what formatRFC3339 writes and any RFC 3339 time; "0001-01-01T00:00:00Z" is zero.
[[nodiscard]] Result<Time> parseRFC3339(std::string_view s);

// Local time with milliseconds and offset, for log records: 2026-12-16T08:30:01.123+01:00.
[[nodiscard]] std::string formatLocalMillis(Time t);

// Table cells: "07 Mar 14:05" (withSeconds: "07 Mar 14:05:09"); "-" for the zero time.
[[nodiscard]] std::string formatTableTime(Time t, bool withSeconds = false);

// Unix seconds, the database's form. The zero time is written as kZeroUnix, the seconds
// from year 1 to 1970, which is what every build's files hold for a time never set; on
// reading, that and anything else of 0 or less is the zero time.
inline constexpr int64_t kZeroUnix = -62'135'596'800;
[[nodiscard]] Time fromUnix(int64_t secs);
[[nodiscard]] int64_t toUnix(Time t);

}  // namespace corvane
