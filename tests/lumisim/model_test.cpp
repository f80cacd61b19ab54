/*
 * Tests the rules that turn command-line options into a fleet of emulated devices, and the small
 * decisions made on that fleet later. parseMix yields a list of kinds, buildFleet gives each an
 * identity, address and MAC, markDead sets when some fall silent, and probeTargets picks who
 * answers a probe. Times are passed in, so nothing here sleeps or touches the network.
 */
#include "model.hpp"

#include <gtest/gtest.h>

namespace corvane::lumisim {
namespace {

using namespace std::chrono_literals;

// Shortens a list of kinds to one letter each, so that the order can be compared and read at a
// glance: Kardel, Brisel, Hovane gives "kbh".
std::string kindsText(const std::vector<Kind>& kinds) {
  std::string s;
  for (Kind k : kinds) s += modelOf(k).name.substr(0, 1);
  return s;
}

TEST(ParseMix, BuildsTheFleetsKinds) {
  struct Case {
    std::string mix;
    int64_t n;
    std::string want;  // initials of the kinds in order
  };
  // The count n is used only when the mix is blank, and the three kinds then take turns. A given
  // mix sets its own total and keeps the order of its entries; blanks, case and empty entries do
  // not matter.
  for (const auto& c : std::vector<Case>{
           {"", 6, "kbhkbh"},
           {"  ", 4, "kbhk"},
           {"", 0, ""},
           {"kardel=2,hovane=1", 6, "kkh"},
           {" Kardel = 2 , ,BRISEL=1,", 0, "kkb"},
           {"hovane=0,brisel=2", 6, "bb"},
       }) {
    auto kinds = parseMix(c.mix, c.n);
    ASSERT_TRUE(kinds) << c.mix << ": " << kinds.error().message();
    EXPECT_EQ(kindsText(*kinds), c.want) << c.mix;
  }
}

TEST(ParseMix, RefusesBadEntries) {
  struct Case {
    std::string mix;
    std::string err;
  };
  // An entry of 0 is allowed beside others, but a mix that adds up to no device at all is refused.
  // Names are quoted in lower case in the message.
  for (const auto& c : std::vector<Case>{
           {"kardel", "bad -mix entry \"kardel\": expected kind=count"},
           {"kardel=1, lamp=3", "unknown fixture \"lamp\" in -mix"},
           {"Lamp=3", "unknown fixture \"lamp\" in -mix"},
           {"kardel=-1", "bad count in \"kardel=-1\""},
           {"kardel=2x", "bad count in \"kardel=2x\""},
           {"kardel=", "bad count in \"kardel=\""},
           {"kardel=0", "-mix asked for no devices"},
           {"kardel=0,hovane=0", "-mix asked for no devices"},
           {" , ", "-mix asked for no devices"},
       }) {
    auto kinds = parseMix(c.mix, 6);
    ASSERT_FALSE(kinds) << c.mix;
    EXPECT_EQ(kinds.error().message(), c.err);
  }
}

TEST(Fleet, DefaultFleetCyclesKindsWithNumbersPerModel) {
  auto now = Clock::now();
  auto fleet = buildFleet(*parseMix("", 6), 2, now);
  ASSERT_TRUE(fleet);
  ASSERT_EQ(fleet->size(), 6u);
  const char* ids[] = {"SXK01", "SXB01", "SXH01", "SXK02", "SXB02", "SXH02"};
  const char* boards[] = {"PXB v2.2", "Pixwell Dig-Octa", "LED Hoist v5"};
  for (size_t i = 0; i < 6; ++i) {
    const Fake& d = *(*fleet)[i];
    EXPECT_EQ(d.id, ids[i]);
    EXPECT_EQ(d.ip.str(), "127.0.0." + std::to_string(i + 2));
    // The last bytes of the MAC count from 0 over the whole fleet, while the number in the
    // identity counts within each model.
    EXPECT_EQ(d.mac, "E8:31:CD:F0:00:0" + std::to_string(i));
    EXPECT_EQ(d.model->board, boards[i % 3]);
    EXPECT_EQ(d.fw, "2.23.15");
    EXPECT_EQ(d.booted, now);
    EXPECT_EQ(d.cfg["ID_fixture"], ids[i]);
    EXPECT_FALSE(d.deadAt);
  }
  auto mixed = buildFleet(*parseMix("kardel=2,hovane=1", 0), 2, now);
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[1]->id, "SXK02");
  EXPECT_EQ((*mixed)[1]->ip.str(), "127.0.0.3");
  EXPECT_EQ((*mixed)[2]->id, "SXH01");
  EXPECT_EQ((*mixed)[2]->ip.str(), "127.0.0.4");
}

TEST(Fleet, AddressesRunPastTheThirdOctetAndStayInLoopback) {
  struct Case {
    int64_t base;
    size_t i;
    std::string want;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {2, 0, "127.0.0.2"},
           {2, 252, "127.0.0.254"},
           {2, 253, "127.0.0.255"},
           {2, 254, "127.0.1.0"},
           {2, 3999, "127.0.15.161"},
           {1, 0, "127.0.0.1"},
           {0, 0, ""},
           {2, 0xFFFFFC, "127.255.255.254"},
           {2, 0xFFFFFD, ""},
       }) {
    auto ip = deviceAddress(c.base, c.i);
    EXPECT_EQ(ip ? ip->str() : "", c.want) << c.base << "+" << c.i;
  }
  // The index is written in hexadecimal over the last bytes: 300 is 0x012C.
  EXPECT_EQ(macFor(300), "E8:31:CD:F0:01:2C");
  EXPECT_EQ(macFor(3999), "E8:31:CD:F0:0F:9F");
  // Numbers are padded to two digits but not cut to them.
  EXPECT_EQ(idFor(Kind::Brisel, 103), "SXB103");
  EXPECT_FALSE(buildFleet(std::vector<Kind>(3, Kind::Kardel), -1, Clock::now()));
}

TEST(Fleet, DeadNamesAreMatchedWithoutCaseAndMustExist) {
  auto now = Clock::now();
  auto fleet = *buildFleet(*parseMix("", 3), 2, now);
  ASSERT_TRUE(markDead(fleet, " sxk01 , ,SXH01", 5s, now));
  EXPECT_EQ(fleet[0]->deadAt, now + 5s);
  EXPECT_FALSE(fleet[1]->deadAt);
  EXPECT_EQ(fleet[2]->deadAt, now + 5s);
  // The device is already silent at the very moment of deadAt.
  EXPECT_FALSE(fleet[0]->alive(now + 5s));
  EXPECT_TRUE(fleet[0]->alive(now + 4s));

  // One unknown name fails the call even though the other exists, and the message gives it in
  // upper case.
  auto r = markDead(fleet, "SXK01,sxk09", 5s, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "-dead names SXK09, which is not in this fleet");
}

TEST(Discovery, ProbeReachesOneDeviceOrTheWholeLiveFleet) {
  auto now = Clock::now();
  auto fleet = *buildFleet(*parseMix("", 4), 2, now);
  ASSERT_TRUE(markDead(fleet, "SXB01", 1s, now));
  auto later = now + 2s;
  // Joins the identities of the devices that would answer, each followed by a blank.
  auto ids = [&](IPv4 dst) {
    std::string s;
    for (auto* d : probeTargets(fleet, dst, later)) s += d->id + " ";
    return s;
  };
  EXPECT_EQ(ids(IPv4::fromOctets(127, 0, 0, 4)), "SXH01 ");
  // The address still belongs to a device, so the probe is dropped and not passed on to the whole
  // fleet.
  EXPECT_EQ(ids(IPv4::fromOctets(127, 0, 0, 3)), "");  // gone quiet
  EXPECT_EQ(ids(IPv4::fromOctets(127, 255, 255, 255)), "SXK01 SXH01 SXK02 ");
  EXPECT_EQ(ids(IPv4::fromOctets(255, 255, 255, 255)), "SXK01 SXH01 SXK02 ");
  EXPECT_EQ(ids(IPv4::fromOctets(127, 0, 0, 1)), "SXK01 SXH01 SXK02 ");
  // Four devices end at 127.0.0.5. An address without a device is treated like a broadcast.
  EXPECT_EQ(ids(IPv4::fromOctets(127, 0, 0, 6)), "SXK01 SXH01 SXK02 ");

  EXPECT_TRUE(isProbe("S_DISCOVER"));
  EXPECT_TRUE(isProbe(" S_DISCOVER\r\n"));
  EXPECT_FALSE(isProbe("S_DISCOVERY"));
  EXPECT_FALSE(isProbe("s_discover"));
  EXPECT_FALSE(isProbe(""));
}

TEST(VersionFromName, TakesTheTextAfterTheLastV) {
  struct Case {
    std::string name, want;
  };
  // Only a lower-case v counts, and a single ".bin" is taken off the end: "x_v2.bin.bin" leaves
  // "2.bin", and "x_vbin" keeps "bin" for want of a dot.
  for (const auto& c : std::vector<Case>{
           {"brisel_pixwell_octa_fw_v2.24.0.bin", "2.24.0"},
           {"kardel_pxb2_fw_v2.24.0", "2.24.0"},
           {"a_v1_fw_v3.0.1.bin", "3.0.1"},
           {"firmware.bin", ""},
           {"x_v.bin", ""},
           {"x_vbin", "bin"},
           {"x_v2.bin.bin", "2.bin"},
           {"x_V2.0.bin", ""},
       }) {
    EXPECT_EQ(versionFromName(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::lumisim
