/*
 * Pins the strict reading of IPv4 addresses and prefixes, and the arithmetic built on them:
 * masking, broadcast, containment and the hosts to visit. The edge cases are the short prefixes
 * /30 to /32, /0 and the default-constructed values.
 */
#include "common/ip.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Meant for literals known to be good: value() throws on a failed parse, which fails the test.
IPv4 ip(const char* s) {
  return parseIPv4(s).value();
}
Prefix pfx(const char* s) {
  return parsePrefix(s).value();
}

TEST(IP, ParsesStrictly) {
  EXPECT_EQ(ip("192.168.2.17").str(), "192.168.2.17");
  // An IPv4 address mapped into IPv6 is accepted and becomes the plain one, whereas fe80::1 below
  // is refused.
  EXPECT_EQ(ip("::ffff:10.0.0.1").str(), "10.0.0.1");
  EXPECT_EQ(IPv4().str(), "invalid IP");
  struct Case {
    const char* in;
    const char* msg;
  } bad[] = {
      {"10.0.0.300", "ParseAddr(\"10.0.0.300\"): IPv4 field has value >255"},
      {"10.0.0", "ParseAddr(\"10.0.0\"): IPv4 address too short"},
      {"10.0.0.1.2", "ParseAddr(\"10.0.0.1.2\"): IPv4 address too long"},
      {"010.0.0.1", "ParseAddr(\"010.0.0.1\"): IPv4 field has octet with leading zero"},
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"fe80::1", "ParseAddr(\"fe80::1\"): not an IPv4 address"},
      {"a.b.c.d", "ParseAddr(\"a.b.c.d\"): unexpected character"},
  };
  for (const auto& c : bad) {
    auto r = parseIPv4(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(IP, PrefixMaskContainsBroadcast) {
  Prefix p = pfx("192.168.2.17/24");
  EXPECT_EQ(p.masked().str(), "192.168.2.0/24");
  EXPECT_EQ(broadcastOf(p).str(), "192.168.2.255");
  EXPECT_TRUE(p.contains(ip("192.168.2.200")));
  EXPECT_FALSE(p.contains(ip("192.168.3.1")));
  // A /32 has no host bits to set, so it is its own broadcast address.
  EXPECT_EQ(broadcastOf(pfx("10.1.2.3/32")).str(), "10.1.2.3");
  EXPECT_TRUE(pfx("0.0.0.0/0").contains(ip("8.8.8.8")));
  EXPECT_EQ(maskBits(0xFFFFFF00), 24);
  // The ones are not contiguous, so this is no network mask and counts as 0 bits.
  EXPECT_EQ(maskBits(0xFF00FF00), 0);
  EXPECT_EQ(maskBits(0xFFFFFFFF), 32);
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/x", "10.0.0/8", "10.0.0.0/08"})
    EXPECT_FALSE(parsePrefix(bad)) << bad;
}

TEST(IP, HostsSkipNetworkAndBroadcast) {
  auto strs = [](const std::vector<IPv4>& v) {
    std::vector<std::string> s;
    for (auto a : v) s.push_back(a.str());
    return s;
  };
  // Four addresses less the network and the broadcast leave .1 and .2.
  EXPECT_EQ(strs(hostsOf(pfx("10.0.0.0/30"))), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // A /31 yields its first address alone, and a /32 its single one.
  EXPECT_EQ(strs(hostsOf(pfx("10.0.0.0/31"))), (std::vector<std::string>{"10.0.0.0"}));
  EXPECT_EQ(strs(hostsOf(pfx("10.0.0.5/32"))), (std::vector<std::string>{"10.0.0.5"}));
  // 2^12 = 4096 addresses, less two.
  EXPECT_EQ(hostsOf(pfx("10.0.0.0/20")).size(), 4094u);
  EXPECT_EQ(hostsOf(pfx("10.0.3.9/24")).front().str(), "10.0.3.1");
  EXPECT_TRUE(hostsOf(Prefix()).empty());
}

}  // namespace
}  // namespace corvane
