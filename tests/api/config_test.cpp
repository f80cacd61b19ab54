// The device configuration routes against stand-in devices over real loopback sockets:
// reading and writing with secrets masked, undo both ways, backup and restore, devices
// that fail in every way a device can, the fleet's slots and the breaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "api/config_rules.hpp"
#include "api/server.hpp"
#include "common/json.hpp"
#include "devclient/documents.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"
#include "support/netns.hpp"
#include "support/standin.hpp"

namespace corvane::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandIn;
using testing::StandInReply;

constexpr uint16_t kPort = 18080;

// A device that keeps its document: GET answers it, POST stores what was sent.
class DocDevice {
 public:
  explicit DocDevice(std::string ip, Json doc, bool accept = true)
      : doc_(std::move(doc)),
        accept_(accept),
        server_(ip, kPort, [this](auto& m, auto& p, auto& b) { return answer(m, p, b); }) {}
  // Returns a copy made under the lock, because a request may replace the document while the test
  // looks at it.
  Json doc() {
    std::lock_guard lock(mu_);
    return doc_;
  }
  int requests() const { return server_.requests(); }

 private:
  StandInReply answer(const std::string& method, const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    if (path == "/api/config" && method == "GET") return {200, doc_.dump()};
    if (path == "/api/config" && method == "POST") {
      // A refusal still comes with status 200; only the body tells it from success.
      if (!accept_) return {200, R"({"ok": false})"};
      auto sent = decodeJSON(body).value();
      // The device keeps its identity keys; everything else is what was sent.
      for (const char* k : {"board", "project", "ID_fixture"})
        if (!sent.contains(k) && doc_.contains(k)) sent[k] = doc_[k];
      // Replaces the whole document and does not merge, so a key the server leaves out is gone
      // from the device. The undo and password checks rely on this.
      doc_ = sent;
      return {200, R"({"ok": true, "restart_needed": false, "restart_reason": ""})"};
    }
    // A fixed map, whatever universe the document names.
    if (path == "/dmxmap") return {200, R"({"map": {"0": [[1, 180]]}})"};
    return {404, "{}"};
  }
  std::mutex mu_;
  Json doc_;
  bool accept_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  StandIn server_;
};

// Carries secrets at two depths, network.password and network.ap.pwd, and the three identity keys
// that DocDevice restores when a write omits them.
Json kardelDoc() {
  return Json::parse(
      R"({"board": "pxb2", "project": "Kardel", "ID_fixture": "SXK01", "fixture_type": "Kardel",
    "network": {"dhcp": true, "ssid": "rig", "password": "lampfield", "ap": {"pwd": "secret"}},
    "dmx": {"universe": 0, "input": 1}, "fixture": {"personality": 2, "rgbw": 1, "white": 121}})");
}

class ConfigRoutes : public ::testing::Test {
 protected:
  // Builds from the bottom up, as each object refers to the one before: database, registry,
  // server. The pool is left to usePool, because its time-out differs from test to test.
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    // The process id keeps test processes that run at the same time off each other's database.
    path_ = fs::temp_directory_path() / ("corvane-config-" + std::to_string(::getpid()) + ".db");
    db_ = std::move(store::DB::Open(path_.string()).value());
    reg_ = std::move(device::NewRegistry(*db_, clock_).value());
    srv_ = std::make_unique<Server>(*reg_, *db_, std::vector<discovery::Interface>{}, ":8420",
                                    Logger(), clock_);
    // The work guard keeps run() from returning while no request is pending; without it the thread
    // would end before the first call.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The server stops and the pool goes while the loop still exists, then the
  // thread is joined, and only then are the server, the registry and the database freed, so that
  // no coroutine runs on a freed object. The checks on srv_ and thread_ cover a SetUp that left
  // early.
  void TearDown() override {
    if (srv_) srv_->Stop();
    pool_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    reg_.reset();
    db_.reset();
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(path_.string() + ext);
  }

  // The time-out runs in real time, so tests with hanging devices pass a short one.
  void usePool(std::chrono::milliseconds exchange = 2s) {
    pool_ = std::make_unique<devclient::Pool>(
        io_.get_executor(), clock_,
        devclient::PoolOptions{.exchangeTimeout = exchange, .port = kPort});
    srv_->SetPool(pool_.get(), io_.get_executor());
  }

  // A device of the fleet answers discovery: twice, as it does at every wave, so its record
  // is stored (one that answered once is held in memory only).
  void device(const std::string& mac, const std::string& ip, const std::string& fixture = "Kardel",
              const std::string& id = "SXK01", int replies = 2) {
    discovery::Reply r;
    r.MAC = mac;
    r.IP = ip;
    r.From = parseIPv4(ip).value();
    r.ID = id;
    r.Fixture = fixture;
    for (int i = 0; i < replies; ++i) reg_->Observe(r);
  }

  // The request runs on the loop's thread while the test goes on, so several can overlap. Waiting
  // for the future on the loop's own thread would block it for good.
  std::future<HttpResponse> start(const std::string& method, const std::string& target,
                                  std::string body = "", Context ctx = Context()) {
    HttpRequest r;
    r.method = method;
    (void)setTarget(r, target);
    r.body = std::move(body);
    r.ctx = ctx;
    return asio::co_spawn(io_, srv_->HandleAsync(std::move(r)), asio::use_future);
  }
  HttpResponse call(const std::string& method, const std::string& target, std::string body = "") {
    return start(method, target, std::move(body)).get();
  }
  static Json json(const HttpResponse& r) { return decodeJSON(r.content()).value(); }
  // Gives the error's text from a JSON error answer, and otherwise the raw body, so that a failed
  // comparison shows what came back.
  static std::string message(const HttpResponse& r) {
    auto j = decodeJSON(r.body);
    return j && j->contains("error") ? (*j)["error"]["message"].get<std::string>() : r.body;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto events = db_->Events(50).value();
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }

  fs::path path_;
  // Time stands still until a test advances it, so back-off and cache ages do not depend on how
  // fast the test runs.
  ManualClock clock_{Time{} + 1000h};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<devclient::Pool> pool_;
  // Declared after the server and the pool, so by default it would be destroyed before them;
  // TearDown resets both by hand for that reason.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

constexpr const char* kMac = "AA:BB:CC:00:00:01";
constexpr const char* kDev = "/api/devices/AA:BB:CC:00:00:01";

TEST_F(ConfigRoutes, ReadWriteUndoBackupAndRestore) {
  usePool();
  DocDevice dev("127.0.0.21", kardelDoc());
  device(kMac, "127.0.0.21");
  // The name holds quotes and a line break, which would end the quoted file name and start a new
  // header if the backup route copied it as it is.
  ASSERT_TRUE(reg_->SetName(kMac, "Left \"wing\"\r\nX-Evil: 1"));

  // Read: every secret masked, nested ones too.
  Json read = json(call("GET", std::string(kDev) + "/config"));
  EXPECT_EQ(read["network"]["password"], "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(read["network"]["ap"]["pwd"], "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(read["network"]["ssid"], "rig");

  auto empty = call("PUT", std::string(kDev) + "/config", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(message(empty), "empty patch");

  // Write: merged, identity left out, the device keeps its real password.
  auto put = call("PUT", std::string(kDev) + "/config", R"({"dmx": {"universe": 3}})");
  ASSERT_EQ(put.status, 200) << put.body;
  Json answer = json(put);
  EXPECT_EQ(answer["ok"], true);
  // The answer shows the mask, yet the device must have been sent the real password: DocDevice
  // stores just what it receives, and it still holds lampfield below.
  EXPECT_EQ(answer["sent"]["network"]["password"], "\u2022\u2022\u2022\u2022");
  EXPECT_FALSE(answer["sent"].contains("board"));
  EXPECT_EQ(answer["dmxmap"], Json::parse(R"({"0": [[1, 180]]})"));
  // input was not in the patch and keeps its 1, so the merge goes inside a section and does not
  // replace it.
  EXPECT_EQ(dev.doc()["dmx"], Json::parse(R"({"universe": 3, "input": 1})"));
  EXPECT_EQ(dev.doc()["network"]["password"], "lampfield");

  // Undo previews the way back, then goes back; a second undo goes forward again.
  auto fixtureKeyAdded = call("PUT", std::string(kDev) + "/config", R"({"fixture": {"extra": 5}})");
  ASSERT_EQ(fixtureKeyAdded.status, 200);
  Json preview = json(call("GET", std::string(kDev) + "/undo"));
  // The summary reads from the present value to the one undo brings back; the key did not exist
  // before, hence unset.
  EXPECT_EQ(preview["summary"], Json::array({"fixture.extra: 5 → unset"}));
  ASSERT_EQ(call("POST", std::string(kDev) + "/undo").status, 200);
  EXPECT_FALSE(dev.doc()["fixture"].contains("extra")) << "undo keeps a key added since";
  ASSERT_EQ(call("POST", std::string(kDev) + "/undo").status, 200);
  // The second undo reverses the first, so extra is back with its 5.
  EXPECT_EQ(dev.doc()["fixture"]["extra"], 5);
  EXPECT_EQ(dev.doc()["network"]["password"], "lampfield");

  // Backup: the raw document, under a name no device name can break.
  auto backup = call("GET", std::string(kDev) + "/backup");
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(decodeJSON(backup.body).value()["network"]["password"], "lampfield");
  auto disposition = backup.header("Content-Disposition").value();
  // Each character that does not suit a file name becomes one underscore: blank and quote give
  // two, the closing quote with CR and LF three, colon and blank two. The hyphen in X-Evil stays.
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"Kardel-Left__wing___X-Evil__1-"))
      << disposition;
  EXPECT_EQ(disposition.find('\n'), std::string::npos);

  // Restore: another model refused; without network the device's network stays.
  Json file = kardelDoc();
  file["fixture_type"] = "Brisel";
  auto wrong = call("POST", std::string(kDev) + "/config/restore", Json{{"config", file}}.dump());
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(message(wrong), "that file is for a Brisel and Left \"wing\"\r\nX-Evil: 1 is a Kardel");
  // With the type blank the model is taken from fixture_name, and kardel matches Kardel whatever
  // the case.
  file["fixture_type"] = "";
  file["fixture_name"] = "kardel";
  file["network"]["ssid"] = "elsewhere";
  file["dmx"]["universe"] = 9;
  auto restored =
      call("POST", std::string(kDev) + "/config/restore", Json{{"config", file}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Two sections, dmx and fixture, are written; network is held back, which is why the ssid stays
  // rig below.
  EXPECT_EQ(json(restored)["wrote"], 2);
  EXPECT_EQ(dev.doc()["dmx"]["universe"], 9);
  EXPECT_EQ(dev.doc()["network"]["ssid"], "rig");

  // Network settings that would cut the device off are refused before anything is written.
  auto badNet =
      call("PUT", std::string(kDev) + "/config", R"({"network": {"subnet": "255.0.255.0"}})");
  EXPECT_EQ(badNet.status, 400);
  EXPECT_EQ(dev.doc()["network"]["ssid"], "rig");
}

// A configuration write that gives the device a new address is the manager's own move: the
// device's replies from there move its record at once, with no conflict raised, where
// another host's claim to its MAC would be held off.
TEST_F(ConfigRoutes, AnAddressWrittenByTheManagerIsExpected) {
  usePool();
  DocDevice dev("127.0.0.21", kardelDoc());
  device(kMac, "127.0.0.21");
  auto put = call("PUT", std::string(kDev) + "/config",
                  R"({"network": {"dhcp": false, "ip": "127.0.0.31", "subnet": "255.0.0.0"}})");
  ASSERT_EQ(put.status, 200) << put.content();
  device(kMac, "127.0.0.31");
  EXPECT_EQ(reg_->Get(kMac)->LastIP.str(), "127.0.0.31");
  for (const auto& k : kinds()) EXPECT_NE(k, "device.address_conflict");
}

TEST_F(ConfigRoutes, DevicesThatFailAreToldApart) {
  usePool(300ms);
  StandIn broken("127.0.0.31", kPort, [](auto&, auto&, auto&) {
    return StandInReply{500, "oops"};
  });
  StandIn hanging("127.0.0.32", kPort,
                  [](auto&, auto&, auto&) { return StandInReply{.hang = true}; });
  // A complete JSON string of 300002 bytes, above the limit of 262144. Cut at the limit it loses
  // its closing quote, so the config route reports invalid JSON while the backup route names the
  // size.
  StandIn huge("127.0.0.33", kPort, [](auto&, auto&, auto&) {
    return StandInReply{200, "\"" + std::string(300000, 'x') + "\""};
  });
  DocDevice refusing("127.0.0.34", kardelDoc(), false);
  device("AA:BB:CC:00:00:31", "127.0.0.31");
  device("AA:BB:CC:00:00:32", "127.0.0.32");
  device("AA:BB:CC:00:00:33", "127.0.0.33");
  device("AA:BB:CC:00:00:34", "127.0.0.34");

  // An answering device is alive, whatever it answers: never backed off.
  for (int i = 0; i < 4; ++i) {
    // Four rounds, one more than the time-outs that open the breaker below, so an error status
    // that counted as a failure would show in the last one.
    auto r = call("GET", "/api/devices/AA:BB:CC:00:00:31/config");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(message(r), "GET /api/config: 500 Internal Server Error");
  }
  // Three time-outs open the breaker; the fourth call never reaches the device.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call("GET", "/api/devices/AA:BB:CC:00:00:32/config").status, 502);
  const int reached = hanging.requests();
  auto backingOff = call("GET", "/api/devices/AA:BB:CC:00:00:32/config");
  // The wait is exactly 30s because the test's clock has not moved since the last time-out.
  EXPECT_EQ(message(backingOff), "device is not responding; backing off (retrying in 30s)");
  EXPECT_EQ(hanging.requests(), reached);
  // A discovery reply closes it at once.
  pool_->Alive("AA:BB:CC:00:00:32");
  // The prefix names the exchange itself, so the device was tried again and not answered for by
  // the breaker.
  EXPECT_TRUE(message(call("GET", "/api/devices/AA:BB:CC:00:00:32/config"))
                  .starts_with("GET /api/config: "));

  // Too much to be a document: a backup is refused, never a cut file.
  auto backup = call("GET", "/api/devices/AA:BB:CC:00:00:33/backup");
  EXPECT_EQ(backup.status, 502);
  EXPECT_EQ(
      message(backup),
      "the configuration is larger than 256 KiB, more than a device sends; refusing a cut copy");
  EXPECT_TRUE(message(call("GET", "/api/devices/AA:BB:CC:00:00:33/config"))
                  .starts_with("/api/config returned invalid JSON"));

  auto refused =
      call("PUT", "/api/devices/AA:BB:CC:00:00:34/config", R"({"dmx": {"universe": 1}})");
  // The device answered with status 200, but its body says ok is false, and that alone makes the
  // write fail.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(message(refused), "device rejected the configuration");
  auto k = kinds();
  ASSERT_GE(k.size(), 1u);
  // The refused write was the last request, and its event is expected at the front of the list,
  // before those of the devices being found.
  EXPECT_EQ(k[0], "config.failed");
}

// Eight hanging devices take all the slots for 1.5 s. A ninth read has to wait for one, while a
// route that asks no device is answered at once.
TEST_F(ConfigRoutes, HangingDevicesHoldSlotsNotTheServerAndLeavingCallersCostNothing) {
  usePool(1500ms);
  std::vector<std::unique_ptr<StandIn>> hangs;
  for (int i = 0; i < 8; ++i) {
    std::string ip = "127.0.0." + std::to_string(40 + i);
    hangs.push_back(std::make_unique<StandIn>(
        ip, kPort, [](auto&, auto&, auto&) { return StandInReply{.hang = true}; }));
    device(fmt::format("AA:BB:CC:00:01:{:02X}", i), ip);
  }
  DocDevice good("127.0.0.50", kardelDoc());
  device("AA:BB:CC:00:00:50", "127.0.0.50");

  std::vector<std::future<HttpResponse>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(start("GET", fmt::format("/api/devices/AA:BB:CC:00:01:{:02X}/config", i)));
  // Gives the eight reads time to take their slots before the ninth is started; otherwise the
  // ninth could get one.
  std::this_thread::sleep_for(200ms);
  auto ninth = start("GET", "/api/devices/AA:BB:CC:00:00:50/config");
  // The server goes on answering while every slot waits on a device.
  EXPECT_EQ(call("GET", "/api/system").status, 200);
  std::this_thread::sleep_for(300ms);
  // About half a second has passed and the hanging reads end only after 1.5 s, so a ninth read
  // that is ready by now did not queue.
  EXPECT_NE(ninth.wait_for(0s), std::future_status::ready)
      << "the ninth read did not wait for a slot";
  auto r = ninth.get();
  EXPECT_EQ(r.status, 200) << r.body;
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 502);

  // A caller that leaves ends its wait and is not held against the device: after three
  // abandoned calls the device is still tried.
  for (int i = 0; i < 3; ++i) {
    Context ctx;
    auto gone = start("GET", "/api/devices/AA:BB:CC:00:00:50/undo", "", ctx);
    // The request got a copy of the context, and cancelling this one reaches it, so copies share
    // their state.
    ctx.cancel();
    (void)gone.get();
  }
  // Two reads of the same hanging device: the second caller leaves and must get its answer then,
  // not when the first read times out. The first is waited for at the end, so that no request is
  // left running at teardown.
  auto seq = start("GET", "/api/devices/AA:BB:CC:00:01:00/config");
  Context leaving;
  auto abandoned = start("GET", "/api/devices/AA:BB:CC:00:01:00/config", "", leaving);
  leaving.cancel();
  EXPECT_EQ(message(abandoned.get()), "context canceled");
  (void)seq.get();
}

TEST_F(ConfigRoutes, SettingsHeldWhileAwayReachTheDeviceWhenItAnswers) {
  usePool();
  DocDevice dev("127.0.0.61", kardelDoc());
  device(kMac, "127.0.0.61");
  // Stands for an earlier read of the device: held settings are merged into this stored document.
  // The second device gets none and is refused for that reason.
  ASSERT_TRUE(db_->SaveLastConfig(kMac, kardelDoc().dump(), ""));
  // Never read, a device has nothing to change.
  device("AA:BB:CC:00:00:62", "127.0.0.62", "Kardel", "SXK02");
  clock_.advance(100s);
  reg_->Sweep(clock_.now());
  auto never = call("POST", "/api/devices/AA:BB:CC:00:00:62/patch", R"({"universe": 4})");
  EXPECT_EQ(never.status, 409);
  EXPECT_EQ(message(never),
            "SXK02 has never been read, so there is no configuration here to change");

  auto held = call("POST", std::string(kDev) + "/patch", R"({"universe": 7, "input": 2})");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(json(held)["held"], true);
  EXPECT_EQ(json(held)["note"], "Kept in Corvane. It goes to SXK01 when it answers again.");
  // Still the old universe, although the device could be reached: nothing is sent while the
  // settings are held.
  EXPECT_EQ(dev.doc()["dmx"]["universe"], 0);

  // The device answers discovery again: the held settings go out, and the hold ends.
  clock_.advance(1s);
  device(kMac, "127.0.0.61");
  // The registry and the server are told separately, and the test does both by hand; this call is
  // what sends the held settings out.
  srv_->DeviceAnswered(kMac);
  // Delivery runs on the loop's thread, so the test polls, for at most 100 times 20 ms, and stops
  // as soon as the value arrives.
  for (int i = 0; i < 100 && dev.doc()["dmx"]["universe"] != 7; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dev.doc()["dmx"], Json::parse(R"({"universe": 7, "input": 2})"));
  EXPECT_EQ(dev.doc()["network"]["password"], "lampfield");
  // The mark is cleared only after the device took the settings, so seeing the new universe does
  // not mean that it is gone yet.
  for (int i = 0; i < 100 && !db_->Meta("held." + std::string(kMac)).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(db_->Meta("held." + std::string(kMac)), "");
  auto k = kinds();
  EXPECT_NE(std::find(k.begin(), k.end(), "device.configured"), k.end());
  EXPECT_EQ(std::count(k.begin(), k.end(), "device.config_held"), 1);
}

// Requests that miss the cache together share one build; a read within 30 s is the cached
// build, refresh=1 reads again. The table's live read stores what it read, except over
// settings held for a device and not yet delivered.
TEST_F(ConfigRoutes, PatchBuildsAreSharedAndTheTableKeepsHeldSettings) {
  const std::string heldMac = "AA:BB:CC:00:00:64";
  // Both devices really hold universe 0, so a 9 found later can come only from the stored
  // settings.
  Json wanted = kardelDoc();
  wanted["dmx"]["universe"] = 9;
  DocDevice dev("127.0.0.63", kardelDoc());
  DocDevice heldDev("127.0.0.64", kardelDoc());
  device(kMac, "127.0.0.63");
  device(heldMac, "127.0.0.64", "Kardel", "SXK02");
  ASSERT_TRUE(db_->SaveWantedConfig(heldMac, wanted.dump()));
  // The wanted document and this mark together make up a hold, as the patch route would leave it;
  // the mark tells the table not to store over it.
  ASSERT_TRUE(db_->SetMeta("held." + heldMac, "1"));
  usePool();

  std::vector<std::future<HttpResponse>> calls;
  // Started without waiting in between, so that the requests overlap.
  for (int i = 0; i < 3; ++i) calls.push_back(start("GET", "/api/patch"));
  std::string first;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_EQ(r.status, 200) << r.body;
    if (first.empty()) first = r.body;
    EXPECT_EQ(r.body, first);
  }
  EXPECT_EQ(json(call("GET", "/api/patch"))["devices"], 2);
  // Two requests are one build. A request that came too late to share it finds the cached one, as
  // the clock stands still and the 30 s do not run out.
  EXPECT_EQ(dev.requests(), 2)
      << "one /dmxmap and one /api/config for three requests and a cached read";
  ASSERT_EQ(call("GET", "/api/patch?refresh=1").status, 200);
  // refresh=1 adds one more build, two further requests.
  EXPECT_EQ(dev.requests(), 4);

  auto table = call("GET", "/api/patchtable");
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(json(table).size(), 2u);
  EXPECT_EQ(decodeJSON(db_->LastConfig(heldMac)->JSON).value()["dmx"]["universe"], 9);
  // The other device has no hold, so its document is stored as read, with the real password and
  // not the mask.
  EXPECT_EQ(decodeJSON(db_->LastConfig(kMac)->JSON).value(), kardelDoc());
}

// A device that has answered only once has no row until something holds it: a read of its
// configuration by the table stores the record with the document, for the next start.
TEST_F(ConfigRoutes, AConfigurationReadKeepsADeviceThatAnsweredOnce) {
  const std::string mac = "AA:BB:CC:00:00:65";
  DocDevice dev("127.0.0.65", kardelDoc());
  device(mac, "127.0.0.65", "Kardel", "SXK05", 1);
  usePool();
  EXPECT_TRUE(db_->LoadDevices().value().empty());

  ASSERT_EQ(call("GET", "/api/patchtable").status, 200);
  auto stored = db_->LoadDevices().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].MAC, mac);
  auto last = db_->LastConfig(mac);
  ASSERT_TRUE(last);
  EXPECT_EQ(decodeJSON(last->JSON).value(), kardelDoc());
}

// Output keys count from 0, so out.1 is the second entry. Only its ch changes; the first entry and
// the keys the edit does not mention must come through as they were, since a device drops what it
// is not sent.
TEST(HoldDocument, AHeldOutputEditKeepsEveryOtherOutputAndKey) {
  Json base = Json::parse(R"({"dmx": {"universe": 0}, "fixture": {"outputs": [
      {"univ": 0, "ch": 1, "count": 60, "order": "GRB"}, {"univ": 1, "ch": 1, "count": 60, "order": "GRB"}]}})");
  SettingsChange c;
  c.edits.push_back(fixtures::Edit{.Key = "out.1", .Channel = 100});
  auto held = holdDocument(c, "Brisel", base, false);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ((*held)["fixture"]["outputs"][0], base["fixture"]["outputs"][0]);
  EXPECT_EQ((*held)["fixture"]["outputs"][1]["ch"], 100);
  EXPECT_EQ((*held)["fixture"]["outputs"][1]["order"], "GRB");
}

}  // namespace
}  // namespace corvane::api
