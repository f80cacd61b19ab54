// Durations as the operator reads and types them: 45s, 1m30s, 4.5s, 26h0m5s, 300ms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

using Duration = std::chrono::nanoseconds;

// Formats like 1h2m3.5s: hours and minutes only when needed, fractional seconds without
// trailing zeros, units below a second as ms, µs or ns; zero is "0s".
[[nodiscard]] std::string formatDuration(Duration d);
// Rounds to whole seconds first: the form of presence messages (1m30s, 45s, 3m0s).
[[nodiscard]] std::string formatSeconds(Duration d);
// Parses a sequence of decimal numbers with units ns, us, µs, ms, s, m, h ("4.5s", "1m",
// "1h30m", "-2s"); "0" alone is zero.
[[nodiscard]] Result<Duration> parseDuration(std::string_view s);

}  // namespace corvane
