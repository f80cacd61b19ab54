// POST /api/devices/{mac}/proxy as a plain function over a real database file, with real
// proxies (they bind ports, so this runs in the private network namespace).
#include "api/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "api/server.hpp"
#include "common/json.hpp"
#include "device/registry.hpp"
#include "devproxy/devproxy.hpp"
#include "store/db.hpp"
#include "support/netns.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

discovery::Interface iface(const char* name, const char* addr, int bits) {
  IPv4 a = parseIPv4(addr).value();
  Prefix p = Prefix(a, bits).masked();
  return {name, a, p, broadcastOf(p)};
}

// Requests go straight into Server::Handle on the test thread, while the proxies' asynchronous
// work runs on io_thread_. A test calls serve() before open(), as SetUp creates no server.
class ProxyRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    path_ = fs::temp_directory_path() / ("corvane-proxy-" + std::to_string(::getpid()) + ".db");
    fs::remove(path_);
    db_ = store::DB::Open(path_.string()).value();
    reg_ = device::NewRegistry(*db_, clock_, Logger(LogLevel::Error)).value();
    // run() would return at once on an idle context; the guard in work_ keeps it waiting until
    // TearDown.
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The proxy manager goes while its io_context is still running, and the registry goes before
    // the database it was built on. The files are removed last, once the database is closed.
    proxies_.reset();
    srv_.reset();
    reg_.reset();
    db_.reset();
    work_.reset();
    io_.stop();
    // There is no thread to join if SetUp ended early, and joining one that never started would
    // throw.
    if (io_thread_.joinable()) io_thread_.join();
    fs::remove(path_);
    // SQLite's write-ahead log keeps these two files beside the database; removing one that does
    // not exist is no error.
    fs::remove(path_.string() + "-wal");
    fs::remove(path_.string() + "-shm");
  }

  // A server over the given discovery interfaces, with proxies unless told otherwise.
  void serve(std::vector<discovery::Interface> ifaces, bool withProxies = true,
             devproxy::Options o = {.host = "127.0.0.1"}) {
    srv_ = std::make_unique<Server>(*reg_, *db_, std::move(ifaces), "127.0.0.1:8420",
                                    Logger(LogLevel::Error), clock_);
    if (!withProxies) return;
    proxies_ =
        std::make_unique<devproxy::Manager>(io_, std::move(o), Logger(LogLevel::Error), clock_);
    srv_->SetProxy(proxies_.get());
  }

  // from is the address the packet came from and claims the one written in the reply. They are
  // equal unless a test makes the device claim something else.
  void observe(const std::string& mac, const std::string& from, const std::string& claims = "") {
    discovery::Reply r;
    r.MAC = mac;
    r.ID = "SXK" + mac.substr(mac.size() - 2);
    r.IP = claims.empty() ? from : claims;
    r.From = parseIPv4(from).value();
    r.Fixture = "Kardel";
    r.ReceivedAt = clock_.now();
    reg_->Observe(r);
  }

  // An empty host sends the request without a Host header.
  HttpResponse open(const std::string& mac, const std::string& host = "127.0.0.1:8420") {
    HttpRequest r;
    r.method = "POST";
    EXPECT_TRUE(setTarget(r, "/api/devices/" + mac + "/proxy"));
    if (!host.empty()) r.headers.emplace_back("Host", host);
    return srv_->Handle(r);
  }
  static Json json(const HttpResponse& r) { return decodeJSON(r.content()).value(); }
  static std::string message(const HttpResponse& r) { return json(r)["error"]["message"]; }

  fs::path path_;
  ManualClock clock_{fromUnix(1'800'000'000)};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  asio::io_context io_;
  // Declared after io_ because it is built from that context's executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<devproxy::Manager> proxies_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ProxyRoute, AnswersTheURLOnTheHostTheClientUsed) {
  serve({iface("lo", "127.0.0.1", 8)});
  observe("E8:31:CD:F0:00:01", "127.0.0.2");
  // The MAC is in lower case although the device was observed in upper case, so the lookup must
  // ignore case.
  auto res = open("e8:31:cd:f0:00:01", "LOCALHOST:8420");
  ASSERT_EQ(res.status, 200) << res.content();
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  Json j = json(res);
  // The host keeps the client's spelling, its port 8420 is dropped, and 8500 is the port of the
  // proxy.
  EXPECT_EQ(j["url"], "http://LOCALHOST:8500/");
  EXPECT_EQ(j["device"], "127.0.0.2");
  EXPECT_EQ(j["expires"], formatRFC3339(clock_.now() + std::chrono::minutes(15)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "expires", "url"}));
  // Opened again a minute later: the same proxy, a later expiry.
  clock_.advance(std::chrono::minutes(1));
  // Port 8500 again shows that the proxy was reused, since a second one would need another port.
  // The expiry counts from the latest opening.
  Json again = json(open("E8:31:CD:F0:00:01", "127.0.0.1"));
  EXPECT_EQ(again["url"], "http://127.0.0.1:8500/");
  EXPECT_EQ(again["expires"], formatRFC3339(clock_.now() + std::chrono::minutes(15)));
}

TEST_F(ProxyRoute, RefusesWhatItCannotOrMustNotOpen) {
  serve({iface("eth0", "10.77.0.1", 24)});
  EXPECT_EQ(message(open("AA:BB:CC:00:00:09")), "no such device");
  EXPECT_EQ(open("AA:BB:CC:00:00:09").status, 404);
  // A device added by hand has never sent a reply, so it is known but has no address: 409 instead
  // of 404.
  ASSERT_TRUE(reg_->AddKnown(device::Device{.MAC = "AA:BB:CC:00:00:08", .ID = "planned"}));
  auto noAddr = open("AA:BB:CC:00:00:08");
  EXPECT_EQ(noAddr.status, 409);
  EXPECT_EQ(message(noAddr), "no known address for this device");

  // A reply from this machine while loopback is not probed, whatever it claims.
  observe("AA:BB:CC:00:00:01", "127.0.0.1", "10.77.0.50");
  auto own = open("AA:BB:CC:00:00:01");
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(message(own),
            "127.0.0.1 is an address of this machine, not of a device on the lighting network; "
            "no proxy was opened");
  // A device off every probed network.
  observe("AA:BB:CC:00:00:02", "10.99.0.7");
  auto away = open("AA:BB:CC:00:00:02");
  EXPECT_EQ(away.status, 409);
  EXPECT_EQ(message(away), "10.99.0.7 is not on a network discovery probes; no proxy was opened");
  // The refusals above must not leave a port bound.
  EXPECT_TRUE(proxies_->Ports().empty());

  // A Host that does not name this machine never gets as far.
  observe("AA:BB:CC:00:00:03", "10.77.0.50");
  // The device is one that can be opened, as the next request shows, so the 403 comes from the
  // Host alone.
  EXPECT_EQ(open("AA:BB:CC:00:00:03", "rebound.example:8420").status, 403);
  EXPECT_TRUE(proxies_->Ports().empty());
  auto ok = open("AA:BB:CC:00:00:03", "[::1]:8420");
  ASSERT_EQ(ok.status, 200) << ok.content();
  EXPECT_EQ(json(ok)["url"], "http://[::1]:8500/");
  EXPECT_EQ(json(ok)["device"], "10.77.0.50");
}

TEST_F(ProxyRoute, WithoutProxiesOrPorts) {
  serve({iface("lo", "127.0.0.1", 8)}, false);
  observe("AA:BB:CC:00:00:01", "127.0.0.2");
  auto none = open("AA:BB:CC:00:00:01");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(message(none), "proxy not configured");

  // The new server works on the same registry, so the device observed above is still known. A
  // range of one port makes it easy to exhaust.
  serve({iface("lo", "127.0.0.1", 8)}, true,
        {.host = "127.0.0.1", .firstPort = 8590, .lastPort = 8590});
  // The test takes that single port itself and must hold it until the request has been answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8590);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto busy = open("AA:BB:CC:00:00:01");
  ::close(fd);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(message(busy), "no free port between 8590 and 8590");
}

// Colons inside brackets belong to an IPv6 address, so [::1] stays whole and [fe80::1]:8420 loses
// just the last part. An empty header gives localhost.
TEST(URLHost, DropsThePortOnly) {
  struct Case {
    const char* header;
    const char* host;
  } cases[] = {
      {"10.0.0.5:8420", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"manager.local:8420", "manager.local"},
      {"[fe80::1]:8420", "[fe80::1]"},
      {"[::1]", "[::1]"},
      {"", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.header), c.host) << c.header;
}

}  // namespace
}  // namespace corvane::api
