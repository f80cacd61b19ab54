// The discovery machinery over real sockets inside the private network namespace.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <thread>

#include "common/json.hpp"
#include "discovery/discovery.hpp"
#include "support/netns.hpp"
#include "support/udp.hpp"

namespace corvane::discovery {
namespace {

using namespace std::chrono_literals;
using corvane::testing::UdpPeer;

std::string replyJSON(const std::string& mac, const std::string& id, const std::string& fixture) {
  return encodeJSON(Json{{"mac", mac}, {"id", id}, {"fixture", fixture}, {"mode", "ETH"}});
}

// Runs an io_context on a thread for the lifetime of the fixture.
struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  // The thread is joined before any member is destroyed, because it may still be inside io.run()
  // until then.
  ~IoThread() {
    work.reset();
    io.stop();
    t.join();
  }
};

std::vector<Interface> loopback() {
  return InterfacesIncluding(true).value();
}

TEST(Net, InterfacesListLoopbackOnlyWhenAskedAndSkipLinkLocal) {
  CORVANE_REQUIRE_ISOLATED();
  ASSERT_EQ(std::system("ip link add t0 type veth peer name t1 && "
                        "ip addr add 10.99.1.1/24 brd + dev t0 && "
                        "ip addr add 10.99.2.5/32 dev t0 && "
                        "ip addr add 169.254.3.3/16 dev t0 && "
                        "ip link set t0 up && ip link set t1 up"),
            0);
  auto without = Interfaces().value();
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].Name, "t0");
  EXPECT_EQ(without[0].Prefix.str(), "10.99.1.0/24");
  EXPECT_EQ(without[0].Broadcast.str(), "10.99.1.255");
  EXPECT_EQ(without[1].Broadcast.str(), "10.99.2.5");  // a /32 is its own broadcast
  auto with = InterfacesIncluding(true).value();
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].Addr.str(), "127.0.0.1");
  EXPECT_EQ(with[0].Prefix.str(), "127.0.0.0/8");
  (void)std::system("ip link del t0");
}

TEST(Net, ListenerQueuesValidRepliesOnlyAndRefusesSecondBind) {
  CORVANE_REQUIRE_ISOLATED();
  IoThread io;
  auto l = Listen(io.io, loopback());
  ASSERT_TRUE(l) << l.error().message();
  // The first listener is still open here, so the port is taken and the error must both match
  // ErrReplyPortBusy and name the port.
  auto second = Listen(io.io, loopback());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrReplyPortBusy));
  EXPECT_TRUE(
      second.error().message().starts_with("udp/4211 is already in use by another process: "));

  UdpPeer dev("127.0.0.9", 0, nullptr);
  // The three bad datagrams go out before the good one, so any that was queued would be popped
  // ahead of "CC". The second pop, which must come back empty, catches one queued later.
  dev.sendTo("127.0.0.1", kReplyPort, "not json");
  dev.sendTo("127.0.0.1", kReplyPort, R"({"mac":"AA","fps":"fast"})");
  // Well-formed JSON of 2121 bytes, so its length is the only ground for dropping it.
  dev.sendTo("127.0.0.1", kReplyPort, R"({"mac":"BB","pad":")" + std::string(2100, 'x') + "\"}");
  dev.sendTo("127.0.0.1", kReplyPort, replyJSON("CC", "SXK01", "Kardel"));
  auto r = (*l)->Replies().pop(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MAC, "CC");
  EXPECT_EQ(r->From.str(), "127.0.0.9");
  EXPECT_EQ(r->Iface, "lo");
  EXPECT_FALSE((*l)->Replies().pop(200ms));

  ASSERT_TRUE((*l)->Close());
  // The queue may finish slightly after Close returns, so it is polled for up to 100 × 10 ms, one
  // second.
  for (int i = 0; i < 100 && !(*l)->Replies().finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*l)->Replies().finished());
}

TEST(Net, ListenerDropsWhenQueueIsFull) {
  CORVANE_REQUIRE_ISOLATED();
  IoThread io;
  constexpr size_t kRoom = 256;  // the real queue is larger; the behaviour is the same
  auto l = Listen(io.io, loopback(), kReplyPort, kRoom).value();
  UdpPeer dev("127.0.0.9", 0, nullptr);
  // 256 + 100 = 356 replies: the first 256 fill the queue and the other 100 must show up in
  // Dropped().
  const int sent = static_cast<int>(kRoom) + 100;
  for (int i = 0; i < sent; ++i) {
    dev.sendTo("127.0.0.1", kReplyPort, replyJSON(std::to_string(i), "x", "y"));
    // Pauses after i = 24, 49, 74 and so on, to let the listener catch up. A datagram lost in the
    // socket buffer would appear in neither count, and the total of 356 would never be reached.
    if (i % 25 == 24) corvane::testing::waitForRoom(kReplyPort);
  }
  // Nothing consumes the queue: it fills, and every reply beyond it is counted.
  auto end = std::chrono::steady_clock::now() + 10s;
  // Waits on the sum because each reply ends up either queued or counted as dropped. After 10 s
  // the loop gives up and the exact checks below report the shortfall.
  while (l->Replies().size() + l->Dropped() < static_cast<size_t>(sent) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(l->Replies().size(), kRoom);
  EXPECT_EQ(l->Dropped(), 100u);
}

TEST(Net, BroadcastReachesDirectedBroadcastAndUnicastIsPaced) {
  CORVANE_REQUIRE_ISOLATED();
  // Bound to the wildcard address so that one socket receives the directed broadcast as well as
  // probes to any 127.0.0.x.
  UdpPeer device("0.0.0.0", kProbePort, nullptr);
  auto p = NewProber(loopback()).value();
  EXPECT_TRUE(p->Broadcast());
  std::vector<IPv4> targets;
  for (int i = 2; i < 52; ++i)
    targets.push_back(IPv4::fromOctets(127, 0, 0, static_cast<uint8_t>(i)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->Unicast(Context(), targets));
  // Fifty probes have 49 gaps, 98 ms in all if there is no pause after the last one, so 95 ms is a
  // bound that holds either way.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);  // 50 probes at 2 ms each
  std::this_thread::sleep_for(100ms);
  auto got = device.received();
  // The destination address of each datagram tells the two kinds apart, as all of them arrive on
  // the same socket.
  int directed = 0, unicast = 0;
  for (const auto& d : got) {
    EXPECT_EQ(d.payload, "S_DISCOVER");
    EXPECT_EQ(d.from, "127.0.0.1");
    if (d.to == "127.255.255.255")
      ++directed;
    else if (d.to.starts_with("127.0.0."))
      ++unicast;
  }
  EXPECT_EQ(directed, 1);
  EXPECT_EQ(unicast, 50);

  Context cancelled;
  cancelled.cancel();
  // The context is cancelled before the call, so Unicast must report that instead of success.
  auto r = p->Unicast(cancelled, targets);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

TEST(Net, ScanCollectsOneReplyPerMacForTheWholeWindow) {
  CORVANE_REQUIRE_ISOLATED();
  IoThread io;
  auto l = Listen(io.io, loopback()).value();
  auto p = NewProber(loopback()).value();
  int probes = 0;
  UdpPeer device("0.0.0.0", kProbePort,
                 [&](UdpPeer& self, const corvane::testing::Datagram& d, const sockaddr_in&) {
                   // Answers only the broadcast, so the unicast probe to the known address does
                   // not raise the count.
                   if (d.to != "127.255.255.255") return;
                   ++probes;
                   // Replies go to kReplyPort at the sender's address, not to the port the probe
                   // came from. Two probes produce six replies, which must collapse to two
                   // entries, with the last one for "AA" winning.
                   self.sendTo(d.from, kReplyPort, replyJSON("AA", "first", "Kardel"));
                   self.sendTo(d.from, kReplyPort, replyJSON("AA", "later", "Kardel"));
                   self.sendTo(d.from, kReplyPort, replyJSON("BB", "SXB01", "Brisel"));
                 });
  ScanOptions opts;
  // Long enough to include the second broadcast at 1.5 s.
  opts.Window = 2500ms;
  opts.Known = {IPv4::fromOctets(127, 0, 0, 2)};
  auto start = std::chrono::steady_clock::now();
  auto replies = Scan(Context(), *l, *p, opts).value();
  // Both devices answer at once, yet Scan must keep listening until the window ends.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    if (r.MAC == "AA") {
      EXPECT_EQ(r.ID, "later");
    }
  }
  EXPECT_EQ(probes, 2);  // at once and after 1.5 s
  bool unicastSeen = false;
  for (const auto& d : device.received()) unicastSeen |= d.to == "127.0.0.2";
  EXPECT_TRUE(unicastSeen);
}

}  // namespace
}  // namespace corvane::discovery
