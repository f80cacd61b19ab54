// What the benchmarks that measure from outside share: a duration in milliseconds and a
// percentile of a set of figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-th percentile (0 to 1) of v, the nearest figure; 0 for none.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace bench
