/*
 * Formats single values as short table text; durCell divides in integers, so partial units are
 * dropped.
 */
#include "cells.hpp"

#include <fmt/format.h>

namespace corvane::cli {

std::string dash(std::string_view s) {
  return s.empty() ? "-" : std::string(s);
}

std::string rssiCell(std::string_view mode, int64_t rssi) {
  if (mode == "ETH" || rssi == 0) return "-";
  return std::to_string(rssi);
}

std::string tempCell(double temp) {
  if (temp == 0) return "-";
  return fmt::format("{:.1f}", temp);
}

std::string durCell(uint32_t s) {
  if (s < 3600) return fmt::format("{}m", s / 60);
  // The hour branch ends at 47: 90000 seconds gives 25h, and 172800 gives 2d.
  if (s < 172800) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

}  // namespace corvane::cli
