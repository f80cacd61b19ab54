/*
 * Converts durations to and from text such as 1h30m. Formatting works on an unsigned nanosecond
 * count and picks one unit below a second, or hours, minutes and seconds from there up. Parsing
 * sums number and unit pairs in nanoseconds and applies the sign last.
 */
#include "common/duration.hpp"

#include <cmath>
#include <cstdint>

#include "common/strings.hpp"

namespace corvane {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string fixed(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string s = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the zeros that to_string drops: 1050 with prec 3 leaves the fraction 50, which is
    // padded to 050 and trimmed to give 1.05.
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 directly would overflow, so 1 is added before the negation and
  // again after it.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixed(u, 3) + "µs";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    // Built from the right: 93605 s is 1560 whole minutes and 5 s, so 5s becomes 0m5s and then
    // 26h0m5s.
    out = fixed(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatSeconds(Duration d) {
  // Ties go to the even second: 2.5 s gives 2s and 3.5 s gives 4s.
  auto s = std::chrono::round<std::chrono::seconds>(d);
  return formatDuration(s);
}

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto bad = [&] { return fail("time: invalid duration {}", quoteGo(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    if (!digits) return bad();
    long double v = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    // The unit runs up to the next digit or point, so 1h30m splits after the h; a sign further in,
    // as in 1h-5m, makes the unknown unit "h-".
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mul = 1e3;
    else if (unit == "ms")
      mul = 1e6;
    else if (unit == "s")
      mul = 1e9;
    else if (unit == "m")
      mul = 60e9;
    else if (unit == "h")
      mul = 3600e9;
    else if (unit.empty())
      return fail("time: missing unit in duration {}", quoteGo(orig));
    else
      return fail("time: unknown unit {} in duration {}", quoteGo(unit), quoteGo(orig));
    total += v * mul;
    // Stays under the int64 limit of about 9.22e18, so the rounding after the loop can't overflow.
    if (total > 9.2e18L) return bad();
  }
  auto ns = static_cast<int64_t>(std::llroundl(total));
  return Duration{neg ? -ns : ns};
}

}  // namespace corvane
