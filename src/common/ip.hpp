// IPv4 addresses and prefixes: parsing, masking, containment, host lists.
//
// Only IPv4 is carried; an address written in IPv4-mapped IPv6 form (::ffff:10.0.0.1) is
// reduced to plain IPv4 by the parser. The default-constructed IPv4 is "not set": it is
// not valid and prints as "invalid IP".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane {

class IPv4 {
 public:
  IPv4() = default;
  static IPv4 fromUint(uint32_t v) { return IPv4(v); }
  static IPv4 fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IPv4((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
  }

  [[nodiscard]] bool valid() const { return valid_; }
  [[nodiscard]] uint32_t toUint() const { return v_; }
  [[nodiscard]] bool isLoopback() const { return valid_ && (v_ >> 24) == 127; }
  [[nodiscard]] bool isLinkLocal() const { return valid_ && (v_ >> 16) == 0xA9FE; }
  [[nodiscard]] bool isUnspecified() const { return valid_ && v_ == 0; }
  // Dotted form; "invalid IP" when not set.
  [[nodiscard]] std::string str() const;

  auto operator<=>(const IPv4&) const = default;

 private:
  explicit IPv4(uint32_t v) : v_(v), valid_(true) {}
  uint32_t v_ = 0;
  bool valid_ = false;
};

// Strict dotted-quad parsing (no leading zeros, each field 0-255); an IPv6 text is refused
// unless it is IPv4-mapped. Errors read like: ParseAddr("10.0.0.300"): IPv4 field has value >255
[[nodiscard]] Result<IPv4> parseIPv4(std::string_view s);

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPv4 addr, int bits) : addr_(addr), bits_(bits) {}

  [[nodiscard]] IPv4 addr() const { return addr_; }
  [[nodiscard]] int bits() const { return bits_; }
  [[nodiscard]] bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= 32; }
  [[nodiscard]] uint32_t mask() const { return bits_ <= 0 ? 0 : ~uint32_t{0} << (32 - bits_); }
  // The same prefix with the host bits cleared.
  [[nodiscard]] Prefix masked() const;
  [[nodiscard]] bool contains(IPv4 a) const;
  // "192.168.2.0/24" (the address as stored, host bits included).
  [[nodiscard]] std::string str() const;
  // 2^(32-bits) addresses in the prefix.
  [[nodiscard]] uint64_t size() const { return uint64_t{1} << (32 - bits_); }

  auto operator<=>(const Prefix&) const = default;

 private:
  IPv4 addr_;
  int bits_ = -1;
};

// "10.0.0.0/19"; the address keeps any host bits it was written with.
[[nodiscard]] Result<Prefix> parsePrefix(std::string_view s);

// Number of leading one bits of a mask; a mask that is not a run of leading ones gives 0.
[[nodiscard]] int maskBits(uint32_t mask);

// The directed broadcast of a prefix: the network address with all host bits set, or the
// address unchanged for a /32.
[[nodiscard]] IPv4 broadcastOf(Prefix p);

// Every host address of the prefix, ascending, without the network and broadcast
// addresses; a /31 or /32 gives just its (masked) address; an invalid prefix gives none.
[[nodiscard]] std::vector<IPv4> hostsOf(Prefix p);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::IPv4> : fmt::formatter<std::string> {
  auto format(const corvane::IPv4& a, format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.str(), ctx);
  }
};
template <>
struct fmt::formatter<corvane::Prefix> : fmt::formatter<std::string> {
  auto format(const corvane::Prefix& p, format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.str(), ctx);
  }
};
