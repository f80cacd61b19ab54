// corvane serve against hostile requests and a careless machine: deep and oversized
// bodies, rebound host names, running out of descriptors, a second instance on one data
// folder, a log reader that goes away, and strangers sending discovery replies. Inside the
// private network namespace.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/udp.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::request;
using testing::WsClient;

constexpr uint16_t kPort = 8420;

std::string message(const testing::HttpReply& r) {
  auto j = decodeJSON(r.body);
  return j && j->contains("error") ? (*j)["error"]["message"].get<std::string>()
                                   : "(not an error body) " + r.body;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

bool answers() {
  return request(kPort, "GET", "/api/system").status == 200;
}

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-hard-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    mgr_.reset();
    fs::remove_all(dir_);
  }

  // Starts serve, through `wrapper` (a program that runs the rest) when given, with any
  // further flags.
  void start(std::vector<std::string> wrapper = {}, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"serve", "-data", data(), "-addr",
                                     "127.0.0.1:" + std::to_string(kPort)};
    args.insert(args.end(), flags.begin(), flags.end());
    std::string bin = CORVANE_BIN;
    if (!wrapper.empty()) {
      args.insert(args.begin(), bin);
      args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
      bin = wrapper.front();
    }
    mgr_ = std::make_unique<Child>(bin, args, log());
    ASSERT_TRUE(waitUntil(answers, 5s)) << mgr_->output();
  }

  std::string data() const { return (dir_ / "data").string(); }
  std::string log() const { return (dir_ / "serve.log").string(); }

  fs::path dir_;
  std::unique_ptr<Child> mgr_;
};

TEST_F(Hardening, OnlyRequestsNamingThisMachineReachTheAPI) {
  start();
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  for (const std::string& host :
       std::vector<std::string>{"localhost:8420", "127.0.0.1:8420", "localhost", "127.0.0.1",
                                std::string(name), std::string(name) + ":8420"}) {
    EXPECT_EQ(request(kPort, "GET", "/api/system", "", {{"Host", host}}).status, 200) << host;
  }
  // A page whose name was rebound to this machine, with or without a matching Origin.
  auto rebound = request(kPort, "GET", "/api/system", "", {{"Host", "evil.example:8420"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(message(rebound), "request refused: \"evil.example:8420\" does not name this machine");
  EXPECT_EQ(request(kPort, "PUT", "/api/discovery/settings", "{}",
                    {{"Host", "evil.example:8420"}, {"Origin", "http://evil.example:8420"}})
                .status,
            403);
  WsClient ws(kPort, "/api/stream", "http://evil.example:8420", "evil.example:8420");
  EXPECT_EQ(ws.status(), 403);
  // The page's own files carry nothing to protect.
  EXPECT_EQ(request(kPort, "GET", "/", "", {{"Host", "evil.example:8420"}}).status, 200);
}

TEST_F(Hardening, HostileBodiesAreRefusedWithoutHarm) {
  start();
  // Nested far deeper than any document: refused as malformed, the manager alive.
  std::string deep = std::string(150000, '[') + std::string(150000, ']');
  auto r = request(kPort, "PUT", "/api/discovery/settings", deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "malformed body: json: nesting deeper than 256 levels");
  EXPECT_TRUE(answers());

  // A body over its route's limit is refused before it is read.
  const long before = rssKiB(mgr_->pid());
  for (int i = 0; i < 4; ++i) {
    auto big = request(kPort, "POST", "/api/system/pause", std::string(2 << 20, ' '));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(message(big), "malformed body: http: request body too large");
  }
  EXPECT_LT(rssKiB(mgr_->pid()) - before, 2048) << "memory grew with the refused bodies";
  // Just over 64 KiB on a 64 KiB route; the 1 MiB route still takes it.
  auto over = request(kPort, "POST", "/api/system/pause", std::string((64 << 10) + 1, ' '));
  EXPECT_EQ(message(over), "malformed body: http: request body too large");
  auto fine = request(kPort, "PUT", "/api/discovery/settings", "{}" + std::string(64 << 10, ' '));
  EXPECT_EQ(fine.status, 200) << fine.body;

  // A request line that is not HTTP gets the error body, then the connection closes.
  int fd = testing::connectTo(kPort);
  ASSERT_GE(fd, 0);
  std::string garbage = "GET\x01 / HTTP/1.1\r\n\r\n";
  ASSERT_GT(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), 0);
  std::string raw;
  while (testing::readSome(fd, raw, 5000)) {
  }
  ::close(fd);
  testing::HttpReply bad;
  auto at = testing::parseHead(raw, bad);
  ASSERT_NE(at, std::string::npos) << raw;
  EXPECT_EQ(bad.status, 400);
  bad.body = raw.substr(at);
  EXPECT_TRUE(message(bad).starts_with("malformed request: ")) << bad.body;
  EXPECT_TRUE(answers());
}

// An import's body goes to a file as it arrives: the request is checked before a byte of it
// is taken, and the bodies in flight together stay within a budget.
TEST_F(Hardening, SpooledUploadsAreCheckedFirstAndBoundedTogether) {
  start();
  // Opens an import whose head says `length` bytes and sends only some of them; the answer
  // when one comes within a second.
  auto begin = [](const std::string& extra, size_t length, int& fd) {
    fd = testing::connectTo(kPort);
    std::string head = "POST /api/firmware/import HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n" + extra +
                       "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                       std::to_string(length) + "\r\n\r\n" + std::string(64 << 10, 'x');
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string raw;
    testing::HttpReply r;
    while (testing::parseHead(raw, r) == std::string::npos && testing::readSome(fd, raw, 1000)) {
    }
    return r.status;
  };
  int fd = -1;
  EXPECT_EQ(begin("Origin: http://evil.example\r\n", 3 << 20, fd), 403)
      << "refused on its head, not after its body";
  ::close(fd);

  std::vector<int> held(4, -1);
  for (auto& h : held) EXPECT_EQ(begin("", 4 << 20, h), 0) << "still being received";
  EXPECT_EQ(begin("", 4 << 20, fd), 503);
  ::close(fd);
  for (int h : held) ::close(h);
  EXPECT_TRUE(waitUntil([&] { return begin("", 1 << 20, fd) == 0 && ::close(fd) == 0; }, 5s))
      << "the budget is given back as uploads end";
  EXPECT_TRUE(answers());
}

TEST_F(Hardening, ASecondManagerOnTheSameDataFolderRefuses) {
  start();
  auto second =
      testing::runProgram(CORVANE_BIN, {"serve", "-data", data(), "-addr", "127.0.0.1:8421"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another Corvane is already using the data folder " + data() + "\n");
  EXPECT_TRUE(answers());
}

TEST_F(Hardening, AReadOnlyDatabaseRefusesAtStart) {
  start();
  ASSERT_EQ(mgr_->stop(SIGINT, 10s), 0);
  mgr_.reset();
  // Root may write anything: the check runs as an unprivileged user when the test is root.
  const fs::path db = dir_ / "data" / "corvane.db";
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / "data", fs::perms::all);
  std::vector<std::string> args = {"serve", "-data", data(), "-addr", "127.0.0.1:8421"};
  std::string bin = CORVANE_BIN;
  if (::getuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", bin});
    bin = "/usr/bin/setpriv";
    // The build tree must be reachable for that user.
    for (fs::path p = fs::path(CORVANE_BIN).parent_path(); p != p.root_path();
         p = p.parent_path()) {
      std::error_code ec;
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add, ec);
    }
  }
  auto r = testing::runProgram(bin, args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error: open " + (dir_ / "data" / "corvane.db").string() +
                       ": the database cannot be written: "),
            std::string::npos)
      << r.err;
}

TEST_F(Hardening, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
  start({"/usr/bin/prlimit", "--nofile=1024:1024"});
  rlimit lim{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = testing::connectTo(kPort);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(3s);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(waitUntil(answers, 5s)) << "the manager did not answer once the connections closed";
  std::ifstream in(log());
  int accepts = 0, lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    if (line.find("msg=\"http accept\"") != std::string::npos) ++accepts;
  EXPECT_GT(accepts, 0) << "the descriptor limit was never reached";
  EXPECT_LT(lines, 100);
}

TEST_F(Hardening, TheManagerOutlivesItsLogReader) {
  // The manager's standard error is a pipe whose reader goes away after the banner.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::execl(CORVANE_BIN, CORVANE_BIN, "serve", "-data", data().c_str(), "-addr", "127.0.0.1:8420",
            nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  ASSERT_TRUE(waitUntil(answers, 5s));
  ::close(p[0]);
  // Each refused request writes a log line into the closed pipe.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request(kPort, "GET", "/api/no/such/thing").status, 404);
  EXPECT_TRUE(answers());
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the manager ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A discovery reply as a device sends it.
std::string reply(const std::string& mac, const std::string& ip, uint32_t uptime = 1000) {
  return encodeJSON(Json{{"mac", mac},
                         {"id", "SXK01"},
                         {"fixture", "Kardel"},
                         {"ip", ip},
                         {"mode", "ETH"},
                         {"fw", "2.24.1"},
                         {"uptime_sec", uptime}});
}

Json getJSON(const std::string& target) {
  return decodeJSON(request(kPort, "GET", target).body).value_or(Json());
}

// How many events of a kind the log holds (of its last 1000).
int events(const std::string& kind) {
  int n = 0;
  for (const auto& e : getJSON("/api/events?n=1000")) n += e.value("kind", "") == kind;
  return n;
}

// A stand-in device at one loopback address (its command port and its HTTP API) and
// hosts at others that must never be spoken to.
struct Hosts {
  static testing::StandInReply config(const std::string&, const std::string&, const std::string&) {
    return {200, R"({"network":{"password":"secret"}})"};
  }
  testing::UdpPeer device{"127.0.0.50", 4212, nullptr};
  testing::UdpPeer named{"127.0.0.77", 4212, nullptr};
  testing::UdpPeer spoofer{"127.0.0.99", 4212, nullptr};
  testing::StandIn deviceHTTP{"127.0.0.50", 80, config};
  testing::StandIn namedHTTP{"127.0.0.77", 80, config};
  testing::StandIn spooferHTTP{"127.0.0.99", 80, config};
};

// A reply sent from 127.0.0.99 that names a working device's MAC and the address
// 127.0.0.77 moves nothing: identify and configuration still go to the device at
// 127.0.0.50, and nothing is ever sent to either of the others.
TEST_F(Hardening, ASpoofedReplyCannotRedirectTheManager) {
  start({}, {"-loopback"});
  Hosts h;
  ASSERT_TRUE(h.deviceHTTP.ok() && h.namedHTTP.ok() && h.spooferHTTP.ok());
  const std::string mac = "E8:31:CD:F0:00:01", dev = "/api/devices/" + mac;
  // It answers twice, as a device does wave after wave: a known device, stored.
  for (int i = 0; i < 2; ++i) h.device.sendTo("127.0.0.1", 4211, reply(mac, "127.0.0.50"));
  ASSERT_TRUE(waitUntil([&] { return events("device.online") == 1; }, 5s));
  ASSERT_EQ(getJSON(dev).value("state", ""), "online");

  h.spoofer.sendTo("127.0.0.1", 4211, reply(mac, "127.0.0.77", 1));
  ASSERT_TRUE(waitUntil([&] { return events("device.address_conflict") == 1; }, 5s));
  Json d = getJSON(dev);
  EXPECT_EQ(d["last_ip"], "127.0.0.50");
  EXPECT_EQ(d["uptime_sec"], 1000) << "the claim changed the record";
  EXPECT_FALSE(d.contains("reported_ip"));

  EXPECT_EQ(request(kPort, "POST", dev + "/actions/highlight").status, 202);
  EXPECT_TRUE(waitUntil([&] { return !h.device.received().empty(); }, 5s));
  EXPECT_EQ(h.device.received()[0].payload, R"({"cmd":"HIGHLIGHT"})");
  auto config = request(kPort, "GET", dev + "/config");
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(h.deviceHTTP.requests(), 1);

  // The device itself claiming another address is shown, and still reached where it is.
  h.device.sendTo("127.0.0.1", 4211, reply(mac, "127.0.0.77", 1001));
  ASSERT_TRUE(waitUntil([&] { return getJSON(dev).contains("reported_ip"); }, 5s));
  EXPECT_EQ(getJSON(dev)["reported_ip"], "127.0.0.77");
  EXPECT_EQ(events("device.ip_mismatch"), 1);
  EXPECT_EQ(request(kPort, "POST", dev + "/actions/highlight").status, 202);
  EXPECT_TRUE(waitUntil([&] { return h.device.received().size() == 2; }, 5s));
  EXPECT_EQ(request(kPort, "GET", dev + "/config").status, 200);
  EXPECT_EQ(h.deviceHTTP.requests(), 2);

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.named.received().empty());
  EXPECT_TRUE(h.spoofer.received().empty());
  EXPECT_EQ(h.namedHTTP.connections() + h.spooferHTTP.connections(), 0);
}

// 20,000 made-up devices from one address: a handful are taken, the rest refused and
// counted, and the fleet that was there is untouched.
TEST_F(Hardening, AFloodOfNewDevicesFromOneAddressIsRefused) {
  start({}, {"-loopback"});
  testing::UdpPeer fleet("0.0.0.0", 0, nullptr), stranger("127.0.0.99", 0, nullptr);
  for (int i = 0; i < 3; ++i) {
    const std::string ip = fmt::format("127.0.0.{}", 50 + i);
    fleet.sendFrom(ip, "127.0.0.1", 4211, reply(fmt::format("E8:31:CD:F0:00:{:02X}", i), ip));
  }
  ASSERT_TRUE(waitUntil([&] { return getJSON("/api/system").value("devices", 0) == 3; }, 5s));

  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    stranger.sendTo(
        "127.0.0.1", 4211,
        reply(fmt::format("02:00:00:{:02X}:{:02X}:{:02X}", i >> 16, (i >> 8) & 0xFF, i & 0xFF),
              "127.0.0.99"));
    if (i % 25 == 24) testing::waitForRoom(4211);
  }
  Json sys;
  ASSERT_TRUE(waitUntil(
      [&] {
        sys = getJSON("/api/system");
        return sys.value("devices", 0) - 3 + sys.value("new_devices_refused", 0) +
                   sys.value("replies_dropped", 0) >=
               kFlood;
      },
      60s))
      << sys.dump();
  // Eight a minute; a flood that straddles a minute's end gets a second eight.
  EXPECT_LE(sys.value("devices", 0), 3 + 16);
  EXPECT_GE(sys.value("new_devices_refused", 0), kFlood - 16 - sys.value("replies_dropped", 0));
  for (int i = 0; i < 3; ++i) {
    Json d = getJSON(fmt::format("/api/devices/E8:31:CD:F0:00:{:02X}", i));
    EXPECT_EQ(d.value("last_ip", ""), fmt::format("127.0.0.{}", 50 + i));
    EXPECT_EQ(d.value("state", ""), "online");
  }
  EXPECT_NE(mgr_->output().find("msg=\"new devices refused\""), std::string::npos);
}

// 2,000 replies claiming a device's MAC, half from a stranger and half forged from the
// device's own address, each naming another address and an uptime that went backwards:
// a handful of events, not thousands.
TEST_F(Hardening, SpoofedRepliesCannotFloodTheEventLog) {
  start({}, {"-loopback"});
  const std::string mac = "E8:31:CD:F0:00:01";
  testing::UdpPeer device("127.0.0.50", 0, nullptr), stranger("127.0.0.99", 0, nullptr);
  // Twice: a device that has answered once is not stored, nor are events about it.
  for (int i = 0; i < 2; ++i) device.sendTo("127.0.0.1", 4211, reply(mac, "127.0.0.50", 100000));
  ASSERT_TRUE(waitUntil([&] { return events("device.online") == 1; }, 5s));
  const size_t before = getJSON("/api/events?n=1000").size();

  for (int i = 0; i < 2000; ++i) {
    auto& from = i % 2 ? device : stranger;
    from.sendTo("127.0.0.1", 4211, reply(mac, i % 4 < 2 ? "127.0.0.77" : "127.0.0.78", 90000 - i));
    if (i % 25 == 24) testing::waitForRoom(4211);
  }
  // Replies are taken in order: once a device sent after the flood is in, so is the flood.
  testing::UdpPeer last("127.0.0.60", 0, nullptr);
  for (int i = 0; i < 2; ++i)
    last.sendTo("127.0.0.1", 4211, reply("E8:31:CD:F0:00:60", "127.0.0.60"));
  ASSERT_TRUE(waitUntil([&] { return events("device.online") == 2; }, 10s));
  const size_t added = getJSON("/api/events?n=1000").size() - before - 2;
  EXPECT_GE(added, 2u * 5) << "five address and five reboot events a minute";
  EXPECT_LE(added, 2u * 5 + 2) << "and at most a summary of each";
  EXPECT_EQ(getJSON("/api/devices/" + mac).value("last_ip", ""), "127.0.0.50");
}

}  // namespace
}  // namespace corvane
