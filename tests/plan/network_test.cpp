// The network plan: address arithmetic, identity patterns, gateways and what blocks a write.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet.hpp"
#include "plan/plan.hpp"

namespace corvane::plan {
namespace {

using namespace testfleet;
using testing::ElementsAre;
using testing::IsEmpty;

IPv4 ip(const char* s) {
  // The result is unwrapped without a check, so callers must pass a well-formed IPv4 literal.
  return parseIPv4(s).value();
}

// n devices of one output each, online, on 10.0.0.0/24 with gateway 10.0.0.1.
std::vector<Device> devices(int n) {
  std::vector<Device> out;
  for (int i = 0; i < n; ++i) {
    // The devices differ in MAC and ID alone (M0/ID0, M1/ID1); patch and current IP are the same
    // for all of them.
    Device d = device("M" + std::to_string(i), "ID" + std::to_string(i), {output(0, 0, 1, 30)});
    d.Gateway = ip("10.0.0.1");
    out.push_back(std::move(d));
  }
  return out;
}

// Members follow fleet order, one "MAC/out.0" ref per device, so the position in the fleet decides
// the derived address. An empty base asks for no addresses.
Group numbered(const std::vector<Device>& fleet, std::string base, int64_t step) {
  std::vector<Member> members;
  for (const auto& d : fleet) members.push_back(member(d.MAC + "/out.0"));
  Group g = group(0, 0, {0, 1}, members);
  g.IPBase = std::move(base);
  g.IPStep = step;
  return g;
}

// "to_ip|blocked" per change.
std::vector<std::string> addresses(const std::vector<NetChange>& changes) {
  std::vector<std::string> out;
  // A change may fill both sides: one blocked by its gateway keeps the derived address next to the
  // reason, while an address that cannot be derived leaves the left side empty.
  for (const auto& c : changes) out.push_back(c.ToIP + "|" + c.Blocked);
  return out;
}

TEST(Offset, AddsWithoutWrapping) {
  struct Case {
    const char* base;
    int64_t n;
    const char* want;  // the address, or the error
  };
  const Case cases[] = {
      {"10.0.0.10", 2, "10.0.0.12"},
      {"10.0.0.250", 10, "10.0.1.4"},
      {"10.0.0.250", 5,
       "10.0.0.255 would be a network or broadcast address on a /24; move the base or the step"},
      {"10.0.0.250", 6,
       "10.0.1.0 would be a network or broadcast address on a /24; move the base or the step"},
      {"255.255.255.250", 10, "255.255.255.250 plus 10 runs past the end of the address space"},
      {"255.255.255.254", 2, "255.255.255.254 plus 2 runs past the end of the address space"},
      {"0.0.0.5", -6, "0.0.0.5 plus -6 runs past the end of the address space"},
      {"10.0.0.1", int64_t{1} << 40,
       "10.0.0.1 plus 1099511627776 runs past the end of the address space"},
      {"10.0.0.20", -10, "10.0.0.10"},
  };
  for (const auto& c : cases) {
    auto got = offset(ip(c.base), c.n);
    EXPECT_EQ(got ? got->str() : got.error().message(), c.want) << c.base << " + " << c.n;
  }
}

TEST(ExpandPattern, ReplacesEveryPlaceholder) {
  struct Case {
    const char* pattern;
    int64_t n;
    const char* want;
  };
  // A leading 0 in the width asks for zero padding, and the width is a minimum: 123 with 02 stays
  // 123, while {n:3} has no leading 0 and does not pad. A closed placeholder that starts with n is
  // replaced even when the rest is not understood, as {name}, {nx} and {n:0x} show. An unclosed
  // brace and a stray closing one stay as text. The last case asks for an enormous width and gets
  // a bounded string.
  const Case cases[] = {
      {"TRUSS{n:02}", 1, "TRUSS01"},
      {"TRUSS{n:02}", 11, "TRUSS11"},
      {"TRUSS{n:02}", 123, "TRUSS123"},
      {"{n:3}", 11, "11"},
      {"A{n}B{n}", 7, "A7B7"},
      {"{name}", 7, "7"},
      {"{n:05}-{n}", 7, "00007-7"},
      {"{nx}", 4, "4"},
      {"{n:0}", 4, "4"},
      {"{n", 4, "{n"},
      {"no placeholder", 4, "no placeholder"},
      {"{n:0x}", 4, "4"},
      {"}{n}", 2, "}2"},
      {"{n:0999999999999}", 1, "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPattern(c.pattern, c.n), c.want) << c.pattern;
}

TEST(CheckGateway, BlocksAddressesTheFirmwareWouldRevert) {
  Device d = device("M", "Dev", {}, "192.168.1.0/24");
  d.Gateway = ip("192.168.1.1");
  Group g;
  auto far = checkGateway(ip("10.0.0.5"), g, d);
  EXPECT_EQ(far.Blocked,
            "10.0.0.5 would sit on 10.0.0.0/24 while the gateway is 192.168.1.1. The firmware "
            "refuses that "
            "combination — it reverts to DHCP, saves it and restarts — so the write would undo "
            "itself. Set a gateway "
            "on this group, or correct it on the device");
  EXPECT_EQ(checkGateway(ip("192.168.1.77"), g, d).Blocked, "");

  g.IPGateway = "10.0.0.1";
  auto set = checkGateway(ip("10.0.0.5"), g, d);
  EXPECT_EQ(set.Blocked, "");
  EXPECT_EQ(set.Warning, "");

  // A malformed group gateway blocks the change; it does not fall back to the gateway of the
  // device.
  g.IPGateway = "10.0.0";
  EXPECT_EQ(checkGateway(ip("10.0.0.5"), g, d).Blocked, "\"10.0.0\" is not an IPv4 gateway");

  // The device's own prefix length decides; without a network it is /24.
  g.IPGateway.clear();
  d.Net = parsePrefix("192.168.0.0/16").value();
  EXPECT_EQ(checkGateway(ip("192.168.7.7"), g, d).Blocked, "");
  d.Net = Prefix();
  EXPECT_NE(checkGateway(ip("192.168.7.7"), g, d).Blocked, "");

  // Without a gateway on either side there is nothing to compare, so the change goes ahead with a
  // warning.
  d.Gateway = IPv4();
  auto none = checkGateway(ip("192.168.7.7"), g, d);
  EXPECT_EQ(none.Blocked, "");
  EXPECT_EQ(none.Warning, "the device reports no gateway, so a static address may not hold");
}

TEST(BuildNetwork, NumbersAddressesInMemberOrder) {
  // Member i gets base + i * step, so the first one takes the base itself.
  auto fleet = devices(3);
  EXPECT_THAT(addresses(buildNetwork(fleet, numbered(fleet, "10.0.0.10", 1))),
              ElementsAre("10.0.0.10|", "10.0.0.11|", "10.0.0.12|"));
  // Step 0 counts as 1.
  EXPECT_THAT(addresses(buildNetwork(fleet, numbered(fleet, "10.0.0.10", 0))),
              ElementsAre("10.0.0.10|", "10.0.0.11|", "10.0.0.12|"));
  // The second lands on .255; the third carries into the third octet (and off the
  // gateway's /24, so it is blocked for that instead).
  auto carried = buildNetwork(fleet, numbered(fleet, "10.0.0.250", 5));
  EXPECT_THAT(
      addresses(carried),
      ElementsAre(
          "10.0.0.250|",
          "|10.0.0.255 would be a network or broadcast address on a /24; move the base or the step",
          testing::StartsWith("10.0.1.4|10.0.1.4 would sit on 10.0.1.0/24 while the gateway is "
                              "10.0.0.1.")));
  auto end = devices(2);
  // The second member is 254 + 2, one past the last address. The first is not looked at here.
  EXPECT_THAT(addresses(buildNetwork(end, numbered(end, "255.255.255.254", 2)))[1],
              "|255.255.255.254 plus 2 runs past the end of the address space");
}

TEST(BuildNetwork, FillsTheChange) {
  auto fleet = devices(2);
  Group g = numbered(fleet, "10.0.0.20", 1);
  g.IDPattern = "TRUSS{n:02}";
  g.IPGateway = "10.0.0.254";
  g.IPSubnet = "255.255.255.0";
  auto changes = buildNetwork(fleet, g);
  ASSERT_EQ(changes.size(), 2u);
  // Comparing the whole struct also requires the unnamed fields, Blocked and Warning among them,
  // to stay empty.
  EXPECT_EQ(changes[1], (NetChange{.MAC = "M1",
                                   .Device = "ID1",
                                   .Index = 2,
                                   .FromID = "ID1",
                                   .ToID = "TRUSS02",
                                   .FromIP = "10.0.0.0",
                                   .ToIP = "10.0.0.21",
                                   .ToGateway = "10.0.0.254",
                                   .ToSubnet = "255.255.255.0"}));
  EXPECT_TRUE(changes[1].Changed());
  NetChange same{.FromID = "A", .ToID = "A", .FromIP = "10.0.0.1", .ToIP = "10.0.0.1"};
  EXPECT_FALSE(same.Changed());
  // An empty target means the value is left as it is, so a change with just a FromID alters
  // nothing.
  EXPECT_FALSE(NetChange{.FromID = "A"}.Changed());
}

TEST(BuildNetwork, NothingToPlanOrAnUnusableBase) {
  auto fleet = devices(2);
  // numbered() sets no ID pattern, so an empty base leaves nothing to plan.
  EXPECT_THAT(buildNetwork(fleet, numbered(fleet, "", 1)), IsEmpty());
  for (const char* base : {"fe80::1", "10.0.0"}) {
    auto changes = buildNetwork(fleet, numbered(fleet, base, 1));
    // A base that cannot be parsed as IPv4 gives one entry for the whole group, holding the reason
    // and no device, rather than the same error once per device.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0],
              NetChange{.Blocked = fmt::format(
                            "\"{}\" is not an IPv4 address, so no addresses can be derived from it",
                            base)});
  }
}

TEST(BuildNetwork, EachDeviceOnceAndWhatBlocksOrWarns) {
  auto fleet = devices(3);
  // M0 now has three outputs, of which the group below takes out.0 and out.1. The third, labelled
  // Output 3, is the one named in the warning.
  fleet[0].Layout.Blocks.push_back(output(1, 0, 100, 30));
  fleet[0].Layout.Blocks.push_back(output(2, 0, 200, 30));
  fleet[1].Online = false;
  fleet[2].Planned = true;
  // Five refs lead to three changes: "gone" matches no device and M0 is listed twice. Neither the
  // unknown ref nor the repeat uses up a number, so M0, M1 and M2 are numbered 1, 2 and 3.
  Group g = group(0, 0, {0, 1},
                  {member("M0/out.0"), member("gone/out.0"), member("M1/out.0"), member("M0/out.1"),
                   member("M2/out.0")});
  g.IDPattern = "T{n}";
  auto changes = buildNetwork(fleet, g);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Index, 1);
  EXPECT_EQ(changes[0].Warning,
            "ID0 is not entirely in this group (Output 3 is not a member), so another group may "
            "also be assigning its "
            "address");
  EXPECT_EQ(changes[1].ToID, "T2");
  // A blocked change still carries its planned ID, so the plan can show what would be written once
  // the device is back.
  EXPECT_EQ(changes[1].Blocked, "offline");
  EXPECT_EQ(changes[2].Index, 3);
  // M2 is still flagged online by the helper, so this reason comes from Planned and not from the
  // connection state.
  EXPECT_EQ(changes[2].Blocked, "planned — no hardware bound yet");
  EXPECT_EQ(changes[2].ToIP, "");
}

TEST(Build, CarriesTheNetworkPlan) {
  auto fleet = devices(2);
  Group g = numbered(fleet, "10.0.0.40", 2);
  Plan p = Build(fleet, {}, g);
  // Build passes the group's base and step through: 40, then 40 + 1 * 2 = 42.
  EXPECT_THAT(addresses(p.Network), ElementsAre("10.0.0.40|", "10.0.0.42|"));
}

TEST(IPString, EmptyForNoAddress) {
  // A default IPv4 stands for no address and prints as an empty string, not as 0.0.0.0.
  EXPECT_EQ(ipString(IPv4()), "");
  EXPECT_EQ(ipString(ip("10.1.2.3")), "10.1.2.3");
}

}  // namespace
}  // namespace corvane::plan
