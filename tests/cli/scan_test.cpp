// scan, ifaces and identify against stand-in devices inside the private network namespace.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/udp.hpp"

namespace corvane::cli {
namespace {

using corvane::testing::Datagram;
using corvane::testing::runProgram;
using corvane::testing::UdpPeer;

// Answers every broadcast probe for a small mixed fleet, each device from the address it
// names (one names none and answers from the probed machine's own), plus replies that must
// never show.
void answerFleet(UdpPeer& self, const Datagram& d, UdpPeer& at3, UdpPeer& at4) {
  if (d.payload != "S_DISCOVER") return;
  const Json fleet[] = {
      {{"mac", "E8:31:CD:F0:00:02"},
       {"id", "SXB01"},
       {"fixture", "Brisel"},
       {"ip", "127.0.0.3"},
       {"mode", "ETH"},
       {"fw", "2.23.15"},
       {"fw_base", "brisel_pixwell_octa"},
       {"rssi", -50},
       {"fps", 44},
       {"uptime_sec", 172800},
       {"total_hours", 12}},
      {{"mac", "E8:31:CD:F0:00:01"},
       {"id", "SXK02"},
       {"fixture", "Kardel"},
       {"ip", "127.0.0.4"},
       {"mode", "STA"},
       {"fw", "2.23.15"},
       {"rssi", -67},
       {"temp", 41.25},
       {"uptime_sec", 59}},
      {{"mac", "E8:31:CD:F0:00:00"},
       {"id", "SXK01"},
       {"fixture", "Kardel"},
       {"ip", ""},
       {"mode", "STA"},
       {"fw", "2.23.15"},
       {"rssi", 0},
       {"uptime_sec", 3600}},
  };
  // Sent out of order on purpose for the sorting check: SXK02 leaves before SXK01, but the table
  // must list SXK01 first.
  for (const auto& j : fleet) {
    // The device with an empty ip answers from self, so the scan can learn its address only from
    // the datagram's sender. It appears as 127.0.0.1.
    UdpPeer& from = j["ip"] == "127.0.0.3" ? at3 : j["ip"] == "127.0.0.4" ? at4 : self;
    from.sendTo(d.from, 4211, encodeJSON(j));
  }
  // Three replies to be dropped: one that is not JSON, one with a fractional fps and one of more
  // than 2100 bytes. Each carries GHOST, which the test searches the output for.
  self.sendTo(d.from, 4211, "GHOST not json");
  self.sendTo(d.from, 4211, R"({"mac":"GHOST1","fixture":"Ghost","fps":44.5})");
  self.sendTo(d.from, 4211,
              R"({"mac":"GHOST2","fixture":"Ghost","pad":")" + std::string(2100, 'x') + "\"}");
}

TEST(Scan, ListsFleetSortedWithCellRulesAndFooter) {
  CORVANE_REQUIRE_ISOLATED();
  // Declared before fleet so that they outlive it, since its handler holds references to both.
  // Port 0 lets the system pick their sending ports.
  UdpPeer at3("127.0.0.3", 0, nullptr), at4("127.0.0.4", 0, nullptr);
  UdpPeer fleet("0.0.0.0", 4210, [&](UdpPeer& self, const Datagram& d, const sockaddr_in&) {
    answerFleet(self, d, at3, at4);
  });
  auto r = runProgram(CORVANE_BIN, {"scan", "-loopback", "-w", "1s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("GHOST"), std::string::npos) << r.out;
  std::string head =
      "FIXTURE  ID     ADDRESS    MODE  FW       FW_BASE              RSSI  TEMP  FPS  UPTIME  "
      "HOURS  MAC                IFACE\n";
  // The cell rules at work: RSSI is a dash for the ETH device despite its -50, and for a reading
  // of 0. 172800 s shows as 2d and 59 s as 0m. A missing fw_base or temp gives a dash, but a
  // missing fps or total_hours gives 0.
  std::string rows =
      "Brisel   SXB01  127.0.0.3  ETH   2.23.15  brisel_pixwell_octa  -     -     44   2d      12  "
      "   E8:31:CD:F0:00:02  lo\n"
      "Kardel   SXK01  127.0.0.1  STA   2.23.15  -                    -     -     0    1h      0   "
      "   E8:31:CD:F0:00:00  lo\n"
      "Kardel   SXK02  127.0.0.4  STA   2.23.15  -                    -67   41.2  0    0m      0   "
      "   E8:31:CD:F0:00:01  lo\n";
  // The prefix fixes header, order and padding. The footer is matched in pieces because the
  // elapsed time varies from run to run.
  EXPECT_TRUE(r.out.starts_with(head + rows)) << r.out;
  // A scan that takes exactly one second prints "in 1s".
  EXPECT_TRUE(r.out.find("\n3 device(s) in 1.0") != std::string::npos ||
              r.out.find("\n3 device(s) in 1s") != std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("s\n"));
}

TEST(Scan, PortBusyExplainsWithHints) {
  CORVANE_REQUIRE_ISOLATED();
  // Takes the port that devices answer to before the scan starts, so the program's own bind must
  // fail.
  UdpPeer holder("0.0.0.0", 4211, nullptr);
  auto r = runProgram(CORVANE_BIN, {"scan", "-loopback", "-w", "1s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: udp/4211 is already in use by another process: ")) << r.err;
  EXPECT_NE(r.err.find("\n  another scanner is holding the port"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
}

TEST(Identify, SendsExactlyHighlight) {
  CORVANE_REQUIRE_ISOLATED();
  UdpPeer device("127.0.0.5", 4212, nullptr);
  auto r = runProgram(CORVANE_BIN, {"identify", "127.0.0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HIGHLIGHT sent to 127.0.0.5 (not acknowledged by the device)\n");
  // The program may exit before the peer has recorded the datagram, so this polls for up to 100 ×
  // 10 ms, one second, and stops at the first arrival.
  for (int i = 0; i < 100 && device.received().empty(); ++i) usleep(10000);
  auto got = device.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"cmd":"HIGHLIGHT"})");
}

TEST(Ifaces, ListsNonLoopbackAddresses) {
  CORVANE_REQUIRE_ISOLATED();
  ASSERT_EQ(
      std::system("ip link add t0 type veth peer name t1 && ip addr add 10.99.1.1/24 brd + dev t0 "
                  "&& ip addr add 10.99.2.5/32 dev t0 && ip link set t0 up && ip link set t1 up"),
      0);
  auto r = runProgram(CORVANE_BIN, {"ifaces"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "INTERFACE  ADDRESS    SUBNET        BROADCAST\n"
            "t0         10.99.1.1  10.99.1.0/24  10.99.1.255\n"
            "t0         10.99.2.5  10.99.2.5/32  10.99.2.5\n");
}

}  // namespace
}  // namespace corvane::cli
