// The traffic table fed with datagrams built byte by byte, on a clock that moves when told.
#include "artnet/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "artnet/artnet.hpp"
#include "artnet/packets.hpp"

namespace corvane::artnet {
namespace {

using namespace std::chrono_literals;
using testing::artDmx;
using testing::artSync;
using testing::pollReply;
using testing::ReplyFields;
using testing::sacnData;
using testing::sacnExtended;

const IPv4 kDesk = IPv4::fromOctets(10, 9, 0, 2);
const IPv4 kOther = IPv4::fromOctets(10, 9, 0, 3);
const IPv4 kDirected = IPv4::fromOctets(10, 9, 0, 255);
const IPv4 kMe = IPv4::fromOctets(10, 9, 0, 1);

class TableTest : public ::testing::Test {
 protected:
  ManualClock clock_{fromUnix(1'800'000'000)};
  Table table_{{kDirected}, true, clock_};

  void feed(const testing::Packet& p, IPv4 from = kDesk, std::optional<IPv4> to = kDirected) {
    table_.handle(Bytes(p), from, to);
  }
  void feedSACN(const testing::Packet& p, IPv4 from = kDesk,
                std::optional<IPv4> to = IPv4::fromOctets(239, 255, 0, 1)) {
    table_.handleSACN(Bytes(p), from, to);
  }
  // Returns a copy, so it does not follow later packets: look the universe up again after each
  // feed. Tests that dereference the result directly rely on the universe having been fed and not
  // expired.
  std::optional<Universe> universe(int n) const {
    for (auto& u : table_.Universes())
      if (u.Number == n) return u;
    return std::nullopt;
  }
  Node onlyNode() const {
    auto nodes = table_.Nodes();
    EXPECT_EQ(nodes.size(), 1u);
    // EXPECT_EQ does not end the test, so an empty list yields a blank Node here instead of an
    // index past the end.
    return nodes.empty() ? Node{} : nodes[0];
  }
};

TEST_F(TableTest, ArtDmxNumbersUniversesFromNetAndSubUni) {
  struct Case {
    uint8_t net, sub;
    // The number is the low seven bits of net, then subUni: 0x81 and 0x02 give 0x01 << 8 | 0x02 =
    // 0x0102. The largest, 0x7F and 0xFF, gives 32767.
    int want;
  } cases[] = {{0, 0, 0}, {0x81, 0x02, 0x0102}, {0x7F, 0xFF, 32767}, {0x00, 0x13, 0x13}};
  for (auto c : cases) feed(artDmx(c.net, c.sub));
  for (auto c : cases) EXPECT_TRUE(universe(c.want)) << c.want;
  EXPECT_EQ(table_.Universes().size(), 4u);

  // Too short, not Art-Net, or an opcode the table does not read: nothing new.
  auto shortDmx = artDmx(0, 5);
  // One byte less than the 18 that come before the channel data.
  shortDmx.resize(17);
  auto foreign = artDmx(0, 6);
  foreign[0] = 'X';
  feed(shortDmx);
  feed(foreign);
  feed(testing::artHeader(0x2000, 14));
  feed(testing::Packet(11, 0));
  EXPECT_EQ(table_.Universes().size(), 4u);
}

// The destination decides the transport. Directed and limited broadcast count alike, this host's
// own address is unicast and a group address is multicast. An unknown destination counts as
// broadcast here, whereas for sACN it counts as multicast.
TEST_F(TableTest, RecordsTransportSenderAndFrames) {
  feed(artDmx(0, 1), kDesk, kDirected);
  feed(artDmx(0, 2), kDesk, IPv4::fromOctets(255, 255, 255, 255));
  feed(artDmx(0, 3), kDesk, kMe);
  feed(artDmx(0, 4), kDesk, std::nullopt);
  feed(artDmx(0, 5), kDesk, IPv4::fromOctets(239, 255, 0, 6));
  EXPECT_EQ(universe(1)->Transport, Transport::Broadcast);
  EXPECT_EQ(universe(2)->Transport, Transport::Broadcast);
  EXPECT_EQ(universe(3)->Transport, Transport::Unicast);
  EXPECT_EQ(universe(4)->Transport, Transport::Broadcast);
  EXPECT_EQ(universe(5)->Transport, Transport::Multicast);
  auto u = *universe(1);
  EXPECT_EQ(u.Protocol, "artnet");
  EXPECT_EQ(u.SourceIP, "10.9.0.2");
  EXPECT_EQ(u.Frames, 1u);
  // Exact equality holds because nothing has advanced the clock since the packet.
  EXPECT_EQ(u.LastSeen, clock_.now());

  // Broadcast and multicast count as shared, unicast does not. A universe never heard has an empty
  // transport.
  EXPECT_EQ(table_.Shared(1).shared, true);
  EXPECT_EQ(table_.Shared(1).transport, "broadcast");
  EXPECT_EQ(table_.Shared(3).shared, false);
  EXPECT_EQ(table_.Shared(3).transport, "unicast");
  EXPECT_EQ(table_.Shared(5).shared, true);
  EXPECT_EQ(table_.Shared(99).transport, "");
}

TEST(Table, WithoutPacketDestinationsEverythingIsBroadcast) {
  ManualClock clock{fromUnix(1'800'000'000)};
  Table t({kDirected}, false, clock);
  auto p = artDmx(0, 1);
  // The same destination gives unicast in the fixture's table. With false as the second
  // constructor argument it must have no effect.
  t.handle(Bytes(p), kDesk, kMe);
  ASSERT_EQ(t.Universes().size(), 1u);
  EXPECT_EQ(t.Universes()[0].Transport, Transport::Broadcast);
}

TEST_F(TableTest, FrameRateIsThePreviousFullWindowAndHoldsBetweenPackets) {
  // 40 packets a second, evenly spread, for three seconds.
  std::vector<double> seen;
  // Packet i arrives at i × 25 ms, so packets 40, 80 and 120 land exactly on the one-second marks.
  // The rate is read before the clock moves on, so seen[i] is the rate just after packet i.
  for (int i = 0; i <= 120; ++i) {
    feed(artDmx(0, 0));
    seen.push_back(universe(0)->FPS);
    clock_.advance(25ms);
  }
  EXPECT_EQ(seen[39], 0) << "no window has closed yet";
  // Packets 0 to 40 make 41 in the first window, hence a tolerance just over one. The next window
  // holds packets 41 to 80, exactly 40, so later rates are compared without that slack.
  EXPECT_NEAR(seen[40], 40, 1.01) << "the packet that closes the first window counts";
  EXPECT_EQ(seen[41], seen[40]);
  EXPECT_EQ(seen[79], seen[40]) << "the rate changes only when a window closes";
  EXPECT_DOUBLE_EQ(seen[80], 40);
  EXPECT_DOUBLE_EQ(seen[120], 40);
  EXPECT_EQ(universe(0)->Frames, 121u);
}

TEST_F(TableTest, SilentUniversesExpireAndComeBackFresh) {
  feed(artDmx(0, 7));
  // The sync gives the first record a flag that must be gone when the universe comes back below.
  feed(artSync());
  ASSERT_TRUE(universe(7)->Synced);
  clock_.advance(10s);
  table_.expire();
  ASSERT_TRUE(universe(7)) << "exactly 10 s of silence is not yet gone";
  // Expiry needs more than 10 s of silence, so one further millisecond tips it over.
  clock_.advance(1ms);
  table_.expire();
  EXPECT_FALSE(universe(7));
  feed(artDmx(0, 7));
  EXPECT_EQ(universe(7)->Frames, 1u);
  EXPECT_FALSE(universe(7)->Synced);
  EXPECT_EQ(universe(7)->FPS, 0);
}

TEST_F(TableTest, ArtSyncMarksOnlyTheSendersUniverses) {
  feed(artDmx(0, 3));
  feed(artDmx(0, 4));
  feed(artDmx(0, 5), kOther);
  // Only the sender's address links a sync to universes: those last fed by kDesk are marked, and
  // universe 5 from kOther is not.
  feed(artSync(), kDesk);
  EXPECT_TRUE(universe(3)->Synced);
  EXPECT_TRUE(universe(4)->Synced);
  EXPECT_FALSE(universe(5)->Synced);
  // The flag stays while the record lives, whoever sends next.
  feed(artDmx(0, 3), kOther);
  EXPECT_TRUE(universe(3)->Synced);
}

TEST_F(TableTest, PollReplyYieldsEveryField) {
  ReplyFields f;
  f.netSwitch = 0x01;
  f.subSwitch = 0x02;
  f.style = 9;
  f.esta = 0x1234;
  f.ports = {
      {0x80, 0, 0x80 | 0x08 | 0x01, 0x0F, 0x03},  // output: transmitting, sACN, merging
      {0x40, 0x80 | 0x04, 0, 0x05, 0x0E},         // input only: nibble from SwIn
      {0xC0, 0x80, 0x40, 0x01, 0x09},             // both: nibble from SwOut
      {0x00, 0, 0, 0, 0},                         // neither
  };
  f.numPorts = 6;
  feed(pollReply(f), kDesk);
  Node n = onlyNode();
  EXPECT_EQ(n.IP, "10.9.0.2");
  EXPECT_EQ(n.ShortName, "Node");
  EXPECT_EQ(n.LongName, "Test Node");
  EXPECT_EQ(n.Report, "#0001 [0001] ok");
  EXPECT_EQ(n.MAC, "24:0A:C4:12:34:56");
  // ESTA and OEM arrive in opposite byte orders, 34 12 and 12 34, yet both must read 0x1234.
  // Reading either the wrong way round would give 0x3412.
  EXPECT_EQ(n.ESTA, 0x1234);
  EXPECT_EQ(n.Manufacturer, "ESTA 1234");
  EXPECT_EQ(n.OEM, 0x1234);
  EXPECT_EQ(n.Version, 0x0102);
  EXPECT_EQ(n.Style, "style 0x09");
  EXPECT_TRUE(n.RDMCapable);
  EXPECT_EQ(n.DefaultRespUID, "7FF0:00000001");
  // The default status2 of 0x0F sets these four flags and leaves SwitchesACN clear.
  EXPECT_TRUE(n.WebConfig && n.DHCPInUse && n.DHCPCapable && n.Fifteen);
  EXPECT_FALSE(n.SwitchesACN);
  ASSERT_EQ(n.Ports.size(), 4u) << "NumPorts 6 is read as four";
  // Net, sub-net and port nibble join as 1 << 8 | 2 << 4 | 3 = 0x123. The nibble comes from swOut
  // when the port can output, also when it can do both, and from swIn when it is input only: 5
  // gives 0x125 for port 1.
  EXPECT_EQ(n.Ports[0].Universe, 0x123);
  EXPECT_TRUE(n.Ports[0].Output);
  EXPECT_EQ(n.Ports[0].Status, "transmitting, sACN, merging");
  EXPECT_EQ(n.Ports[1].Universe, 0x125);
  EXPECT_TRUE(n.Ports[1].Input);
  EXPECT_FALSE(n.Ports[1].Output);
  EXPECT_EQ(n.Ports[1].Status, "receiving, errors");
  EXPECT_EQ(n.Ports[2].Universe, 0x129);
  // Output states come before input states in the text: goodOut 0x40 gives the first phrase,
  // goodIn 0x80 the second.
  EXPECT_EQ(n.Ports[2].Status, "test packets, receiving");
  EXPECT_EQ(n.Ports[3].Status, "");

  auto j = toJSON(n);
  // Collected in iteration order, so the comparison fixes the order of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ip", "short_name", "long_name", "report", "mac", "esta",
                                      "oem", "manufacturer", "version", "style", "ports",
                                      "rdm_capable", "rdm_uid", "web_config", "dhcp_capable",
                                      "dhcp_in_use", "fifteen_bit", "switches_sacn", "last_seen"}));
  // 288 is 0x120, the node's net and sub-net with nibble 0. An empty status leaves its key out.
  EXPECT_EQ(j["ports"][3].dump(), R"({"universe":288,"output":false,"input":false})");
}

TEST_F(TableTest, ShortAndZeroedRepliesLeaveFieldsOut) {
  ReplyFields f;
  // Byte 150 lies inside the report field, which runs from 108 to 171. The names before it
  // survive. The report is dropped although its short text still fits, because the field is
  // incomplete.
  f.size = 150;
  f.ports = {{}};
  feed(pollReply(f));
  Node n = onlyNode();
  EXPECT_EQ(n.LongName, "Test Node");
  EXPECT_EQ(n.Version, 0x0102);
  EXPECT_EQ(n.OEM, 0x1234);
  EXPECT_EQ(n.Manufacturer, "Solvanta");
  EXPECT_EQ(n.Report, "");
  EXPECT_EQ(n.Style, "");
  EXPECT_TRUE(n.Ports.empty());
  EXPECT_EQ(n.MAC, "");
  auto j = toJSON(n);
  for (const char* key : {"report", "style", "ports", "mac", "rdm_uid"})
    EXPECT_FALSE(j.contains(key)) << key;

  // A full-length reply this time, so the fields are present but zero. A zero MAC, UID or ESTA
  // code must read as absent, not as a row of zeros or "ESTA 0000".
  ReplyFields z;
  std::fill(std::begin(z.mac), std::end(z.mac), 0);
  std::fill(std::begin(z.uid), std::end(z.uid), 0);
  z.esta = 0;
  feed(pollReply(z));  // replaces the earlier record of that address wholesale
  n = onlyNode();
  EXPECT_EQ(n.MAC, "");
  EXPECT_EQ(n.DefaultRespUID, "");
  EXPECT_EQ(n.Manufacturer, "");
  EXPECT_EQ(n.Report, "#0001 [0001] ok");

  auto tooShort = pollReply(ReplyFields{});
  // One byte short of 108, where the long name field ends. It comes from another address so that
  // accepting it would raise the node count instead of replacing the first record.
  tooShort.resize(107);
  feed(tooShort, kOther);
  EXPECT_EQ(table_.Nodes().size(), 1u);
}

TEST(Names, StylesAndManufacturers) {
  EXPECT_EQ(styleName(0), "node");
  EXPECT_EQ(styleName(6), "visualiser");
  EXPECT_EQ(styleName(0xAB), "style 0xAB");
  EXPECT_EQ(manufacturer(0x454E), "ENTTEC");
  EXPECT_EQ(manufacturer(0x7A70), "ChamSys");
  EXPECT_EQ(manufacturer(0x00FF), "ESTA 00FF");
  // Outer spaces are trimmed and reading stops at the first zero, so the x never shows. The next
  // array has no zero and must end at its length.
  uint8_t name[] = {' ', 'D', 'e', 's', 'k', ' ', 0, 'x'};
  EXPECT_EQ(cstr(Bytes(name, sizeof name)), "Desk");
  uint8_t full[] = {'a', 'b'};
  EXPECT_EQ(cstr(Bytes(full, sizeof full)), "ab");
  // After the name come the opcode 0x2000 low byte first, the protocol version 14 high byte first,
  // and two zero bytes.
  EXPECT_EQ(artPoll(),
            (std::array<uint8_t, 14>{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0, 0x20, 0, 14, 0, 0}));
}

// A poll goes to the broadcast of every network in use; the limited broadcast, which leaves
// by the default route alone, only out of an interface that has no directed broadcast.
TEST(Poll, GoesToEveryNetworksBroadcast) {
  auto ip = [](const char* text) { return parseIPv4(text).value(); };
  const IPv4 all = ip("255.255.255.255");
  struct Case {
    const char* name;
    std::vector<PollNet> nets;
    std::vector<PollSend> sends;
  } cases[] = {
      {"two networks on two interfaces",
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"eth1", ip("10.9.1.1"), ip("10.9.1.255")}},
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"eth1", ip("10.9.1.1"), ip("10.9.1.255")}}},
      {"two networks on one interface",
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"eth0", ip("2.0.0.1"), ip("2.255.255.255")}},
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"eth0", ip("2.0.0.1"), ip("2.255.255.255")}}},
      {"an interface with only /32s gets the limited broadcast, once",
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")},
        {"tun0", ip("10.8.0.5"), ip("10.8.0.5")},
        {"tun0", ip("10.8.0.6"), ip("10.8.0.6")}},
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"tun0", ip("10.8.0.5"), all}}},
      {"a /32 beside a network on one interface adds nothing",
       {{"eth0", ip("10.8.0.5"), ip("10.8.0.5")}, {"eth0", ip("10.9.0.1"), ip("10.9.0.255")}},
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}}},
      {"one network listed twice",
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}, {"eth0", ip("10.9.0.1"), ip("10.9.0.255")}},
       {{"eth0", ip("10.9.0.1"), ip("10.9.0.255")}}},
      {"no network: as the routing table sends it", {}, {{"", IPv4(), all}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pollSends(c.nets), c.sends) << c.name;
}

TEST_F(TableTest, NodeNamesTheSendersUniverses) {
  feed(artDmx(0, 1));
  EXPECT_EQ(universe(1)->SourceName, "");
  ReplyFields f;
  f.longName = "Front of House";
  // The name must reach a record that already exists, and also one opened later, as universe 2 is
  // below.
  feed(pollReply(f));
  EXPECT_EQ(universe(1)->SourceName, "Front of House");
  feed(artDmx(0, 2));
  EXPECT_EQ(universe(2)->SourceName, "Front of House");
  ASSERT_EQ(universe(2)->Sources.size(), 1u);
  EXPECT_EQ(universe(2)->Sources[0].Name, "Front of House");
}

TEST_F(TableTest, NodeTableIsBoundedDroppingTheOldestReply) {
  // Adding to the integer form carries past the last octet: 5000 gives 10.1.19.136.
  auto ip = [](int i) { return IPv4::fromUint(IPv4::fromOctets(10, 1, 0, 0).toUint() + i); };
  for (size_t i = 0; i < kMaxNodes; ++i) {
    feed(pollReply(ReplyFields{}), ip(static_cast<int>(i)));
    // Distinct reply times make it certain which node is the oldest.
    clock_.advance(1ms);
  }
  feed(pollReply(ReplyFields{}), ip(0));  // a fresh reply makes the first node the newest
  // One node more than the table holds. After the refresh above, ip(1) is the oldest and must be
  // the one that goes.
  feed(pollReply(ReplyFields{}), ip(5000));
  auto nodes = table_.Nodes();
  ASSERT_EQ(nodes.size(), kMaxNodes);
  auto has = [&](IPv4 a) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.IP == a.str(); });
  };
  EXPECT_TRUE(has(ip(0)));
  EXPECT_FALSE(has(ip(1)));
  EXPECT_TRUE(has(ip(5000)));
}

// sACN universes count from 1 and records from 0, so 1 is kept as 0 and 63999 as 63998. Universes
// 0 and 64000 lie outside the valid range and leave no record.
TEST_F(TableTest, SACNRecordsUnderTheUniverseBelow) {
  feedSACN(sacnData(1, "Desk A"));
  feedSACN(sacnData(63999, "Desk A"));
  feedSACN(sacnData(0, "Desk A"));
  feedSACN(sacnData(64000, "Desk A"));
  feedSACN(sacnData(7, "Desk A", 0x00000003));  // not a data framing layer
  auto shortData = sacnData(8, "Desk A");
  // One byte short of the 126 that come before the 512 slots in a 638-byte packet.
  shortData.resize(125);
  feedSACN(shortData);
  auto universes = table_.Universes();
  ASSERT_EQ(universes.size(), 2u);
  auto u = *universe(0);
  EXPECT_EQ(u.Protocol, "sacn");
  EXPECT_EQ(u.Transport, Transport::Multicast);
  EXPECT_EQ(u.SourceName, "Desk A");
  EXPECT_TRUE(universe(63998));

  // sACN to this host's own address is unicast; to a broadcast address or unknown, multicast.
  feedSACN(sacnData(3, ""), kDesk, kMe);
  feedSACN(sacnData(4, ""), kDesk, kDirected);
  feedSACN(sacnData(5, ""), kDesk, std::nullopt);
  EXPECT_EQ(universe(2)->Transport, Transport::Unicast);
  EXPECT_EQ(universe(3)->Transport, Transport::Multicast);
  EXPECT_EQ(universe(4)->Transport, Transport::Multicast);
}

TEST_F(TableTest, SACNSyncAndDiscoveryMarkTheSenderSynced) {
  feedSACN(sacnData(1, "Desk A"));
  feedSACN(sacnData(2, "Desk A"), kOther);
  feedSACN(sacnExtended(0x00000001, 49));  // synchronization
  EXPECT_TRUE(universe(0)->Synced);
  EXPECT_FALSE(universe(1)->Synced);
  feedSACN(sacnExtended(0x00000002, 122), kOther);  // universe discovery
  EXPECT_TRUE(universe(1)->Synced);
  // This record is opened after the sender's earlier sync and starts unsynced, so only the 48-byte
  // packet that follows could set its flag.
  feedSACN(sacnData(3, "Desk A"));
  feedSACN(sacnExtended(0x00000001, 48));  // too short to be an E1.31 packet
  EXPECT_FALSE(universe(2)->Synced);
}

TEST_F(TableTest, ArtNetAndSACNShareOneRecord) {
  feed(artDmx(0, 0));
  EXPECT_EQ(universe(0)->Protocol, "artnet");
  // sACN universe 1 is record 0, the one the Art-Net packet opened.
  feedSACN(sacnData(1, "Desk A"));
  EXPECT_EQ(universe(0)->Protocol, "sacn");
  feed(artDmx(0, 0));
  auto u = *universe(0);
  EXPECT_EQ(u.Protocol, "sacn") << "an Art-Net packet leaves an existing record's protocol";
  // The transport follows the latest packet even though the protocol does not.
  EXPECT_EQ(u.Transport, Transport::Broadcast);
  EXPECT_EQ(u.Frames, 3u);
  // Both streams come from one address, so a source is told apart by its protocol as well as its
  // IP.
  ASSERT_EQ(u.Sources.size(), 2u);
  EXPECT_EQ(u.Sources[0].Protocol, "artnet");
  EXPECT_EQ(u.Sources[1].Protocol, "sacn");
  EXPECT_EQ(u.Sources[1].Name, "Desk A");
}

TEST_F(TableTest, SourceNamesStayWithTheirSender) {
  feedSACN(sacnData(1, "Desk A"));
  feedSACN(sacnData(1, ""));
  EXPECT_EQ(universe(0)->SourceName, "Desk A") << "an empty name keeps the sender's earlier one";
  feedSACN(sacnData(1, ""), kOther);
  EXPECT_EQ(universe(0)->SourceIP, "10.9.0.3");
  EXPECT_EQ(universe(0)->SourceName, "") << "another sender does not inherit the name";
}

TEST_F(TableTest, SourcesListEverySenderHeardInTheLastTenSeconds) {
  // Two desks on universe 0: one at 40 fps, one at 10 fps, for two seconds.
  for (int i = 0; i < 80; ++i) {
    feed(artDmx(0, 0), kDesk);
    // Every fourth step of 25 ms is one packet in 100 ms.
    if (i % 4 == 0) feedSACN(sacnData(1, "Backup"), kOther);
    clock_.advance(25ms);
  }
  auto u = *universe(0);
  ASSERT_EQ(u.Sources.size(), 2u);
  EXPECT_EQ(u.Sources[0].IP, "10.9.0.2");
  EXPECT_EQ(u.Sources[0].Protocol, "artnet");
  EXPECT_NEAR(u.Sources[0].FPS, 40, 1.01);
  EXPECT_EQ(u.Sources[1].IP, "10.9.0.3");
  EXPECT_EQ(u.Sources[1].Name, "Backup");
  EXPECT_NEAR(u.Sources[1].FPS, 10, 1.01);
  // The desk's packet at 1000 ms closes the window: 41 of its own and 10 from the backup make 51,
  // within the tolerance.
  EXPECT_NEAR(u.FPS, 50, 1.01) << "the universe's rate counts every sender";

  feedSACN(sacnData(21, "Named"));
  auto named = toJSON(*universe(20));
  std::vector<std::string> keys;
  for (auto& [k, v] : named.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"universe", "protocol", "transport", "source_ip",
                                            "source_name", "fps", "last_seen", "frames", "synced",
                                            "sources"}));
  auto j = toJSON(u);
  EXPECT_FALSE(j.contains("source_name")) << "the last sender has no name";
  // The backup's first window holds its packets at 0, 100, and so on up to 1000 ms, the closing
  // one included: eleven, hence 11.0 and not 10.0.
  EXPECT_EQ(j["sources"][1].dump(),
            R"({"ip":"10.9.0.3","name":"Backup","protocol":"sacn","fps":11.0})");

  // The backup desk stops; the main desk carries on. Gone from the list after 10 s, even
  // before an expiry pass.
  for (int i = 0; i < 420; ++i) {
    feed(artDmx(0, 0), kDesk);
    clock_.advance(25ms);
  }
  u = *universe(0);
  ASSERT_EQ(u.Sources.size(), 1u);
  EXPECT_EQ(u.Sources[0].IP, "10.9.0.2");
}

TEST_F(TableTest, SendersPerUniverseAreBounded) {
  for (int i = 0; i < 40; ++i) {
    feed(artDmx(0, 0), IPv4::fromOctets(10, 2, 0, static_cast<uint8_t>(i)));
    clock_.advance(1ms);
  }
  auto u = *universe(0);
  ASSERT_EQ(u.Sources.size(), kMaxSources);
  // Dropping the oldest sender does not take its frames off the universe's total.
  EXPECT_EQ(u.Frames, 40u);
  EXPECT_TRUE(std::none_of(u.Sources.begin(), u.Sources.end(),
                           [](const Source& s) { return s.IP == "10.2.0.0"; }));
}

}  // namespace
}  // namespace corvane::artnet
