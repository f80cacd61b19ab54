// corvane serve opening device page proxies to a lumisim fleet, and refusing the ones it
// must not open, inside the private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "common/timefmt.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/udp.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::HttpReply;
using testing::UdpPeer;

constexpr uint16_t kPort = 8420;

// One request to ip:port on a fresh connection, with the Host the browser would send.
HttpReply ask(const std::string& ip, uint16_t port, const std::string& method,
              const std::string& target, const std::string& body = "",
              const std::string& host = "") {
  HttpReply r;
  int fd = testing::connectTo(port, ip.c_str());
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? ip + ":" + std::to_string(port) : host) +
                    "\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  while (testing::readSome(fd, raw, 10000)) {
  }
  ::close(fd);
  size_t at = testing::parseHead(raw, r);
  if (at != std::string::npos) r.body = raw.substr(at);
  return r;
}

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-proxy-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A second network, so there is an address of this machine that is not loopback.
    ASSERT_EQ(std::system("ip link add t0 type veth peer name t1 && "
                          "ip addr add 10.99.1.1/24 brd + dev t0 && "
                          "ip link set t0 up && ip link set t1 up"),
              0);
  }
  void TearDown() override {
    mgr_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  void startManager(std::vector<std::string> extra) {
    std::vector<std::string> args{"serve", "-data", (dir_ / "data").string(), "-addr",
                                  "127.0.0.1:" + std::to_string(kPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    mgr_ = std::make_unique<Child>(CORVANE_BIN, args, (dir_ / "serve.log").string());
    for (int i = 0; i < 200 && ask("127.0.0.1", kPort, "GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
  }

  Json devices() {
    return decodeJSON(ask("127.0.0.1", kPort, "GET", "/api/devices").body).value_or(Json());
  }
  HttpReply openProxy(const std::string& mac, const std::string& host = "") {
    return ask("127.0.0.1", kPort, "POST", "/api/devices/" + mac + "/proxy", "", host);
  }

  fs::path dir_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> mgr_;
};

TEST_F(Proxy, OpensTheDevicePageOnTheHostTheBrowserUsed) {
  sim_ =
      std::make_unique<Child>(LUMISIM_BIN, std::vector<std::string>{}, (dir_ / "sim.log").string());
  startManager({"-loopback"});
  Json sxk01;
  for (int i = 0; i < 100 && sxk01.is_null(); ++i) {
    for (const auto& d : devices())
      if (d["id"] == "SXK01" && d["state"] == "online") sxk01 = d;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sxk01.is_null());
  const std::string mac = sxk01["mac"], ip = sxk01["last_ip"];

  auto opened = openProxy(mac, "localhost:8420");
  ASSERT_EQ(opened.status, 200) << opened.body;
  Json j = decodeJSON(opened.body).value();
  EXPECT_EQ(j["url"], "http://localhost:8500/");
  EXPECT_EQ(j["device"], ip);
  EXPECT_TRUE(parseRFC3339(j["expires"].get<std::string>()));
  // Again: the same port.
  EXPECT_EQ(decodeJSON(openProxy(mac).body).value()["url"], "http://127.0.0.1:8500/");

  // The device's own page, and a configuration write that lands on the device.
  auto page = ask("127.0.0.1", 8500, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("An emulated Kardel device at " + ip), std::string::npos) << page.body;
  auto wrote =
      ask("127.0.0.1", 8500, "POST", "/api/config", R"({"dmx": {"input": 2, "universe": 7}})");
  EXPECT_EQ(wrote.status, 200) << wrote.body;
  auto direct = decodeJSON(ask(ip, 80, "GET", "/api/config").body).value();
  EXPECT_EQ(direct["dmx"]["universe"], 7);

  // A name that is not this machine's (a page elsewhere rebinding its own name to us).
  auto foreign = ask("127.0.0.1", 8500, "GET", "/", "", "rebound.example:8500");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("does not name this machine"), std::string::npos) << foreign.body;

  // Bound where the API is: this machine's other address shows nothing.
  EXPECT_GE(testing::connectTo(8500, "127.0.0.1"), 0);
  EXPECT_LT(testing::connectTo(8500, "10.99.1.1"), 0);
  EXPECT_LT(testing::connectTo(kPort, "10.99.1.1"), 0);

  // The fleet goes away: the page says so, naming the device.
  ASSERT_EQ(sim_->stop(SIGTERM, 5s), 0);
  auto gone = ask("127.0.0.1", 8500, "GET", "/");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(gone.body.find(mac + " at " + ip + " is not responding"), std::string::npos)
      << gone.body;

  EXPECT_EQ(openProxy("AA:BB:CC:DD:EE:FF").status, 404);
}

TEST_F(Proxy, RefusesAddressesOfThisMachineWhileLoopbackIsNotProbed) {
  startManager({});
  // Replies nobody asked for: one from loopback claiming a lighting-network address, one
  // from this machine's own address on that network.
  UdpPeer fromLoopback("127.0.0.1", 0, nullptr), fromOwn("10.99.1.1", 0, nullptr);
  auto reply = [](const std::string& mac, const std::string& ip) {
    return encodeJSON(Json{{"mac", mac},
                           {"id", "SXK0" + mac.substr(mac.size() - 1)},
                           {"fixture", "Kardel"},
                           {"ip", ip},
                           {"mode", "ETH"},
                           {"fw", "2.23.15"}});
  };
  for (int i = 0; i < 100 && devices().size() < 2; ++i) {
    fromLoopback.sendTo("127.0.0.1", 4211, reply("E8:31:CD:F0:00:01", "10.99.1.50"));
    fromOwn.sendTo("10.99.1.1", 4211, reply("E8:31:CD:F0:00:02", "10.99.1.1"));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(devices().size(), 2u) << mgr_->output();
  for (const auto& [mac, ip] :
       {std::pair{"E8:31:CD:F0:00:01", "127.0.0.1"}, std::pair{"E8:31:CD:F0:00:02", "10.99.1.1"}}) {
    auto refused = openProxy(mac);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(decodeJSON(refused.body).value()["error"]["message"],
              std::string(ip) +
                  " is an address of this machine, not of a device on the lighting network; no "
                  "proxy was opened");
  }
  // Nothing was opened.
  for (uint16_t port = 8500; port < 8510; ++port)
    EXPECT_LT(testing::connectTo(port, "127.0.0.1"), 0) << port;
}

}  // namespace
}  // namespace corvane
