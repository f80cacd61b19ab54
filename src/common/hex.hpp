// Bytes as lower-case hexadecimal text (digests, random tokens).
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

[[nodiscard]] inline std::string hexBytes(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace corvane
