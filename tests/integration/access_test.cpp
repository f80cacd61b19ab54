// Who may change the rig, seen from outside: the manager and an emulated fleet in the
// test's private namespace, a client in a second namespace joined by a veth pair (so its
// requests come from a real non-loopback address), and this machine's own loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::HttpReply;

// Must agree with the -addr argument in start().
constexpr uint16_t kPort = 8420;
// These three must agree with the addresses that SetUp gives to the veth pair.
constexpr const char* kManager = "10.77.0.1";  // the manager's end of the veth pair
constexpr const char* kClient = "10.77.0.2";   // the other namespace's addresses
constexpr const char* kClient2 = "10.77.0.3";

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection from `from` (empty: any address) to ip:port.
HttpReply ask(const std::string& from, const std::string& ip, uint16_t port,
              const std::string& method, const std::string& target, const std::string& body = "",
              const Headers& headers = {}) {
  // Returned as it stands when bind or connect fails, so a refused connection looks like a reply
  // without the wanted status. start() relies on this while the manager is coming up.
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    // Binding fixes the source address the manager will see. The port stays 0, so the kernel picks
    // a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return r;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + ip + ":" + std::to_string(port) + "\r\n";
  bool upgrade = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    upgrade = upgrade || k == "Upgrade";
  }
  // Closing makes the server end the connection, and that ends the read loop below. An upgrade
  // brings its own Connection header and must not get this one.
  if (!upgrade) req += "Connection: close\r\n";
  // A POST, PATCH or DELETE without a body still sends a length of 0; a plain GET sends none.
  if (!body.empty() || method != "GET")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  // A stream stays open: its first message is enough.
  while (testing::readSome(fd, raw, 10000) &&
         !(upgrade && raw.find("\"hello\"") != std::string::npos)) {
  }
  ::close(fd);
  size_t at = testing::parseHead(raw, r);
  // With no complete head in what was read, the body stays empty.
  if (at != std::string::npos) r.body = raw.substr(at);
  return r;
}

// Falls back to the raw body, so a failed comparison shows what the server really sent.
std::string message(const HttpReply& r) {
  auto j = decodeJSON(r.body);
  return j && j->contains("error") ? (*j)["error"]["message"].get<std::string>() : r.body;
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Runs three children: one holding the second namespace, the emulated fleet and the manager. Tests
// speak to the manager through local(), over loopback, or remote(), across the veth pair, and so
// compare the two kinds of caller against the same data directory.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-access-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    // The second namespace: a process that only holds it, with one end of the pair.
    peer_ =
        std::make_unique<Child>("/usr/bin/unshare", std::vector<std::string>{"-n", "sleep", "300"},
                                (dir_ / "peer.log").string());
    const std::string pid = std::to_string(peer_->pid());
    std::string in = "nsenter -t " + pid + " -n ";
    bool ready = false;
    // Gives unshare up to 100 tries, 20 ms apart, about 2 s. Until it has switched, the process
    // still shows this namespace, and vb would be moved to where it already is.
    for (int i = 0; i < 100 && !ready; ++i) {
      // The namespace exists once unshare has run sleep.
      ready = fs::read_symlink("/proc/" + pid + "/ns/net") != fs::read_symlink("/proc/self/ns/net");
      if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    // va stays here and vb moves to the peer's namespace. "brd +" derives the broadcast address
    // from the prefix, ending in .255 for this /24.
    ASSERT_EQ(sh("ip link add va type veth peer name vb && ip link set vb netns " + pid +
                 " && ip addr add 10.77.0.1/24 brd + dev va && ip link set va up"),
              0);
    // The nsenter prefix is repeated because && belongs to the outer shell: without it the later
    // commands would run in this namespace. Two addresses on vb let one machine appear as two
    // clients.
    ASSERT_EQ(sh(in + "ip link set lo up && " + in + "ip addr add 10.77.0.2/24 dev vb && " + in +
                 "ip addr add 10.77.0.3/24 dev vb && " + in + "ip link set vb up"),
              0);
    // An open descriptor is what setns takes later. O_CLOEXEC keeps it out of the fleet and the
    // manager, which are started after it.
    netns_ = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns_, 0);
    sim_ = std::make_unique<Child>(LUMISIM_BIN, std::vector<std::string>{"-n", "2"},
                                   (dir_ / "sim.log").string());
    start();
  }
  // Also runs when SetUp stopped half way, so children may be unset and netns_ may still be -1.
  // The pair may already have gone with the peer's namespace, which is why the result of deleting
  // it is ignored.
  void TearDown() override {
    mgr_.reset();
    sim_.reset();
    peer_.reset();
    if (netns_ >= 0) ::close(netns_);
    (void)sh("ip link del va 2>/dev/null");
    fs::remove_all(dir_);
  }

  std::string data() const { return (dir_ / "data").string(); }
  // Called again after a stop, it starts a new manager on the same data directory, so saved
  // settings and names carry over.
  void start() {
    mgr_ = std::make_unique<Child>(
        CORVANE_BIN,
        std::vector<std::string>{"serve", "-data", data(), "-addr", ":8420", "-loopback"},
        (dir_ / "serve.log").string());
    // Waits for a first good answer, up to 200 tries 25 ms apart. It returns even without one, and
    // the test's own first request then shows the failure.
    for (int i = 0; i < 200 && local("GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
  }

  // f's result, on a thread of its own that has moved into the other namespace.
  template <typename F>
  auto inPeer(F f) -> decltype(f()) {
    // setns moves just the calling thread, so the work gets a thread of its own and the test's
    // thread stays where it was. The async policy matters: a deferred call would run on the
    // caller. get() waits, which keeps the captured references valid, and passes on an exception.
    return std::async(std::launch::async,
                      [&] {
                        if (::setns(netns_, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
                        return f();
                      })
        .get();
  }
  // A request from the other namespace.
  HttpReply remote(const std::string& method, const std::string& target,
                   const std::string& body = "", const Headers& headers = {},
                   const std::string& from = kClient, uint16_t port = kPort) {
    // ask must run inside the thread, because a socket belongs to the namespace it was created in.
    return inPeer([&] { return ask(from, kManager, port, method, target, body, headers); });
  }
  HttpReply local(const std::string& method, const std::string& target,
                  const std::string& body = "", const Headers& headers = {}) {
    return ask("", "127.0.0.1", kPort, method, target, body, headers);
  }

  // Polls for about 10 s, since devices appear some time after the manager starts; an empty string
  // means none came online.
  std::string firstMAC() {
    for (int i = 0; i < 100; ++i) {
      auto list = decodeJSON(local("GET", "/api/devices").body);
      if (list && list->is_array())
        for (const auto& d : *list)
          if (d["state"] == "online") return d["mac"];
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  // Gives "" both for a device without a name and for one that could not be read.
  std::string nameOf(const std::string& mac) {
    auto d = decodeJSON(local("GET", "/api/devices/" + mac).body);
    return d ? d->value("name", "") : "";
  }
  // Returns the first match in the list. The tests take that for the latest event: after a second
  // rename they expect the second actor.
  Json eventOf(const std::string& kind) {
    auto list = decodeJSON(local("GET", "/api/events?n=200").body).value_or(Json::array());
    for (const auto& e : list)
      if (e["kind"] == kind) return e;
    return Json();
  }

  fs::path dir_;
  int netns_ = -1;
  std::unique_ptr<Child> peer_, sim_, mgr_;
};

TEST_F(Access, AnotherMachineReadsSignsInAndUsesTokens) {
  const std::string mac = firstMAC();
  ASSERT_FALSE(mac.empty()) << mgr_->output();
  const std::string dev = "/api/devices/" + mac;

  // Reading works from the other namespace, the stream too.
  EXPECT_EQ(remote("GET", "/api/devices").status, 200);
  auto upgrade = remote("GET", "/api/stream", "",
                        {{"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                         {"Sec-WebSocket-Version", "13"}});
  // 101 is the switch to WebSocket. The body then holds raw frames, and since a server does not
  // mask its frames, the JSON can be searched for as text.
  EXPECT_EQ(upgrade.status, 101);
  EXPECT_NE(upgrade.body.find(R"("t":"hello")"), std::string::npos);

  // Changing the rig does not, and changes nothing.
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  // The backup is refused along with the changes although it is a GET, so the method alone does
  // not decide.
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", dev, R"({"name":"stranger"})"},
           {"POST", "/api/ota", R"({"fw_base":"x","version":"1","macs":[]})"},
           {"POST", "/api/project/new", R"({"name":"taken over"})"},
           {"DELETE", dev + "?force=1", ""},
           {"GET", dev + "/backup", ""},
           {"POST", dev + "/proxy", ""}}) {
    auto r = remote(method, target, body, {json});
    EXPECT_EQ(r.status, 401) << method << " " << target << ": " << r.body;
    EXPECT_EQ(message(r), "sign in as the operator to change the rig");
  }
  // nameOf would also give "" for a device that had gone, so the next line checks that the DELETE
  // left it in place.
  EXPECT_EQ(nameOf(mac), "");
  EXPECT_EQ(local("GET", dev).status, 200);

  // No password yet.
  EXPECT_EQ(remote("POST", "/api/session", R"({"password":"x"})").status, 409);
  // passwd writes to the data directory while the manager runs. There is no restart before the
  // sign-in below, so the manager has to notice the new password by itself.
  auto set = testing::runProgram("/bin/sh", {"-c", std::string("echo 'gaffer tape' | ") +
                                                       CORVANE_BIN + " passwd -data " + data()});
  ASSERT_EQ(set.status, 0) << set.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data" / "operator.json").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::stringstream file;
  file << std::ifstream(dir_ / "data" / "operator.json").rdbuf();
  EXPECT_EQ(file.str().find("gaffer"), std::string::npos);

  // Five wrong passwords are answered with 401, and the sixth try gets 429 with a time to wait.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(remote("POST", "/api/session", R"({"password":"duct tape"})").status, 401) << i;
  auto limited = remote("POST", "/api/session", R"({"password":"duct tape"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.headers["retry-after"].empty());

  // The right password from the other address of that machine.
  auto in = remote("POST", "/api/session", R"({"password":"gaffer tape"})", {}, kClient2);
  // kClient has just been limited, yet kClient2 gets in, so the limit goes by source address and
  // does not lock out the operator elsewhere.
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = in.headers["set-cookie"];
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Cuts "name=value; HttpOnly; ..." at the first semicolon, because a Cookie header sends the
  // pair back without its attributes.
  const std::string session = cookie.substr(0, cookie.find(';'));
  auto renamed = remote("PATCH", dev, R"({"name":"Truss left"})", {{"Cookie", session}}, kClient2);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(nameOf(mac), "Truss left");
  EXPECT_EQ(eventOf("device.renamed")["actor"], std::string("operator from ") + kClient2);

  // A device's page through its proxy: for the operator only.
  auto opened = local("POST", dev + "/proxy");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string url = decodeJSON(opened.body).value()["url"];
  // The port is what follows the last colon. stoi stops at the first character that is not a
  // digit, so a URL ending in ":9001/" gives 9001.
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  EXPECT_EQ(remote("GET", "/", "", {}, kClient, port).status, 401);
  // The same session cookie is accepted on the proxy's port, and the page text shows that the
  // answer came from the emulated device.
  auto page = remote("GET", "/", "", {{"Cookie", session}}, kClient2, port);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("An emulated"), std::string::npos) << page.body;

  // A token made on this machine works from the other one until revoked.
  auto made = local("POST", "/api/tokens", R"({"name":"show-control"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto tok = decodeJSON(made.body).value();
  const std::pair<std::string, std::string> bearer{"Authorization",
                                                   "Bearer " + tok["token"].get<std::string>()};
  // Sent from kClient, the address whose sign-ins were limited, so a token does not depend on that
  // limit.
  EXPECT_EQ(remote("PATCH", dev, R"({"name":"From the desk"})", {bearer}).status, 200);
  EXPECT_EQ(eventOf("device.renamed")["actor"], "token show-control");
  EXPECT_EQ(local("DELETE", "/api/tokens/" + tok["id"].get<std::string>()).status, 200);
  EXPECT_EQ(remote("PATCH", dev, R"({"name":"again"})", {bearer}).status, 401);
  // The name from the accepted change remains, so the request with the revoked token had no
  // effect.
  EXPECT_EQ(nameOf(mac), "From the desk");
}

TEST_F(Access, ThisMachineIsTheOperatorUnlessTrustLocalIsOff) {
  const std::string mac = firstMAC();
  ASSERT_FALSE(mac.empty()) << mgr_->output();
  EXPECT_EQ(local("PATCH", "/api/devices/" + mac, R"({"name":"FOH"})").status, 200);
  EXPECT_EQ(eventOf("device.renamed")["actor"], "local");

  // Stopped before its settings are edited, so the old process cannot write over the change and
  // the next one reads it at start. An exit status of 0 within 10 s is required.
  ASSERT_EQ(mgr_->stop(SIGTERM, 10s), 0);
  auto settings = decodeJSON([&] {
                    std::stringstream s;
                    s << std::ifstream(dir_ / "data" / "settings.json").rdbuf();
                    return s.str();
                  }())
                      .value();
  // Changes one key in the settings as read, leaving the others as the manager saved them.
  settings["trust_local"] = false;
  std::ofstream(dir_ / "data" / "settings.json") << settings.dump(2);
  start();
  // The same loopback request that succeeded above is now refused, while reading stays open
  // without signing in.
  EXPECT_EQ(local("PATCH", "/api/devices/" + mac, R"({"name":"FOH 2"})").status, 401);
  EXPECT_EQ(local("GET", "/api/devices").status, 200);
}

}  // namespace
}  // namespace corvane
