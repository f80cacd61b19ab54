/*
 * Checks the discovery protocol at its text boundary: JSON datagrams decoded into a Reply, MAC
 * spellings brought to one form, commands encoded as JSON, and a local interface picked for a
 * destination. Literals go straight into the functions, so no device has to answer. Send appears
 * just with commands that must be refused, and the test relies on that refusal coming back as an
 * error value.
 */
#include "discovery/protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discovery/discovery.hpp"

namespace corvane::discovery {
namespace {

TEST(Reply, DecodesKeysWithoutRegardToCase) {
  // The keys mix upper and lower case, and blanks surround the object. 4294967295 is the largest
  // 32-bit unsigned value, a null cfg_hash must decode to 0, and the nested extra must not spoil
  // the rest.
  auto r = decodeReply(R"( {"ID":"SXK06","Mode":"STA","ip":"10.0.0.7","MAC":"E8:31:CD:F0:00:01",
      "fw":"2.23.15","FW_BASE":"kardel_pxb2","fixture":"Kardel","temp":41.5,"rssi":-67,"fps":44,
      "uptime_sec":4294967295,"total_hours":12,"cfg_rev":3,"cfg_hash":null,"extra":{"x":[1]}} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "SXK06");
  EXPECT_EQ(r->Mode, "STA");
  EXPECT_EQ(r->MAC, "E8:31:CD:F0:00:01");
  EXPECT_EQ(r->FWBase, "kardel_pxb2");
  EXPECT_DOUBLE_EQ(r->Temp, 41.5);
  EXPECT_EQ(r->RSSI, -67);
  EXPECT_EQ(r->UptimeSec, 4294967295u);
  EXPECT_EQ(r->CfgHash, 0u);
}

TEST(Reply, DropsWholeDatagramOnWrongTypeOrRange) {
  // One bad field fails the datagram as a whole, rather than giving a Reply with a default in its
  // place. 4294967296 is 2^32, one more than 32 bits hold.
  const char* bad[] = {
      R"({"fps":44.5})",             // a fraction for an integer
      R"({"fps":"44"})",             // text for a number
      R"({"id":5})",                 // number for text
      R"({"uptime_sec":-1})",        // negative for unsigned
      R"({"cfg_hash":4294967296})",  // beyond 32 bits
      R"({"temp":"hot"})",
      R"({"mac":true})",
      R"([{"id":"x"}])",  // not an object
      "S_DISCOVER",
      R"({"id":"x"} {"id":"y"})",
      "",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeReply(b)) << b;
  // Well-formed JSON of 2119 bytes (17 before the padding, 2100 of it, 2 after), so the refusal
  // has to come from its length.
  std::string big = R"({"id":"x","pad":")" + std::string(2100, 'a') + R"("})";
  EXPECT_FALSE(decodeReply(big));
}

// Every spelling a device may send comes out as one canonical MAC; anything else is left as
// sent, for the registry to refuse.
TEST(Reply, MACsComeOutInTheirCanonicalForm) {
  // Where isMAC is false, decoded repeats sent: the reply still decodes and keeps the text, while
  // canonicalMAC gives no value.
  struct Case {
    const char* sent;
    const char* decoded;
    bool isMAC;
  } cases[] = {
      {"E8:31:CD:F0:00:01", "E8:31:CD:F0:00:01", true},
      {"e8:31:cd:f0:0a:01", "E8:31:CD:F0:0A:01", true},
      {"e8-31-Cd-f0-0a-01", "E8:31:CD:F0:0A:01", true},
      {"E8-31-CD-F0-00-01", "E8:31:CD:F0:00:01", true},
      {"e8-31:cd-f0-00-01", "e8-31:cd-f0-00-01", false},  // mixed separators
      {"e8.31.cd.f0.00.01", "e8.31.cd.f0.00.01", false},
      {"e831cdf00001", "e831cdf00001", false},
      {"e8-31-cd-f0-00-0g", "e8-31-cd-f0-00-0g", false},
      {"PLAN-0a1b2c3d", "PLAN-0a1b2c3d", false},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for single ones.
    auto r = decodeReply(fmt::format(R"({{"mac":"{}"}})", c.sent));
    ASSERT_TRUE(r) << c.sent;
    EXPECT_EQ(r->MAC, c.decoded) << c.sent;
    EXPECT_EQ(canonicalMAC(c.sent).has_value(), c.isMAC) << c.sent;
    if (c.isMAC) {
      EXPECT_EQ(*canonicalMAC(c.sent), c.decoded);
    }
  }
}

// The device is reached where the datagram came from, whatever the payload claims.
TEST(Reply, AddrIsTheSourceAndTheClaimedIPIsOnlyReported) {
  Reply r;
  r.From = parseIPv4("10.0.0.9").value();
  for (const char* ip : {"", "garbage", "10.0.0.9", "10.0.0.7"}) {
    r.IP = ip;
    EXPECT_EQ(r.Addr().str(), "10.0.0.9") << ip;
    // Reported() is valid just for a claimed address that parses and differs from From, which here
    // is the last of the four.
    EXPECT_EQ(r.Reported().valid(), r.IP == "10.0.0.7") << ip;
  }
  EXPECT_EQ(r.Reported().str(), "10.0.0.7");
}

TEST(Command, EncodesExactlyAndRefusesBadWords) {
  EXPECT_EQ(encodeCommand("HIGHLIGHT", {"ignored"}).value(), R"({"cmd":"HIGHLIGHT"})");
  EXPECT_EQ(encodeCommand("CONNECT", {"Show<Net>", "p&w"}).value(),
            R"({"cmd":"CONNECT","ssid":"Show\u003cNet\u003e","pwd":"p\u0026w"})");
  struct Case {
    const char* word;
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {"highlight", {}, "unknown command \"highlight\""},
      {"CONNECT", {"net"}, "CONNECT needs ssid and password"},
      {"CONNECT", {"a", "b", "c"}, "CONNECT needs ssid and password"},
  };
  for (const auto& c : cases) {
    auto r = Send(parseIPv4("127.0.0.1").value(), c.word, c.args);
    ASSERT_FALSE(r);
    // The exact message shows that the word or the argument count was refused, not that the
    // network failed.
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(Interfaces, SourceForPicksLongestPrefix) {
  auto iface = [](const char* name, const char* addr, const char* prefix) {
    return Interface{name, parseIPv4(addr).value(), parsePrefix(prefix).value(), IPv4()};
  };
  std::vector<Interface> ifs = {iface("a", "10.0.0.1", "10.0.0.0/8"),
                                iface("b", "10.1.2.1", "10.1.2.0/24"),
                                iface("c", "10.1.2.2", "10.1.2.0/24")};
  EXPECT_EQ(SourceFor(ifs, parseIPv4("10.1.2.3").value())->Name, "b");
  EXPECT_EQ(SourceFor(ifs, parseIPv4("10.9.9.9").value())->Name, "a");
  EXPECT_FALSE(SourceFor(ifs, parseIPv4("192.168.1.1").value()));
}

}  // namespace
}  // namespace corvane::discovery
