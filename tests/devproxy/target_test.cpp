// Where a proxy may forward to, and the page it shows when the device does not answer.
#include <gtest/gtest.h>

#include "devproxy/devproxy.hpp"

namespace corvane::devproxy {
namespace {

Network net(const char* addr, int bits) {
  IPv4 a = parseIPv4(addr).value();
  return {a, Prefix(a, bits).masked()};
}

TEST(CheckTarget, OnlyDevicesOnProbedNetworksAndNeverThisMachineUnlessLoopbackIsProbed) {
  const std::vector<Network> lan{net("192.168.2.17", 24)};
  const std::vector<Network> withLoopback{net("192.168.2.17", 24), net("127.0.0.1", 8)};
  // This machine: its loopback addresses and its own address on the lighting network.
  auto own = [](IPv4 a) { return a == parseIPv4("192.168.2.17").value(); };
  struct Case {
    const char* addr;
    // A reference, so lan and withLoopback must outlive the table.
    const std::vector<Network>& nets;
    const char* refusal;  // empty when allowed
  } cases[] = {
      {"192.168.2.50", lan, ""},
      {"127.0.0.1", lan,
       "127.0.0.1 is an address of this machine, not of a device on the lighting network; no "
       "proxy was opened"},
      {"127.0.0.5", lan,
       "127.0.0.5 is an address of this machine, not of a device on the lighting network; no "
       "proxy was opened"},
      {"192.168.2.17", lan,
       "192.168.2.17 is an address of this machine, not of a device on the lighting network; no "
       "proxy was opened"},
      {"0.0.0.0", lan,
       "0.0.0.0 is an address of this machine, not of a device on the lighting network; no "
       "proxy was opened"},
      {"10.1.2.3", lan, "10.1.2.3 is not on a network discovery probes; no proxy was opened"},
      {"8.8.8.8", withLoopback,
       "8.8.8.8 is not on a network discovery probes; no proxy was opened"},
      // Emulated devices on loopback, when loopback is probed.
      {"127.0.0.5", withLoopback, ""},
      {"192.168.2.17", withLoopback, ""},
      {"192.168.2.50", withLoopback, ""},
      {"0.0.0.0", withLoopback,
       "0.0.0.0 is not on a network discovery probes; no proxy was opened"},
  };
  for (const auto& c : cases) {
    auto r = CheckTarget(parseIPv4(c.addr).value(), c.nets, own);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(r) << c.addr << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  // A default-constructed address is refused even with the wider list.
  EXPECT_FALSE(CheckTarget(IPv4(), withLoopback, own));
  // Nothing probed at all: nowhere.
  EXPECT_FALSE(CheckTarget(parseIPv4("192.168.2.50").value(), {}, own));
}

TEST(CheckTarget, OwnAddressReadsTheSystem) {
  EXPECT_TRUE(OwnAddress(parseIPv4("127.0.0.1").value()));
  EXPECT_FALSE(OwnAddress(parseIPv4("192.0.2.77").value()));
}

TEST(UnreachablePage, NamesTheDeviceEscaped) {
  // The name holds all five characters that HTML needs escaped: < > & " and '.
  auto page = UnreachablePage("<script>alert(1)</script>&\"'", "10.0.0.5");
  EXPECT_NE(page.find("<h2>Device did not answer</h2>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39; at 10.0.0.5 is not "
                      "responding. It may be rebooting, or it may have left the network."),
            std::string::npos)
      << page;
  // Finding the escaped name does not rule out a raw copy elsewhere in the page, so that is
  // checked separately.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  for (const char* style :
       {"background:#0a0a09", "color:#f4f4f2", "14px/1.5", "padding:40px", "h2{color:#ff6b6b}"})
    EXPECT_NE(page.find(style), std::string::npos) << style;
}

}  // namespace
}  // namespace corvane::devproxy
