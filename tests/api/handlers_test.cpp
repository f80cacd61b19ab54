// Routing and the system, device and discovery handlers as plain functions over a real
// database file, without sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/history.hpp"
#include "api/server.hpp"
#include "common/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings and the pause flag live in plain members, so a test can seed them, send a request and
// read back what the handler wrote. The remaining getters return fixed values.
class FakeControl : public Control {
 public:
  DiscoveryConfig Discovery() const override { return stored; }
  std::string DiscoveryError() const override { return ""; }
  bool ListenWanted() const override { return true; }
  bool Listening() const override { return false; }
  std::string MDNSName() const override { return ""; }
  bool Paused() const override { return paused; }
  Result<> SetDiscovery(const DiscoveryConfig& c) override {
    stored = c;
    return {};
  }
  // Refuses both true and false, which gives the listen route a failing control to report; the
  // test expects 409 for it, not the 400 a bad body gets.
  Result<> SetListening(bool) override { return fail("no traffic here"); }
  Result<> SetPaused(bool p) override {
    paused = p;
    return {};
  }
  DiscoveryConfig stored;
  bool paused = false;
};

// Every test gets a new database, registry and server. Requests go straight into Server::Handle,
// and devices enter through the registry as discovery replies.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side on separate files. Tests within one
    // process share the path, so the file is removed before each open.
    path_ = fs::temp_directory_path() / ("corvane-api-" + std::to_string(::getpid()) + ".db");
    fs::remove(path_);
    db_ = store::DB::Open(path_.string()).value();
    reg_ = device::NewRegistry(*db_, clock_, Logger(LogLevel::Error)).value();
    // The server takes references to the registry and the database, so both must exist first. The
    // interface list is empty, which is why the system reply has null urls and ifaces.
    srv_ = std::make_unique<Server>(*reg_, *db_, std::vector<discovery::Interface>{}, ":8420",
                                    Logger(LogLevel::Error), clock_);
  }
  void TearDown() override {
    // Teardown runs in reverse order of construction, since the server refers to the other two and
    // the registry to the database. The files go only after the database object is gone.
    srv_.reset();
    reg_.reset();
    db_.reset();
    fs::remove(path_);
    // SQLite's write-ahead log and shared-memory files sit beside the database. fs::remove just
    // returns false when one is absent.
    fs::remove(path_.string() + "-wal");
    fs::remove(path_.string() + "-shm");
  }

  // Sends no Host header at all, and such a request is answered normally; a Host header that is
  // present but empty gets 403 in HostMustNameThisMachine.
  HttpResponse call(std::string method, std::string target, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    EXPECT_TRUE(setTarget(r, target));
    r.body = std::move(body);
    return srv_->Handle(r);
  }
  static Json json(const HttpResponse& r) { return decodeJSON(r.content()).value(); }
  // Error replies wrap their text as {"error": {"message": ...}}; this is for replies expected to
  // fail.
  static std::string message(const HttpResponse& r) { return json(r)["error"]["message"]; }

  // Feeds the registry one reply stamped with the manual clock's current time, so the device
  // counts as online until a test moves the clock and sweeps.
  void observe(const std::string& mac, const std::string& id, const std::string& ip) {
    discovery::Reply r;
    r.MAC = mac;
    r.ID = id;
    r.IP = ip;
    r.From = parseIPv4(ip).value_or(IPv4());
    r.Fixture = "Kardel";
    r.ReceivedAt = clock_.now();
    reg_->Observe(r);
  }

  fs::path path_;
  // Time moves only when a test advances it. The start is 08:00 UTC and a whole multiple of 300
  // seconds, and the bucket counts in the telemetry tests depend on both. Declared before the
  // objects built with it, so it is destroyed after them.
  ManualClock clock_{fromUnix(1'800'000'000)};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<Server> srv_;
};

TEST_F(Handlers, RoutingAnswers) {
  auto missing = call("GET", "/api/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The path exists but not for PUT, so the answer is 405 rather than 404, and Allow lists HEAD
  // along with GET.
  auto wrong = call("PUT", "/api/devices");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  EXPECT_EQ(call("HEAD", "/api/system").status, 200);
  // A literal segment wins over a wildcard for its own method only.
  EXPECT_NE(call("POST", "/api/devices/planned").status, 405);
  // GET falls through to the wildcard device route with "planned" taken as the device key, hence a
  // lookup error and not a routing one.
  EXPECT_EQ(message(call("GET", "/api/devices/planned")), "no such device");
  EXPECT_EQ(message(call("POST", "/api/devices/x/proxy")), "no such device");
  auto wrongGroup = call("PATCH", "/api/groups/7");
  EXPECT_EQ(wrongGroup.status, 405);
  EXPECT_EQ(wrongGroup.header("Allow"), "DELETE, PUT");
  // Segments are decoded after splitting: a record whose key holds "/" (written by an
  // older build) can still be named, renamed and forgotten.
  ASSERT_TRUE(reg_->AddKnown(device::Device{.MAC = "a/b", .ID = "odd"}));
  // Decoding %2F before the split would turn one key into two segments, and the request would miss
  // the device route.
  EXPECT_EQ(json(call("GET", "/api/devices/a%2Fb"))["id"], "odd");
  EXPECT_EQ(call("PATCH", "/api/devices/a%2Fb", R"({"name": "Odd"})").status, 200);
  EXPECT_EQ(call("DELETE", "/api/devices/a%2Fb?force=1").status, 200);
  EXPECT_EQ(call("GET", "/api/devices/a%2Fb").status, 404);
}

TEST_F(Handlers, BodyLimitsFollowTheRoute) {
  EXPECT_EQ(srv_->BodyLimit("POST", "/api/system/pause"), kSmallBody);
  EXPECT_EQ(srv_->BodyLimit("PATCH", "/api/devices/AA%3A01"), kSmallBody);
  EXPECT_EQ(srv_->BodyLimit("PUT", "/api/discovery/settings"), kMaxBody);
  // A target that matches no route still gets a limit, the small one.
  EXPECT_EQ(srv_->BodyLimit("GET", "/api/no/such/route"), kSmallBody);
}

TEST_F(Handlers, HostMustNameThisMachine) {
  auto withHost = [&](std::string host) {
    HttpRequest r;
    r.method = "GET";
    (void)setTarget(r, "/api/system");
    r.headers.emplace_back("Host", host);
    return srv_->Handle(r).status;
  };
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name stays
  // terminated even if it fills the space.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  for (const std::string& ok : std::vector<std::string>{
           "localhost", "LOCALHOST:8420", "127.0.0.1:8420", "127.3.4.5", "[::1]:8420",
           std::string(name), std::string(name) + ".local:8420", std::string(name) + "."}) {
    EXPECT_EQ(withHost(ok), 200) << ok;
  }
  // "localhost.evil.example" guards against prefix matching, and the last two are malformed: too
  // many colons, and a bracket that is never closed.
  for (const std::string& bad :
       std::vector<std::string>{"evil.example", "evil.example:8420", "localhost.evil.example",
                                "10.0.0.1", "", "a:b:c", "[::1"}) {
    EXPECT_EQ(withHost(bad), 403) << bad;
  }
}

TEST_F(Handlers, JSONConventionsAndBodyDecoding) {
  // The database holds no devices yet, so these headers are being checked on an error reply.
  auto r = call("GET", "/api/devices/%3Cscript%3E");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  srv_->SetControl(nullptr);
  EXPECT_EQ(message(call("POST", "/api/system/pause", "{}")), "not running under a daemon");
  FakeControl ctl;
  // The server is given the address of a local, so requests that need the control must be made
  // while ctl is in scope.
  srv_->SetControl(&ctl);
  // Messages are compared by prefix because the parser's own wording may follow the colon. The
  // oversized body is one byte past kSmallBody, and the nested one is 300 levels deep against a
  // limit of 256.
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {"", "malformed body: EOF"},
      {"{\"paused\":", "malformed body: "},
      {"{\"paused\": \"yes\"}", "malformed body: "},
      {std::string(kSmallBody + 1, ' '), "malformed body: http: request body too large"},
      {std::string(300, '[') + std::string(300, ']'),
       "malformed body: json: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/api/system/pause", c.body);
    // Only the first 20 characters are printed, as one of the bodies is longer than kSmallBody.
    EXPECT_EQ(res.status, 400) << c.body.substr(0, 20);
    EXPECT_TRUE(message(res).starts_with(c.msg)) << message(res);
  }
  auto paused = call("POST", "/api/system/pause", R"({"paused": true})");
  EXPECT_EQ(json(paused)["paused"], true);
  EXPECT_EQ(call("POST", "/api/system/listen", R"({"listening": true})").status, 409);
}

TEST_F(Handlers, SystemInfoWithoutInterfaces) {
  Json s = json(call("GET", "/api/system"));
  // With no interfaces these are null, not empty arrays.
  EXPECT_TRUE(s["urls"].is_null());
  EXPECT_TRUE(s["ifaces"].is_null());
  EXPECT_EQ(s["port"], "8420");
  EXPECT_EQ(s["version"], "0.3.3");
  // The project key is left out until a name is stored, and the next request picks the name up
  // without a new server.
  EXPECT_FALSE(s.contains("project"));
  ASSERT_TRUE(db_->SetMeta("project.name", "Arena tour"));
  EXPECT_EQ(json(call("GET", "/api/system"))["project"], "Arena tour");
}

TEST_F(Handlers, DeviceListPatchAndActions) {
  // An empty list is written as [] and not null, with a newline at the end.
  EXPECT_EQ(call("GET", "/api/devices?state=online").body, "[]\n");
  observe("AA:BB:CC:00:00:00", "b", "10.0.0.2");
  observe("AA:BB:CC:00:00:01", "a", "10.0.0.3");
  ASSERT_EQ(call("PATCH", "/api/devices/AA:BB:CC:00:00:00", R"({"name": "b-named"})").status, 200);
  Json list = json(call("GET", "/api/devices"));
  ASSERT_EQ(list.size(), 2u);
  // "a" was seen second and has the higher MAC, so the list follows neither arrival nor MAC order.
  EXPECT_EQ(list[0]["id"], "a");
  // A MAC names its device in either letter case, in a reply and in a path alike.
  observe("aa:bb:cc:00:00:00", "b", "10.0.0.2");
  EXPECT_EQ(json(call("GET", "/api/devices")).size(), 2u);
  // Only the adopted key is sent, so the name set by the earlier PATCH has to survive.
  auto adopted = call("PATCH", "/api/devices/aa:bb:cc:00:00:00", R"({"adopted": true})");
  EXPECT_EQ(json(adopted)["mac"], "AA:BB:CC:00:00:00");
  EXPECT_EQ(json(adopted)["name"], "b-named");
  EXPECT_EQ(json(adopted)["adopted"], true);
  EXPECT_EQ(message(call("PATCH", "/api/devices/ZZ", "{}")), "no such device");

  // Added without an IP, so the action is turned down before anything could be sent. The next
  // device has an address and gets past that check, to be refused for the action itself.
  ASSERT_TRUE(reg_->AddKnown(device::Device{.MAC = "CC:00", .ID = "quiet"}));
  EXPECT_EQ(message(call("POST", "/api/devices/CC:00/actions/reboot")),
            "no known address for this device");
  EXPECT_EQ(message(call("POST", "/api/devices/AA:BB:CC:00:00:00/actions/reboot")),
            "unsupported action");

  auto forget = call("DELETE", "/api/devices/AA:BB:CC:00:00:01");
  EXPECT_EQ(forget.status, 409);
  EXPECT_TRUE(message(forget).starts_with("a is online and will be rediscovered within a wave"));
  // force=1 overrides the refusal to forget an online device. The event below still carries the
  // upper-case MAC, although the path mixes cases.
  auto forced = call("DELETE", "/api/devices/aa:bb:CC:00:00:01?force=1");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(json(forced)["ok"], true);
  EXPECT_EQ(call("GET", "/api/devices/AA:BB:CC:00:00:01").status, 404);
  Json events = json(call("GET", "/api/events?n=1"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "device.forgotten");
  EXPECT_EQ(events[0]["msg"], "a (AA:BB:CC:00:00:01) removed from the inventory");
}

TEST_F(Handlers, EventCountsAndScanRefusals) {
  // 120 events are more than the default page of 100, so the first request shows the default
  // cutting the list.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(db_->AppendEvent(device::Event{
        .TS = clock_.now(), .Level = "info", .Kind = "test.n", .Msg = std::to_string(i)}));
  EXPECT_EQ(json(call("GET", "/api/events")).size(), 100u);
  // A count out of range is refused, not clamped to the nearest limit.
  EXPECT_EQ(message(call("GET", "/api/events?n=5000")), "n must be 1 to 1000");
  EXPECT_EQ(call("GET", "/api/events?n=0").status, 400);
  EXPECT_EQ(json(call("GET", "/api/events?n=7")).size(), 7u);
  // The clock never moves in this test, so all 120 events share one timestamp and newest-first has
  // to come from the order of insertion.
  EXPECT_EQ(json(call("GET", "/api/events?n=7"))[0]["msg"], "119");

  EXPECT_TRUE(message(call("POST", "/api/discovery/scan", R"({"cidr": "10.0.0.300/24"})"))
                  .starts_with("bad cidr: "));
  // A /19 holds 8192 addresses and a /20 holds 4096. The /20 below passes the size check and fails
  // only because discovery is not running.
  EXPECT_EQ(message(call("POST", "/api/discovery/scan", R"({"cidr": "10.0.0.0/19"})")),
            "that subnet is too large to sweep; /20 is the limit");
  EXPECT_EQ(message(call("POST", "/api/discovery/scan", R"({"cidr": "10.0.0.0/20"})")),
            "discovery is not running — it is paused, or another process holds udp/4211");
}

TEST_F(Handlers, DiscoverySettings) {
  EXPECT_EQ(message(call("GET", "/api/discovery/settings")), "not running as a service");
  FakeControl ctl;
  srv_->SetControl(&ctl);
  // The whole body is compared, which pins the key order, empty arrays instead of null, and the
  // final newline.
  EXPECT_EQ(call("GET", "/api/discovery/settings").body,
            "{\"disabled_interfaces\":[],\"extra_cidrs\":[],\"include_loopback\":false}\n");
  // The spaces around the subnet are deliberate: padding must not make it invalid.
  auto ok = call("PUT", "/api/discovery/settings",
                 R"({"extra_cidrs": [" 10.1.0.0/24 "], "include_loopback": true})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ctl.stored.includeLoopback);
  auto bad = call("PUT", "/api/discovery/settings", R"({"extra_cidrs": ["10.1.0.0"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(message(bad).starts_with("10.1.0.0 is not a subnet: ")) << message(bad);
}

TEST_F(Handlers, DiscoverySettingsKeepAbsentKeysAndRefuseWideSweeps) {
  FakeControl ctl;
  ctl.stored = {{"wlan0"}, {"10.1.0.0/24"}, true};
  srv_->SetControl(&ctl);

  // Each wave sweeps these again: a /16 is the widest; nothing refused changes anything.
  auto wide =
      call("PUT", "/api/discovery/settings", R"({"extra_cidrs": ["10.2.0.0/16", "2.0.0.0/8"]})");
  EXPECT_EQ(wide.status, 400);
  EXPECT_EQ(message(wide), "2.0.0.0/8 is 16777216 addresses; refuse anything below /16");
  EXPECT_EQ(message(call("PUT", "/api/discovery/settings", R"({"extra_cidrs": ["10.0.0.0/15"]})")),
            "10.0.0.0/15 is 131072 addresses; refuse anything below /16");
  EXPECT_EQ(ctl.stored.extraCIDRs, std::vector<std::string>{"10.1.0.0/24"});

  // Only the keys a body holds change; null counts as absent.
  auto put = [&](const std::string& body) {
    EXPECT_EQ(call("PUT", "/api/discovery/settings", body).status, 200) << body;
    auto got = call("GET", "/api/discovery/settings").body;
    return got.substr(0, got.find('\n'));
  };
  const std::string kept = R"({"disabled_interfaces":["wlan0"],"extra_cidrs":["10.2.0.0/16"],)";
  EXPECT_EQ(put(R"({"extra_cidrs": ["10.2.0.0/16"]})"), kept + R"("include_loopback":true})");
  EXPECT_EQ(put(R"({"include_loopback": false, "extra_cidrs": null})"),
            kept + R"("include_loopback":false})");
  // An empty array is a value, unlike null, and clears the list.
  EXPECT_EQ(put(R"({"disabled_interfaces": [], "extra_cidrs": []})"),
            R"({"disabled_interfaces":[],"extra_cidrs":[],"include_loopback":false})");
}

// The history routes over a fleet fed through the registry: telemetry by resolution, the
// health summary's headings, the event search's filters and its CSV.
TEST_F(Handlers, HistoryHealthAndEventSearch) {
  auto reply = [&](const std::string& mac, const std::string& id, double temp, int64_t rssi,
                   uint32_t uptime) {
    discovery::Reply r;
    r.MAC = mac;
    r.ID = id;
    r.IP = r.MAC == "AA:00:00:00:00:01" ? "10.0.0.1" : "10.0.0.2";
    r.From = parseIPv4(r.IP).value();
    r.Fixture = "Kardel";
    // An rssi of zero makes the reply a wired one, which keeps "boot" out of the weak-signal
    // heading.
    r.Mode = rssi ? "STA" : "ETH";
    r.Temp = temp;
    r.RSSI = rssi;
    r.FPS = 44;
    r.UptimeSec = uptime;
    r.ReceivedAt = clock_.now();
    reg_->Observe(r);
  };
  // A minute apart for 20 minutes: one hot device on Wi-Fi with a weak signal, one that
  // restarts every five minutes.
  for (uint32_t m = 0; m < 20; ++m) {
    reply("AA:00:00:00:00:01", "hot", 80 + (m % 2), -85, 1000 + m * 60);
    reply("AA:00:00:00:00:02", "boot", 40, 0, (m % 5) * 60 + 1);
    clock_.advance(std::chrono::minutes(1));
  }
  HistoryOptions opts;
  opts.healthRebootsPerDay = 2;
  srv_->SetHistory(opts);

  Json health = json(call("GET", "/api/health"));
  ASSERT_EQ(health["hot"].size(), 1u) << health.dump();
  EXPECT_EQ(health["hot"][0]["mac"], "AA:00:00:00:00:01");
  EXPECT_EQ(health["hot"][0]["name"], "hot");
  EXPECT_EQ(health["hot"][0]["temp"], 81.0);
  ASSERT_EQ(health["weak_signal"].size(), 1u);
  EXPECT_EQ(health["weak_signal"][0]["rssi"], -85.0);
  ASSERT_EQ(health["rebooting"].size(), 1u);
  EXPECT_EQ(health["rebooting"][0]["mac"], "AA:00:00:00:00:02");
  EXPECT_EQ(health["rebooting"][0]["reboots"], 3);
  EXPECT_TRUE(health["offline"].empty());
  EXPECT_EQ(health["thresholds"]["reboots_per_day"], 2);
  // The last replies came at minute 19 and the clock now reads 22, so after three silent minutes
  // the sweep marks both devices offline.
  clock_.advance(std::chrono::minutes(2));
  reg_->Sweep(clock_.now());
  health = json(call("GET", "/api/health"));
  EXPECT_EQ(health["offline"].size(), 2u);

  // The last hour, per minute, in buckets of five minutes; a year back reads days.
  Json t = json(call("GET", "/api/devices/aa:00:00:00:00:01/telemetry?points=12&from=" +
                                formatRFC3339(clock_.now() - 1h)));
  EXPECT_EQ(t["resolution"], "minute");
  EXPECT_EQ(t["step"], 300);
  ASSERT_EQ(t["points"].size(), 4u) << t.dump();
  EXPECT_EQ(t["points"][0]["samples"], 5);
  EXPECT_EQ(t["points"][0]["temp_min"], 80.0);
  EXPECT_EQ(t["points"][0]["temp_max"], 81.0);
  Json boot = json(call("GET", "/api/devices/AA:00:00:00:00:02/telemetry"));
  EXPECT_EQ(boot["reboots"].size(), 3u);
  EXPECT_EQ(boot["offline"].size(), 1u);
  Json year = json(call("GET", "/api/devices/AA:00:00:00:00:01/telemetry?from=" +
                                   formatRFC3339(clock_.now() - 24h * 365)));
  EXPECT_EQ(year["resolution"], "day");
  EXPECT_EQ(year["step"], 86400 * 2);  // 365 days in at most 300 points
  // All the readings fall on one UTC day, so a year's range still yields a single point.
  EXPECT_EQ(year["points"].size(), 1u);

  struct Bad {
    std::string target;
    int status;
  };
  for (const Bad& b : {Bad{"/api/devices/AA:00:00:00:00:09/telemetry", 404},
                       Bad{"/api/devices/AA:00:00:00:00:01/telemetry?from=yesterday", 400},
                       Bad{"/api/devices/AA:00:00:00:00:01/telemetry?points=0", 400},
                       Bad{"/api/devices/AA:00:00:00:00:01/telemetry?points=2001", 400},
                       Bad{"/api/devices/AA:00:00:00:00:01/telemetry?from=2030-01-01T00:00:00Z"
                           "&to=2029-01-01T00:00:00Z",
                           400},
                       Bad{"/api/events?level=loud", 400}, Bad{"/api/events?before=x", 400}})
    EXPECT_EQ(call("GET", b.target).status, b.status) << b.target;

  // Search: the device in any letter case, a kind prefix, paging back, the CSV's rows.
  Json reboots = json(call("GET", "/api/events?mac=aa:00:00:00:00:02&kind=device.reb"));
  ASSERT_EQ(reboots.size(), 3u);
  // "before" is exclusive: starting from the newest reboot's seq leaves the two older ones, newest
  // first.
  Json older = json(call("GET", "/api/events?kind=device.reb&n=2&before=" +
                                    std::to_string(reboots[0]["seq"].get<int64_t>())));
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0]["seq"], reboots[1]["seq"]);
  auto csv = call("GET", "/api/events.csv?kind=device.reb");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_TRUE(csv.body.starts_with("seq,ts,level,mac,kind,msg,actor\n"));
  // One header line plus three reboot rows, each ending in a newline.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4);
}

TEST(Bucketing, PointsMergeIntoStepsThatKeepTheCount) {
  using store::TelemetryPoint;
  const Time from = fromUnix(1'800'000'000), to = from + 24h;
  std::vector<TelemetryPoint> minutes;
  // Minute m has m as its minimum, sum and maximum, so a merged point reveals which minutes went
  // into it.
  for (int m = 0; m < 1440; ++m)
    minutes.push_back(TelemetryPoint{
        .ts = toUnix(from) + m * 60, .samples = 1, .tempMin = m, .tempSum = m, .tempMax = m});
  auto b = bucketPoints(minutes, store::Resolution::Minute, from, to, 300);
  EXPECT_EQ(b.step, 300);  // 1440 minutes in at most 300 buckets: 5 minutes each
  // One more than the limit is allowed, because a range that starts inside a bucket can touch an
  // extra one.
  EXPECT_LE(b.points.size(), 301u);
  EXPECT_EQ(b.points[1].samples, 5);
  // The second bucket holds minutes 5 to 9, so its minimum is 5 and its maximum 9.
  EXPECT_EQ(b.points[1].tempMin + 4, b.points[1].tempMax);
  // Asking for more points than there are minutes cannot make the step finer than the stored
  // resolution.
  EXPECT_EQ(bucketPoints(minutes, store::Resolution::Minute, from, to, 2000).step, 60);
  // A step of one day breaks at midnight UTC, 16 hours into a range that starts at 08:00, so one
  // requested point becomes two.
  EXPECT_EQ(bucketPoints(minutes, store::Resolution::Minute, from, to, 1).points.size(), 2u);
}

}  // namespace
}  // namespace corvane::api
