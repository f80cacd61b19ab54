// Cell rules shared by the command-line tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"

namespace corvane::cli {

// An empty text shows as "-".
[[nodiscard]] std::string dash(std::string_view s);
[[nodiscard]] inline std::string yesno(bool b) {
  return b ? "yes" : "no";
}
// "-" on Ethernet or when not reported (0); otherwise the dBm value.
[[nodiscard]] std::string rssiCell(std::string_view mode, int64_t rssi);
// "-" when not reported (0); otherwise one decimal.
[[nodiscard]] std::string tempCell(double temp);
// Uptime: whole minutes below an hour, whole hours below 48 hours, whole days after.
[[nodiscard]] std::string durCell(uint32_t seconds);
// "07 Mar 14:05" (events add seconds); "-" for never.
[[nodiscard]] inline std::string ts(Time t, bool withSeconds = false) {
  return formatTableTime(t, withSeconds);
}

}  // namespace corvane::cli
