// Rollouts through a real manager, against lumisim devices and stand-ins on loopback
// addresses that do what the emulator does not: answer an upload with bytes that are not
// UTF-8, take an image and go quiet. Inside the private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/standin.hpp"
#include "support/udp.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::request;

// Drives rollouts over HTTP: the fixture starts simulated devices and a manager on an empty folder
// and imports one image, then a test posts a job and follows it by polling /api/ota or reading the
// stream. StandInKardel plays a further device: one thread announces it over UDP while its HTTP
// handler hands uploads to a callback the test supplies. Version and boot time are shared under a
// mutex, the quiet and stop flags are atomics. The manager has to be stopped before a second one
// starts or the database is read directly.
constexpr uint16_t kPort = 8420;

// Builds a body with one file part. The boundary XyZ is fixed, so the request's Content-Type
// header has to name the same one, and content holding that boundary line would end the part
// early.
std::string multipart(const std::string& filename, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

// Calls ok at once and then about every 100 ms. The limit is looked at between calls only, so a
// slow ok can overrun it. Callers let the lambda write into an outer variable, which after a
// timeout still holds the last value seen.
bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A Kardel at 127.0.0.50 that tells the manager about itself every 300 ms while it is up
// (no probe needed) and answers its HTTP API; what it does with an image is the test's.
class StandInKardel {
 public:
  static constexpr const char* kMAC = "E8:31:CD:00:00:50";
  static constexpr const char* kIP = "127.0.0.50";

  // The handler uses onUpload_, which is declared before http_ and therefore built before the
  // server that calls it.
  explicit StandInKardel(std::function<testing::StandInReply()> onUpload)
      : onUpload_(std::move(onUpload)),
        http_(kIP, 80,
              [this](const std::string& method, const std::string& path, const std::string&) {
                if (path == "/api/status") return testing::StandInReply{200, "{}"};
                if (path == "/api/config") return testing::StandInReply{200, "{}"};
                if (method == "POST" && path == "/api/ota/upload") return onUpload_();
                return testing::StandInReply{404, "{}"};
              }) {
    // Started in the body, once all the members are built, because the loop uses udp_, mu_ and
    // boot_, which are declared after http_.
    chat_ = std::thread([this] {
      while (!stop_) {
        std::string fw;
        uint32_t up = 0;
        {
          // Version and uptime are copied under one lock, so a reply cannot pair the new version
          // with the old uptime. The lock is gone before the send and the sleep, so rebooted()
          // does not wait for them.
          std::lock_guard lock(mu_);
          fw = fw_;
          up = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - boot_)
                            .count());
        }
        // Quiet silences the announcements alone; the HTTP side goes on answering.
        if (!quiet_)
          udp_.sendTo("127.0.0.1", 4211,
                      encodeJSON(Json{{"mac", kMAC},
                                      {"id", "SXK50"},
                                      {"fixture", "Kardel"},
                                      {"ip", kIP},
                                      {"mode", "ETH"},
                                      {"fw", fw},
                                      {"fw_base", "kardel_pxb2"},
                                      {"uptime_sec", up}}));
        // Also bounds the destructor, whose join may have to wait for this sleep to end.
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  // The thread has to be joined before the members it uses are destroyed, and destroying a thread
  // that is still joinable would terminate the program.
  ~StandInKardel() {
    stop_ = true;
    chat_.join();
  }
  [[nodiscard]] bool ok() const { return http_.ok(); }
  void quiet(bool q) { quiet_ = q; }
  // Comes back from a reboot on fw.
  void rebooted(std::string fw) {
    // Version and start time change together, so the next reply carries the new version with an
    // uptime near 0. The quiet flag is left as it is; the caller lifts it.
    std::lock_guard lock(mu_);
    fw_ = std::move(fw);
    boot_ = std::chrono::steady_clock::now();
  }

 private:
  std::function<testing::StandInReply()> onUpload_;
  testing::StandIn http_;
  // Bound to the device's own address, so a reply's source matches the ip it names.
  testing::UdpPeer udp_{kIP, 4212, nullptr};
  std::mutex mu_;
  std::string fw_ = "2.23.15";
  // Set 600 s back, so replies begin at an uptime of 600 and a reboot shows as a drop.
  std::chrono::steady_clock::time_point boot_ = std::chrono::steady_clock::now() - 600s;
  std::atomic<bool> quiet_{false}, stop_{false};
  std::thread chat_;
};

class Rollouts : public ::testing::Test {
 protected:
  // The folder name carries the process id, which keeps parallel runs apart; tests within one
  // process share it, hence the removal first. The image's file name carries the base and version
  // that the tests later ask for.
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-rollouts-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    sim_ = std::make_unique<Child>(LUMISIM_BIN,
                                   std::vector<std::string>{"-n", "3", "-mix", "kardel=3"},
                                   (dir_ / "sim.log").string());
    startManager();
    ASSERT_EQ(request(kPort, "POST", "/api/firmware/import",
                      multipart("kardel_pxb2_fw_v2.24.0.bin", std::string(200000, 'k')),
                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}})
                  .status,
              200);
  }
  // Both children go before the folder that holds their logs and the manager's data.
  void TearDown() override {
    mgr_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }
  // Also used to restart on the same folder and port, so an earlier manager has to be gone by
  // then.
  void startManager() {
    mgr_ = std::make_unique<Child>(
        CORVANE_BIN,
        std::vector<std::string>{"serve", "-loopback", "-data", (dir_ / "data").string(), "-addr",
                                 "127.0.0.1:" + std::to_string(kPort)},
        (dir_ / "serve.log").string());
    ASSERT_TRUE(waitUntil([] { return request(kPort, "GET", "/api/system").status == 200; }, 10s));
  }
  // The status is ignored and an undecodable body becomes null, over which a loop simply runs zero
  // times.
  Json get(const std::string& path) {
    return decodeJSON(request(kPort, "GET", path).body).value_or(Json());
  }
  testing::HttpReply start(const Json& body) {
    return request(kPort, "POST", "/api/ota", body.dump());
  }
  // Waits for at least n devices; after 20 s it returns whatever the last poll saw, so the caller
  // checks the size.
  std::vector<std::string> online(size_t n) {
    std::vector<std::string> macs;
    waitUntil(
        [&] {
          macs.clear();
          for (const auto& d : get("/api/devices?state=online")) macs.push_back(d["mac"]);
          return macs.size() >= n;
        },
        20s);
    return macs;
  }
  // Returns the last view even when the limit passed, so the caller has to check the state again.
  Json finished(std::chrono::seconds limit) {
    Json v;
    waitUntil(
        [&] {
          v = get("/api/ota");
          return v.is_object() && v["state"] == "finished";
        },
        limit);
    return v;
  }
  // A MAC without a target gives null, whose "phase" equals no string, so a polling caller just
  // tries again.
  static Json targetOf(const Json& view, const std::string& mac) {
    for (const auto& t : view["targets"])
      if (t["mac"] == mac) return t;
    return Json();
  }

  fs::path dir_;
  std::unique_ptr<Child> sim_, mgr_;
};

// A device answering 500 with bytes that are not UTF-8 fails its own target; the three
// emulated devices beside it end "done", and the stream carries the rollout to its end.
TEST_F(Rollouts, ADeviceAnsweringGarbageFailsAloneAndTheStreamGoesOn) {
  // The bytes FF and FE cannot occur in UTF-8.
  StandInKardel bad([] { return testing::StandInReply{500, "<h1>Fehler \xFF\xFE</h1>"}; });
  ASSERT_TRUE(bad.ok());
  auto macs = online(4);
  ASSERT_EQ(macs.size(), 4u);
  // Opened before the job starts, so its first messages are not missed.
  testing::WsClient ws(kPort, "/api/stream");
  ASSERT_EQ(ws.status(), 101);
  auto r = start({{"fw_base", "kardel_pxb2"},
                  {"version", "2.24.0"},
                  {"macs", macs},
                  {"concurrency", 2},
                  {"canary", false}});
  ASSERT_EQ(r.status, 202) << r.body;
  // The stream is read throughout, up to the message that ends the job.
  int targets = 0;
  Json last = Json::object();
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (last.value("state", "") != "finished" && std::chrono::steady_clock::now() < until) {
    // A read that brings nothing goes round again, which lets the deadline end the loop on a
    // silent stream.
    auto m = ws.next(500);
    if (!m) continue;
    // Undecodable text becomes null, and value() throws on null, so one message broken by the
    // device's bytes fails the test here.
    auto j = decodeJSON(*m).value_or(Json());
    const std::string t = j.value("t", "");
    if (t == "ota.target") ++targets;
    if (t == "ota") last = j["ota"];
  }
  auto v = get("/api/ota");
  ASSERT_EQ(v["state"], "finished") << v.dump();
  for (const auto& mac : macs) {
    auto t = targetOf(v, mac);
    if (mac == StandInKardel::kMAC) {
      EXPECT_EQ(t["phase"], "failed");
      EXPECT_EQ(t["attempts"], 3);
      EXPECT_NE(t["error"].get<std::string>().find("upload rejected: 500"), std::string::npos);
      // Each invalid byte is expected as one U+FFFD, encoded EF BF BD: two bytes in, two
      // replacements out.
      EXPECT_NE(t["error"].get<std::string>().find("\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
    } else {
      EXPECT_EQ(t["phase"], "done") << t.dump();
    }
  }
  // With four targets, nine messages or more means over two per target on average, so progress was
  // streamed and not just the results.
  EXPECT_GT(targets, 8);
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last["done"], 3);
  EXPECT_EQ(last["failed"], 1);
}

// A manager stopped (SIGTERM) while a device it flashed reboots: once started again it
// calls the target done when the device reports the version.
TEST_F(Rollouts, AStopDuringVerifyingIsExaminedAtTheNextStart) {
  // The callback needs the object it is being passed to, so it goes through a pointer that is set
  // before the job can cause an upload.
  StandInKardel* self = nullptr;
  StandInKardel dev([&] {
    self->quiet(true);  // rebooting, for longer than the manager stays
    return testing::StandInReply{200, R"({"ok": true})"};
  });
  self = &dev;
  ASSERT_TRUE(dev.ok());
  const std::string mac = StandInKardel::kMAC;
  ASSERT_TRUE(
      waitUntil([&] { return get("/api/devices/" + mac).value("state", "") == "online"; }, 10s));
  auto r = start({{"fw_base", "kardel_pxb2"}, {"version", "2.24.0"}, {"macs", {mac}}});
  ASSERT_EQ(r.status, 202) << r.body;
  // The silent device cannot confirm its version, which holds the target in this phase while the
  // manager is stopped.
  ASSERT_TRUE(
      waitUntil([&] { return targetOf(get("/api/ota"), mac)["phase"] == "verifying"; }, 30s));
  EXPECT_EQ(mgr_->stop(SIGTERM, 20s), 0);
  mgr_.reset();
  // The version changes before the silence ends, so the first reply the new manager hears already
  // says 2.24.0.
  dev.rebooted("2.24.0");
  dev.quiet(false);
  startManager();
  Json t;
  EXPECT_TRUE(waitUntil(
      [&] {
        t = targetOf(get("/api/ota"), mac);
        return t["phase"] == "done";
      },
      60s))
      << t.dump();
}

// Refused starts, and a record per job even for two started within one second.
TEST_F(Rollouts, RefusedStartsAndOneRecordPerJob) {
  const Json base = {
      {"fw_base", "kardel_pxb2"}, {"version", "2.24.0"}, {"macs", {"E8:31:CD:00:00:99"}}};
  Json zero = base;
  // Zero is the value just below the lowest one allowed.
  zero["halt_after"] = 0;
  auto r = start(zero);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("halt_after must be 1 or more"), std::string::npos) << r.body;

  // Equal ids would collapse in the set, so a size of 2 proves them different.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto s = start(base);
    ASSERT_EQ(s.status, 202) << s.body;
    ids.insert(decodeJSON(s.body).value()["id"].get<std::string>());
    // Cancelling ends the job early, so the second start follows closely and is not met by a
    // running job.
    request(kPort, "POST", "/api/ota/cancel", "{}");
    ASSERT_EQ(finished(10s)["state"], "finished");
  }
  EXPECT_EQ(ids.size(), 2u);
  // Stopped first, so the count is read from a database the manager has finished with.
  EXPECT_EQ(mgr_->stop(SIGTERM, 20s), 0);
  mgr_.reset();
  const std::string db = (dir_ / "data/corvane.db").string();
  FILE* p = ::popen(("sqlite3 " + db + " 'SELECT count(*) FROM ota_jobs'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[32] = {};
  // popen succeeds even when the shell cannot find sqlite3; the missing output line is what shows
  // it.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  // Two rather than three: the refused start left no record.
  EXPECT_EQ(std::atoi(line), 2);
}

}  // namespace
}  // namespace corvane
