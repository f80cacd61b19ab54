// corvane serve against a lumisim fleet, inside the private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
using testing::request;
using testing::WsClient;

constexpr uint16_t kPort = 8420;

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-serve-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim_ = std::make_unique<Child>(LUMISIM_BIN, std::vector<std::string>{}, (dir_ / "sim.log").string());
    startManager();
  }
  void TearDown() override {
    mgr_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  void startManager() {
    mgr_ = std::make_unique<Child>(CORVANE_BIN,
                                   std::vector<std::string>{"serve", "-loopback", "-data", data(), "-addr",
                                                            "127.0.0.1:" + std::to_string(kPort)},
                                   (dir_ / "serve.log").string());
    for (int i = 0; i < 200 && request(kPort, "GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
    // The API answers before Start has returned (mDNS and traffic listening come after the
    // HTTP server), so the banner may still be on its way.
    for (int i = 0; i < 200 && mgr_->output().find("Ctrl-C to stop.") == std::string::npos; ++i)
      std::this_thread::sleep_for(25ms);
  }

  std::string data() const { return (dir_ / "data").string(); }

  Json get(const std::string& path) { return decodeJSON(request(kPort, "GET", path).body).value(); }

  // Waits until the whole emulated fleet (six devices) is online.
  Json waitForFleet() {
    Json list;
    for (int i = 0; i < 100; ++i) {
      list = get("/api/devices?state=online");
      if (list.size() == 6) break;
      std::this_thread::sleep_for(100ms);
    }
    return list;
  }

  fs::path dir_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> mgr_;
};

TEST_F(Serve, StartsFindsTheFleetAndRefusesASecondInstance) {
  EXPECT_NE(mgr_->output().find("Corvane is running.  data: " + data() + "\n\n  http://localhost:8420\n"),
            std::string::npos)
      << mgr_->output();
  std::stringstream settings;
  settings << std::ifstream(dir_ / "data" / "settings.json").rdbuf();
  EXPECT_EQ(decodeJSON(settings.str()).value(),
            Json({{"addr", ":8420"}, {"enabled", true}, {"log_level", "info"}, {"listen_traffic", true}}));

  Json list = waitForFleet();
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"SXB01", "SXB02", "SXH01", "SXH02", "SXK01", "SXK02"}));

  Json sys = get("/api/system");
  for (const char* key : {"version", "uptime_sec", "os", "urls", "ifaces", "devices", "online", "wave_sec",
                          "listening", "listen_wanted", "paused", "port"})
    EXPECT_TRUE(sys.contains(key)) << key;
  EXPECT_EQ(sys["os"], "linux");
  EXPECT_EQ(sys["online"], 6);

  auto second = testing::runProgram(CORVANE_BIN, {"serve", "-data", data(), "-addr", "127.0.0.1:8420"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Corvane is already running at http://localhost:8420\n");

  // A port held by a program that is not Corvane.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9300);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto taken =
      testing::runProgram(CORVANE_BIN, {"serve", "-data", (dir_ / "other").string(), "-addr", "127.0.0.1:9300"});
  ::close(fd);
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("error: listen on 127.0.0.1:9300: "), std::string::npos) << taken.err;
}

TEST_F(Serve, PauseScanAndForgetFollowTheRules) {
  waitForFleet();
  auto paused = request(kPort, "POST", "/api/system/pause", R"({"paused": true})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(decodeJSON(paused.body).value()["paused"], true);
  std::stringstream settings;
  settings << std::ifstream(dir_ / "data" / "settings.json").rdbuf();
  EXPECT_NE(settings.str().find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(request(kPort, "POST", "/api/discovery/scan").status, 409);
  auto resumed = request(kPort, "POST", "/api/system/pause", R"({"paused": false})");
  EXPECT_EQ(decodeJSON(resumed.body).value()["paused"], false);

  auto big = request(kPort, "POST", "/api/discovery/scan", R"({"cidr": "10.0.0.0/19"})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(decodeJSON(big.body).value()["error"]["message"], "that subnet is too large to sweep; /20 is the limit");
  EXPECT_EQ(request(kPort, "POST", "/api/discovery/scan", R"({"cidr": "127.0.0.0/24"})").status, 202);
  auto again = request(kPort, "POST", "/api/discovery/scan");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(decodeJSON(again.body).value()["error"]["message"], "a scan is already running");

  auto refused = request(kPort, "DELETE", "/api/devices/E8:31:CD:F0:00:00");
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(decodeJSON(refused.body).value()["error"]["message"].get<std::string>().starts_with(
      "SXK01 is online and will be rediscovered"));
  EXPECT_EQ(get("/api/devices").size(), 6u);
  auto forced = request(kPort, "DELETE", "/api/devices/E8:31:CD:F0:00:00?force=1");
  EXPECT_EQ(forced.status, 200) << forced.body;
  // The fleet answers the running scan, so newer events may follow the forgetting.
  bool forgotten = false;
  for (const auto& e : get("/api/events?n=20")) {
    if (e["kind"] != "device.forgotten") continue;
    forgotten = true;
    EXPECT_EQ(e["level"], "warn");
    EXPECT_FALSE(e.contains("mac"));
    EXPECT_EQ(e["msg"], "SXK01 (E8:31:CD:F0:00:00) removed from the inventory");
  }
  EXPECT_TRUE(forgotten);
}

TEST_F(Serve, StreamSendsHelloThenDeltasAndResumes) {
  waitForFleet();
  uint64_t seq = 0;
  {
    WsClient ws(kPort, "/api/stream");
    ASSERT_EQ(ws.status(), 101);
    auto hello = decodeJSON(ws.next().value()).value();
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["snapshot"]["devices"].size(), 6u);
    EXPECT_TRUE(hello["snapshot"]["server"].contains("version"));
    auto patched = request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:01", R"({"name": "Stage left"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    for (;;) {
      auto m = ws.next();
      ASSERT_TRUE(m);
      auto j = decodeJSON(*m).value();
      if (j["t"] == "device.upsert" && j["d"]["name"] == "Stage left") {
        seq = j["seq"];
        break;
      }
    }
  }
  // Missed while away: another rename. Resuming gets exactly that, and no hello.
  ASSERT_EQ(request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:02", R"({"name": "Truss"})").status, 200);
  WsClient resumed(kPort, "/api/stream?since=" + std::to_string(seq));
  ASSERT_EQ(resumed.status(), 101);
  bool sawTruss = false;
  while (auto m = resumed.next(1500)) {
    auto j = decodeJSON(*m).value();
    EXPECT_NE(j["t"], "hello");
    EXPECT_GT(j["seq"].get<uint64_t>(), seq);
    sawTruss |= j["d"]["name"] == "Truss";
  }
  EXPECT_TRUE(sawTruss);

  WsClient foreign(kPort, "/api/stream", "http://evil.example");
  EXPECT_EQ(foreign.status(), 403);
}

TEST_F(Serve, DeviceSettingsReachTheEmulatedDeviceInTheModelsTerms) {
  waitForFleet();
  const std::string kardel = "/api/devices/E8:31:CD:F0:00:00";
  Json personalities = get(kardel + "/personalities");
  EXPECT_EQ(personalities["personalities"].size(), 9u);

  // A strip of 120 channels at 400 would end past 512: refused, nothing written.
  auto late = request(kPort, "POST", kardel + "/patch", R"({"edits": [{"key": "kardel.strip", "channel": 400}]})");
  EXPECT_EQ(late.status, 400);
  EXPECT_TRUE(decodeJSON(late.body).value()["error"]["message"].get<std::string>().starts_with(
      "channel 400 is too late for kardel.strip"))
      << late.body;
  auto unknown = request(kPort, "POST", kardel + "/patch", R"({"edits": [{"key": "pyrix.bridge", "channel": 1}]})");
  EXPECT_EQ(decodeJSON(unknown.body).value()["error"]["message"], "unknown block \"pyrix.bridge\"");

  auto written = request(kPort, "POST", kardel + "/patch", R"({"universe": 5, "input": 2})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(decodeJSON(written.body).value()["ok"], true);
  Json cfg = get(kardel + "/config");
  EXPECT_EQ(cfg["dmx"]["universe"], 5);
  EXPECT_EQ(cfg["dmx"]["input"], 2);

  Json undo = get(kardel + "/undo");
  bool listed = false;
  for (const auto& line : undo["summary"]) listed |= line.get<std::string>().starts_with("dmx.universe: 5 → ");
  EXPECT_TRUE(listed) << undo.dump();
  ASSERT_EQ(request(kPort, "POST", kardel + "/undo").status, 200);
  EXPECT_NE(get(kardel + "/config")["dmx"]["universe"], 5);
}

TEST_F(Serve, ErrorAnswersAndAssets) {
  auto missing = request(kPort, "GET", "/api/devices/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(missing.body, "{\"error\":{\"message\":\"no such device\"}}\n");
  auto big = request(kPort, "POST", "/api/system/pause", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(decodeJSON(big.body).value()["error"]["message"].get<std::string>().starts_with("malformed body: "));
  EXPECT_EQ(request(kPort, "GET", "/api/no/such").status, 404);
  auto wrong = request(kPort, "PUT", "/api/devices");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "GET, HEAD");
  EXPECT_EQ(request(kPort, "GET", "/api/system", "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(request(kPort, "GET", "/api/system", "", {{"Origin", "http://127.0.0.1:8420"}}).status, 200);

  auto page = request(kPort, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  std::string tag = page.headers["etag"];
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(request(kPort, "GET", "/", "", {{"If-None-Match", tag}}).status, 304);
  auto deep = request(kPort, "GET", "/no/such/file");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.headers["etag"], tag);
  EXPECT_EQ(deep.body, page.body);
}

TEST_F(Serve, StopsPromptlyWithAStreamOpenAndLeavesASoundDatabase) {
  waitForFleet();
  WsClient ws(kPort, "/api/stream");
  ASSERT_EQ(ws.status(), 101);
  ASSERT_TRUE(ws.next());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mgr_->stop(SIGINT, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_NE(mgr_->output().find("\nstopping\n"), std::string::npos);
  auto check = testing::runProgram("/usr/bin/sqlite3", {(dir_ / "data" / "corvane.db").string(), "PRAGMA integrity_check;"});
  EXPECT_EQ(check.out, "ok\n");
}

}  // namespace
}  // namespace corvane
