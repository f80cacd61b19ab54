/*
 * Parses, prints and masks IPv4 addresses held as 32-bit numbers with the first octet in the top
 * byte. parsePrefix builds on parseIPv4 and keeps the host bits as written; masked clears them,
 * and broadcastOf and hostsOf start from its result.
 */
#include "common/ip.hpp"

#include "common/strings.hpp"

namespace corvane {

std::string IPv4::str() const {
  if (!valid_) return "invalid IP";
  return fmt::format("{}.{}.{}.{}", v_ >> 24, (v_ >> 16) & 0xff, (v_ >> 8) & 0xff, v_ & 0xff);
}

Result<IPv4> parseIPv4(std::string_view s) {
  auto bad = [&](std::string_view why) { return fail("ParseAddr({}): {}", quoteGo(s), why); };
  std::string_view v = s;
  if (v.empty()) return bad("unable to parse IP");
  if (v.find(':') != std::string_view::npos) {
    // Only the IPv4-mapped IPv6 form is accepted.
    std::string lower = toLower(v);
    if (!lower.starts_with("::ffff:")) return bad("not an IPv4 address");
    // Drops the seven characters of "::ffff:". What remains must be dotted, so the hexadecimal
    // form "::ffff:a00:1" is refused.
    v = v.substr(7);
    if (v.find('.') == std::string_view::npos) return bad("not an IPv4 address");
  }
  uint32_t out = 0;
  int fields = 0;
  size_t i = 0;
  while (true) {
    if (i >= v.size() || v[i] < '0' || v[i] > '9') {
      return bad(i >= v.size() && fields > 0 ? "IPv4 address too short" : "unexpected character");
    }
    size_t start = i;
    uint32_t val = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      val = val * 10 + static_cast<uint32_t>(v[i] - '0');
      // Testing after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return bad("IPv4 field has value >255");
      ++i;
    }
    if (i - start > 1 && v[start] == '0') return bad("IPv4 field has octet with leading zero");
    out = (out << 8) | val;
    ++fields;
    if (fields == 4) break;
    if (i >= v.size()) return bad("IPv4 address too short");
    if (v[i] != '.') return bad("unexpected character");
    ++i;
  }
  // The loop stops right after the fourth field, so "1.2.3.4.5" arrives here with ".5" unread.
  if (i != v.size()) return bad("IPv4 address too long");
  return IPv4::fromUint(out);
}

Prefix Prefix::masked() const {
  // Must come before mask(), whose shift by 32 - bits is undefined when bits exceeds 32.
  if (!valid()) return *this;
  return Prefix(IPv4::fromUint(addr_.toUint() & mask()), bits_);
}

bool Prefix::contains(IPv4 a) const {
  if (!valid() || !a.valid()) return false;
  return (a.toUint() & mask()) == (addr_.toUint() & mask());
}

std::string Prefix::str() const {
  if (!valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.str(), bits_);
}

Result<Prefix> parsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("netip.ParsePrefix({}): no '/'", quoteGo(s));
  auto a = parseIPv4(s.substr(0, slash));
  if (!a) return fail(wrap(a.error(), "netip.ParsePrefix({})", quoteGo(s)));
  std::string_view bs = s.substr(slash + 1);
  // Two digits at most, so bits cannot pass 99 before the range check; "0" is accepted, "08" is
  // not.
  if (bs.empty() || bs.size() > 2 || (bs.size() > 1 && bs[0] == '0'))
    return fail("netip.ParsePrefix({}): bad bits after slash: {}", quoteGo(s), quoteGo(bs));
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9')
      return fail("netip.ParsePrefix({}): bad bits after slash: {}", quoteGo(s), quoteGo(bs));
    bits = bits * 10 + (c - '0');
  }
  if (bits > 32) return fail("netip.ParsePrefix({}): prefix length out of range", quoteGo(s));
  return Prefix(*a, bits);
}

int maskBits(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (uint32_t{1} << (31 - n)))) ++n;
  uint32_t expect = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return mask == expect ? n : 0;
}

IPv4 broadcastOf(Prefix p) {
  if (!p.valid() || p.bits() >= 32) return p.addr();
  return IPv4::fromUint(p.masked().addr().toUint() | ~p.mask());
}

std::vector<IPv4> hostsOf(Prefix p) {
  std::vector<IPv4> out;
  if (!p.valid()) return out;
  Prefix m = p.masked();
  if (m.bits() >= 31) {
    out.push_back(m.addr());
    return out;
  }
  // Needs 64 bits, as a /0 has 2^32 addresses. Here bits is at most 30, so n is at least 4 and n -
  // 2 cannot wrap; a /24 gives 256 - 2 = 254 hosts.
  uint64_t n = m.size();
  out.reserve(n - 2);
  uint32_t base = m.addr().toUint();
  for (uint64_t i = 1; i + 1 < n; ++i)
    out.push_back(IPv4::fromUint(base + static_cast<uint32_t>(i)));
  return out;
}

}  // namespace corvane
