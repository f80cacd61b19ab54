// The Art-Net listener and the sACN watcher on real sockets, in the private namespace
// (loopback only; each case runs in a namespace of its own, so the fixed ports are free).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "artnet/artnet.hpp"
#include "artnet/packets.hpp"
#include "support/netns.hpp"
#include "support/udp.hpp"

namespace corvane::artnet {
namespace {

using namespace std::chrono_literals;
using corvane::testing::UdpPeer;

const IPv4 kLoBroadcast = IPv4::fromOctets(127, 255, 255, 255);

std::string str(const corvane::testing::Packet& p) {
  return std::string(p.begin(), p.end());
}

// Polls until pred holds or two seconds pass.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::optional<Universe> find(const Listener& l, int n) {
  for (auto& u : l.Universes())
    if (u.Number == n) return u;
  return std::nullopt;
}

TEST(ListenerNet, TellsBroadcastFromUnicastByPacketDestination) {
  CORVANE_REQUIRE_ISOLATED();
  auto l = Listen({{"lo", IPv4::fromOctets(127, 0, 0, 1), kLoBroadcast}}, Logger(LogLevel::Error))
               .value();
  EXPECT_TRUE(l->TransportObserved());
  UdpPeer desk("127.0.0.1", 0, nullptr);
  desk.sendTo("127.255.255.255", kArtNetPort, str(testing::artDmx(0, 1)));
  desk.sendTo("127.0.0.1", kArtNetPort, str(testing::artDmx(0, 2)));
  ASSERT_TRUE(eventually([&] { return l->Universes().size() == 2; }));
  EXPECT_EQ(find(*l, 1)->Transport, Transport::Broadcast);
  EXPECT_EQ(find(*l, 1)->SourceIP, "127.0.0.1");
  EXPECT_EQ(find(*l, 2)->Transport, Transport::Unicast);
  EXPECT_TRUE(l->Close());
}

TEST(ListenerNet, APortHeldByAnotherProgramIsReportedNotShared) {
  CORVANE_REQUIRE_ISOLATED();
  // The holder asks for address reuse; the listener does not, so it must not get the port.
  UdpPeer holder("0.0.0.0", kArtNetPort, nullptr);
  auto l = Listen({}, Logger(LogLevel::Error));
  ASSERT_FALSE(l);
  EXPECT_TRUE(is(l.error(), ErrPortInUse));
  EXPECT_TRUE(l.error().message().starts_with("udp/6454 is already in use: "))
      << l.error().message();

  auto art = Listen({}, Logger(LogLevel::Error), ListenOptions{.port = 0}).value();
  UdpPeer sacnHolder("0.0.0.0", kSACNPort, nullptr);
  auto s = ListenSACN(art, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("udp/5568 is already in use: "))
      << s.error().message();
}

TEST(ListenerNet, CloseEndsTheTasksAndFreesThePort) {
  CORVANE_REQUIRE_ISOLATED();
  auto l = Listen({}, Logger(LogLevel::Error), ListenOptions{.expiryPeriod = 5ms}).value();
  // A sender that keeps going through the close.
  std::atomic<bool> stop{false};
  std::thread desk([&] {
    UdpPeer out("127.0.0.1", 0, nullptr);
    while (!stop) out.sendTo("127.0.0.1", kArtNetPort, str(testing::artDmx(0, 3)));
  });
  ASSERT_TRUE(eventually([&] { return find(*l, 3).has_value(); }));
  EXPECT_TRUE(l->Close());
  auto frames = find(*l, 3)->Frames;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(find(*l, 3)->Frames, frames) << "nothing is read after Close";
  EXPECT_TRUE(l->Close()) << "a second close does nothing";
  EXPECT_FALSE(l->Poll()) << "a closed listener sends nothing";
  stop = true;
  desk.join();
  auto again = Listen({}, Logger(LogLevel::Error));
  EXPECT_TRUE(again) << "the port is free again";
}

TEST(ListenerNet, PollSendsOneArtPollFromTheArtNetPort) {
  CORVANE_REQUIRE_ISOLATED();
  auto l = Listen({}, Logger(LogLevel::Error), ListenOptions{.pollPort = 16454}).value();
  // Loopback alone has no way to 255.255.255.255: the send error is returned.
  auto r = l->Poll();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("255.255.255.255:16454"), std::string::npos)
      << r.error().message();

  ASSERT_EQ(std::system("ip route add 255.255.255.255 dev lo src 127.0.0.1"), 0);
  UdpPeer node("0.0.0.0", 16454, nullptr);
  ASSERT_TRUE(l->Poll());
  ASSERT_TRUE(eventually([&] { return !node.received().empty(); }));
  auto got = node.received()[0];
  EXPECT_EQ(got.payload, std::string("Art-Net\0\x00\x20\x00\x0e\x00\x00", 14));
  EXPECT_EQ(got.to, "255.255.255.255");
}

// Three networks: two with a broadcast each (t0, t2) and a /32 (t4). Each gets the poll on
// its own way out, whichever interface holds the default route; a network whose address is
// not this machine's fails alone.
TEST(ListenerNet, PollGoesOutOnEveryNetwork) {
  CORVANE_REQUIRE_ISOLATED();
  ASSERT_EQ(std::system("for i in 0 2 4; do ip link add t$i type veth peer name t$((i + 1)) && "
                        "ip link set t$i up && ip link set t$((i + 1)) up || exit 1; done && "
                        "ip addr add 10.99.1.1/24 brd + dev t0 && ip addr add 10.99.2.1/24 brd + "
                        "dev t2 && ip addr add 10.99.3.5/32 dev t4 && ip route add default dev t0"),
            0);
  auto ip = [](const char* text) { return parseIPv4(text).value(); };
  std::vector<PollNet> nets = {{"t0", ip("10.99.1.1"), ip("10.99.1.255")},
                               {"t2", ip("10.99.2.1"), ip("10.99.2.255")},
                               {"t4", ip("10.99.3.5"), ip("10.99.3.5")}};
  UdpPeer node("0.0.0.0", 16454, nullptr);  // hears what leaves, looped back to this machine
  auto l =
      Listen(nets, Logger(LogLevel::Error), ListenOptions{.port = 0, .pollPort = 16454}).value();
  ASSERT_TRUE(l->Poll());
  ASSERT_TRUE(eventually([&] { return node.received().size() >= 3; }));
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> got;
  for (const auto& d : node.received())
    got.push_back(d.from + " -> " + d.to + " on " + corvane::testing::ifaceName(d.ifindex));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.99.1.1 -> 10.99.1.255 on t0",
                                           "10.99.2.1 -> 10.99.2.255 on t2",
                                           "10.99.3.5 -> 255.255.255.255 on t4"}));

  // An address that is not this machine's: that send fails, the others go out.
  nets.push_back({"t0", ip("10.77.0.1"), ip("10.77.0.255")});
  auto partly =
      Listen(nets, Logger(LogLevel::Error), ListenOptions{.port = 0, .pollPort = 16454}).value();
  EXPECT_TRUE(partly->Poll());
  auto none = Listen({{"t0", ip("10.77.0.1"), ip("10.77.0.255")}}, Logger(LogLevel::Error),
                     ListenOptions{.port = 0, .pollPort = 16454})
                  .value();
  auto r = none->Poll();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("send to 10.77.0.255:16454 from 10.77.0.1: "))
      << r.error().message();
}

TEST(ListenerNet, AnsweringNodesAppearWithTheirNames) {
  CORVANE_REQUIRE_ISOLATED();
  auto l = Listen({}, Logger(LogLevel::Error)).value();
  UdpPeer node("127.0.0.7", 0, nullptr);
  testing::ReplyFields f;
  f.longName = "Stage Left Node";
  node.sendTo("127.0.0.1", kArtNetPort, str(testing::pollReply(f)));
  node.sendTo("127.0.0.1", kArtNetPort, str(testing::artDmx(0, 9)));
  ASSERT_TRUE(eventually([&] { return find(*l, 9).has_value(); }));
  ASSERT_EQ(l->Nodes().size(), 1u);
  EXPECT_EQ(l->Nodes()[0].IP, "127.0.0.7");
  EXPECT_EQ(find(*l, 9)->SourceName, "Stage Left Node");
}

TEST(SACNNet, WatchJoinsGroupsAndRecordsIntoTheParent) {
  CORVANE_REQUIRE_ISOLATED();
  auto l = Listen({}, Logger(LogLevel::Error)).value();
  auto ifaces = SystemInterfaces().value();
  ASSERT_FALSE(ifaces.empty()) << "lo with multicast on";
  auto s = ListenSACN(l, ifaces).value();
  EXPECT_EQ(s->Watch(0).error().message(), "universe 0 is outside the E1.31 range");
  EXPECT_EQ(s->Watch(64000).error().message(), "universe 64000 is outside the E1.31 range");
  ASSERT_TRUE(s->Watch(1));
  // A second join of one group on one socket fails in the kernel: success means it was skipped.
  ASSERT_TRUE(s->Watch(1));
  ASSERT_TRUE(s->Watch(63999));

  UdpPeer desk("127.0.0.1", 0, nullptr);
  desk.sendTo("239.255.0.1", kSACNPort, str(testing::sacnData(1, "Desk A")));
  desk.sendTo("239.255.249.255", kSACNPort, str(testing::sacnData(63999, "Desk A")));
  desk.sendTo("127.0.0.1", kSACNPort, str(testing::sacnData(40, "Desk A")));
  ASSERT_TRUE(eventually([&] { return l->Universes().size() == 3; }));
  auto u = *find(*l, 0);
  EXPECT_EQ(u.Protocol, "sacn");
  EXPECT_EQ(u.Transport, Transport::Multicast);
  EXPECT_EQ(u.SourceName, "Desk A");
  EXPECT_TRUE(find(*l, 63998));
  EXPECT_EQ(find(*l, 39)->Transport, Transport::Unicast);

  EXPECT_TRUE(s->Close());
  auto none = ListenSACN(l, {}).value();
  EXPECT_EQ(none->Watch(7).error().message(), "could not join 239.255.0.7 on any interface");
}

}  // namespace
}  // namespace corvane::artnet
