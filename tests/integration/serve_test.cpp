// corvane serve against a lumisim fleet, inside the private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Several expectations spell 8420 out in URLs, an Origin header and a command line, so a change
// here has to be made there too. The port is fixed, so two of these tests cannot run side by side
// in one network namespace.
constexpr uint16_t kPort = 8420;

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory, a
// fresh simulator and a fresh manager. No test can rely on state left by another.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before anything is created or started. TearDown also runs when SetUp ends early,
    // and it copes with null pointers and an empty path.
    CORVANE_REQUIRE_ISOLATED();
    // The process id keeps parallel test processes apart, but tests within one process reuse the
    // same path, so leftovers are removed before the directory is created.
    dir_ = fs::temp_directory_path() / ("corvane-serve-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim_ = std::make_unique<Child>(LUMISIM_BIN, std::vector<std::string>{},
                                   (dir_ / "sim.log").string());
    startManager();
  }
  void TearDown() override {
    // Both children must be gone before the directory is, because their logs and the manager's
    // data live in it.
    mgr_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  // Returns once the API answers and the banner is printed. Running out of tries is not reported
  // here: the test goes on and fails at its own first expectation.
  void startManager() {
    mgr_ = std::make_unique<Child>(
        CORVANE_BIN,
        std::vector<std::string>{"serve", "-loopback", "-data", data(), "-addr",
                                 "127.0.0.1:" + std::to_string(kPort)},
        (dir_ / "serve.log").string());
    // The sleeps add up to 200 × 25 ms, or 5 seconds, plus the time spent in the requests
    // themselves. The second wait has the same limit.
    for (int i = 0; i < 200 && request(kPort, "GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
    // The API answers before Start has returned (mDNS and traffic listening come after the
    // HTTP server), so the banner may still be on its way.
    for (int i = 0; i < 200 && mgr_->output().find("Ctrl-C to stop.") == std::string::npos; ++i)
      std::this_thread::sleep_for(25ms);
  }

  // The fixture creates only the parent directory. This path is handed to the manager, and the
  // tests later read settings.json and corvane.db from it.
  std::string data() const { return (dir_ / "data").string(); }

  // The HTTP status is not looked at, so an error answer with a JSON body is returned like any
  // other. A body that does not decode makes value() throw, which GoogleTest reports as a failure.
  Json get(const std::string& path) { return decodeJSON(request(kPort, "GET", path).body).value(); }

  // Waits until the whole emulated fleet (six devices) is online.
  Json waitForFleet() {
    Json list;
    // Gives up after 100 tries, about ten seconds, and returns the last list whatever its size. A
    // caller that needs all six devices has to check the size itself.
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
  EXPECT_NE(
      mgr_->output().find("Corvane is running.  data: " + data() + "\n\n  http://localhost:8420\n"),
      std::string::npos)
      << mgr_->output();
  std::stringstream settings;
  settings << std::ifstream(dir_ / "data" / "settings.json").rdbuf();
  EXPECT_EQ(
      decodeJSON(settings.str()).value(),
      Json(
          {{"addr", ":8420"}, {"enabled", true}, {"log_level", "info"}, {"listen_traffic", true}}));

  Json list = waitForFleet();
  ASSERT_EQ(list.size(), 6u);
  // The vectors are compared in order, so this also fixes the sorting of the list. It follows the
  // ID and not the MAC: SXK01 has the MAC ending in 00 but comes fifth.
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"SXB01", "SXB02", "SXH01", "SXH02", "SXK01", "SXK02"}));

  Json sys = get("/api/system");
  for (const char* key : {"version", "uptime_sec", "os", "urls", "ifaces", "devices", "online",
                          "wave_sec", "listening", "listen_wanted", "paused", "port"})
    EXPECT_TRUE(sys.contains(key)) << key;
  EXPECT_EQ(sys["os"], "linux");
  EXPECT_EQ(sys["online"], 6);

  // The same data directory and the same address as the running manager. Finding it there counts
  // as success, hence status 0 and a message on standard output instead of an error.
  auto second =
      testing::runProgram(CORVANE_BIN, {"serve", "-data", data(), "-addr", "127.0.0.1:8420"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Corvane is already running at http://localhost:8420\n");

  // A port held by a program that is not Corvane.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // This socket listens but never accepts or answers, so whoever probes the port can connect but
  // gets no HTTP reply.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9300);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // A separate data directory keeps the fixture's manager out of this case: the occupied port is
  // the one thing in the way.
  auto taken = testing::runProgram(
      CORVANE_BIN, {"serve", "-data", (dir_ / "other").string(), "-addr", "127.0.0.1:9300"});
  ::close(fd);
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("error: listen on 127.0.0.1:9300: "), std::string::npos) << taken.err;
}

TEST_F(Serve, PauseScanAndForgetFollowTheRules) {
  waitForFleet();
  // Pausing has three effects checked here: the reply says so, the setting is written to disk, and
  // a scan request is turned away with 409.
  auto paused = request(kPort, "POST", "/api/system/pause", R"({"paused": true})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(decodeJSON(paused.body).value()["paused"], true);
  std::stringstream settings;
  settings << std::ifstream(dir_ / "data" / "settings.json").rdbuf();
  // This is a text search, so it depends on the file being written with a space after the colon.
  EXPECT_NE(settings.str().find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(request(kPort, "POST", "/api/discovery/scan").status, 409);
  // The manager must be resumed before the scan checks below, or they would get the 409 of a
  // paused manager.
  auto resumed = request(kPort, "POST", "/api/system/pause", R"({"paused": false})");
  EXPECT_EQ(decodeJSON(resumed.body).value()["paused"], false);

  // A /19 holds 8192 addresses, twice the 4096 of a /20. The refusal starts no sweep, which is why
  // the next request can be accepted with 202.
  auto big = request(kPort, "POST", "/api/discovery/scan", R"({"cidr": "10.0.0.0/19"})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(decodeJSON(big.body).value()["error"]["message"],
            "that subnet is too large to sweep; /20 is the limit");
  EXPECT_EQ(request(kPort, "POST", "/api/discovery/scan", R"({"cidr": "127.0.0.0/24"})").status,
            202);
  // This has to follow the accepted request directly, since it relies on the sweep of the /24
  // still being in progress.
  auto again = request(kPort, "POST", "/api/discovery/scan");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(decodeJSON(again.body).value()["error"]["message"], "a scan is already running");

  // The path takes the MAC while the message uses the device's ID. Without force an online device
  // stays in the inventory, which the count of six below confirms.
  auto refused = request(kPort, "DELETE", "/api/devices/E8:31:CD:F0:00:00");
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(decodeJSON(refused.body)
                  .value()["error"]["message"]
                  .get<std::string>()
                  .starts_with("SXK01 is online and will be rediscovered"));
  EXPECT_EQ(get("/api/devices").size(), 6u);
  auto forced = request(kPort, "DELETE", "/api/devices/E8:31:CD:F0:00:00?force=1");
  EXPECT_EQ(forced.status, 200) << forced.body;
  // The fleet answers the running scan, so newer events may follow the forgetting.
  bool forgotten = false;
  // The flag is needed because a loop over a list without the event would pass without checking
  // anything.
  for (const auto& e : get("/api/events?n=20")) {
    if (e["kind"] != "device.forgotten") continue;
    forgotten = true;
    EXPECT_EQ(e["level"], "warn");
    // The MAC appears in the message text only; the event has no field for it.
    EXPECT_FALSE(e.contains("mac"));
    EXPECT_EQ(e["msg"], "SXK01 (E8:31:CD:F0:00:00) removed from the inventory");
  }
  EXPECT_TRUE(forgotten);
}

TEST_F(Serve, StreamSendsHelloThenDeltasAndResumes) {
  waitForFleet();
  // Carries the position in the stream from the first connection to the second.
  uint64_t seq = 0;
  {
    // The inner scope closes this socket before the second rename is made. Were it still open,
    // that rename would not count as missed.
    WsClient ws(kPort, "/api/stream");
    ASSERT_EQ(ws.status(), 101);
    auto hello = decodeJSON(ws.next().value()).value();
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["snapshot"]["devices"].size(), 6u);
    EXPECT_TRUE(hello["snapshot"]["server"].contains("version"));
    auto patched =
        request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:01", R"({"name": "Stage left"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    // Other messages may come before the rename and are passed over. The loop cannot hang, because
    // a missing message fails the assertion and ends the test.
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
  ASSERT_EQ(
      request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:02", R"({"name": "Truss"})").status,
      200);
  WsClient resumed(kPort, "/api/stream?since=" + std::to_string(seq));
  ASSERT_EQ(resumed.status(), 101);
  bool sawTruss = false;
  // The loop has no fixed count: it ends when no message arrives within the given time. Each
  // message must be newer than the number resumed from, so the first rename is not sent again.
  while (auto m = resumed.next(1500)) {
    auto j = decodeJSON(*m).value();
    EXPECT_NE(j["t"], "hello");
    EXPECT_GT(j["seq"].get<uint64_t>(), seq);
    // The result is accumulated, so a message that follows the rename cannot reset it to false.
    sawTruss |= j["d"]["name"] == "Truss";
  }
  EXPECT_TRUE(sawTruss);

  // The refusal arrives as the status of the handshake, 403 in place of 101, so no stream is
  // opened.
  WsClient foreign(kPort, "/api/stream", "http://evil.example");
  EXPECT_EQ(foreign.status(), 403);
}

// The page's stream: compressed when offered, telemetry as what changed, a person's change
// marked "ahead", and a resume from the last number not so marked.
TEST_F(Serve, APagesStreamTakesChangesCompressedAndResumes) {
  waitForFleet();
  // This is the client's own copy of the inventory, keyed by MAC. It is built from the stream
  // alone and compared with the server's list at the end.
  std::map<std::string, Json> fleet;
  uint64_t resume = 0;
  // An upsert replaces the whole device, while telemetry overwrites just the fields it carries.
  // Messages marked ahead change the copy but leave the resume number alone, so a later resume
  // does not skip past what came before them. Telemetry for a device not in the copy makes at()
  // throw.
  auto apply = [&](const Json& j) {
    if (!j.value("ahead", false)) resume = j["seq"];
    if (j["t"] == "device.upsert") fleet[j["d"]["mac"]] = j["d"];
    if (j["t"] == "device.telemetry")
      for (const auto& [k, v] : j["d"].items()) fleet.at(j["d"]["mac"])[k] = v;
  };
  {
    // The last argument offers compression; the header check below shows that the server took the
    // offer.
    WsClient ws(kPort, "/api/stream?changes=1", std::nullopt, std::nullopt, true);
    ASSERT_EQ(ws.status(), 101);
    EXPECT_EQ(ws.head().headers.at("sec-websocket-extensions"), "permessage-deflate");
    auto hello = decodeJSON(ws.next().value()).value();
    ASSERT_EQ(hello["t"], "hello");
    // Starting from the hello's number gives a valid resume point even if no unmarked message
    // follows.
    resume = hello["seq"];
    for (const auto& d : hello["snapshot"]["devices"]) fleet[d["mac"]] = d;
    ASSERT_EQ(request(kPort, "POST", "/api/discovery/scan", "{}").status, 202);
    int telemetry = 0;
    // This counts messages, not distinct devices, so two reports from one device would count
    // twice.
    while (telemetry < 6) {
      auto m = ws.next();
      ASSERT_TRUE(m) << "the wave's telemetry never came";
      auto j = decodeJSON(*m).value();
      apply(j);
      if (j["t"] == "device.telemetry") {
        ++telemetry;
        // A full device record would carry this field, so its absence shows that just the changes
        // were sent.
        EXPECT_FALSE(j["d"].contains("fixture")) << "only what changed: " << *m;
      }
    }
    ASSERT_EQ(request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:01", R"({"name": "Stage left"})")
                  .status,
              200);
    for (;;) {
      auto m = ws.next();
      ASSERT_TRUE(m);
      auto j = decodeJSON(*m).value();
      apply(j);
      if (j["t"] == "device.upsert" && j["d"].value("name", "") == "Stage left") {
        EXPECT_TRUE(j.value("ahead", false)) << *m;
        break;
      }
    }
  }
  // Away: another rename and a wave. Resuming brings both, and no hello.
  ASSERT_EQ(
      request(kPort, "PATCH", "/api/devices/E8:31:CD:F0:00:02", R"({"name": "Truss"})").status,
      200);
  ASSERT_EQ(request(kPort, "POST", "/api/discovery/scan", "{}").status, 202);
  // No stream is open during this pause, so the wave's telemetry is missed and has to come from
  // the resume.
  std::this_thread::sleep_for(1500ms);
  WsClient resumed(kPort, "/api/stream?changes=1&since=" + std::to_string(resume), std::nullopt,
                   std::nullopt, true);
  ASSERT_EQ(resumed.status(), 101);
  // A hello would mean the server started over with a snapshot, and the comparison below would
  // then no longer test the replay of missed changes.
  while (auto m = resumed.next(1500)) {
    auto j = decodeJSON(*m).value();
    ASSERT_NE(j["t"], "hello");
    apply(j);
  }
  auto list = get("/api/devices");
  ASSERT_EQ(list.size(), fleet.size());
  // Uptime arrives with telemetry, so equal values show that the missed wave was merged, and equal
  // names show the same for the renames.
  for (const auto& d : list) {
    const auto& mine = fleet.at(d["mac"]);
    EXPECT_EQ(mine.value("name", ""), d.value("name", "")) << d["mac"];
    EXPECT_EQ(mine["uptime_sec"], d["uptime_sec"]) << d["mac"];
    EXPECT_EQ(mine["state"], d["state"]) << d["mac"];
  }
  EXPECT_EQ(fleet.at("E8:31:CD:F0:00:02").value("name", ""), "Truss");
}

TEST_F(Serve, DeviceSettingsReachTheEmulatedDeviceInTheModelsTerms) {
  waitForFleet();
  const std::string kardel = "/api/devices/E8:31:CD:F0:00:00";
  Json personalities = get(kardel + "/personalities");
  EXPECT_EQ(personalities["personalities"].size(), 9u);

  // A strip of 120 channels at 400 would end past 512: refused, nothing written.
  auto late = request(kPort, "POST", kardel + "/patch",
                      R"({"edits": [{"key": "kardel.strip", "channel": 400}]})");
  // The strip would take channels 400 to 519. The last start that fits is 393, which ends exactly
  // on 512.
  EXPECT_EQ(late.status, 400);
  EXPECT_TRUE(decodeJSON(late.body).value()["error"]["message"].get<std::string>().starts_with(
      "channel 400 is too late for kardel.strip"))
      << late.body;
  auto unknown = request(kPort, "POST", kardel + "/patch",
                         R"({"edits": [{"key": "pyrix.bridge", "channel": 1}]})");
  EXPECT_EQ(decodeJSON(unknown.body).value()["error"]["message"], "unknown block \"pyrix.bridge\"");

  // With no edits list the request sets the two device-wide values, which then show up in the dmx
  // section of the configuration.
  auto written = request(kPort, "POST", kardel + "/patch", R"({"universe": 5, "input": 2})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(decodeJSON(written.body).value()["ok"], true);
  Json cfg = get(kardel + "/config");
  EXPECT_EQ(cfg["dmx"]["universe"], 5);
  EXPECT_EQ(cfg["dmx"]["input"], 2);

  // GET on this path describes what would be undone and POST carries it out, so the listing is
  // read first.
  Json undo = get(kardel + "/undo");
  bool listed = false;
  for (const auto& line : undo["summary"])
    listed |= line.get<std::string>().starts_with("dmx.universe: 5 → ");
  EXPECT_TRUE(listed) << undo.dump();
  ASSERT_EQ(request(kPort, "POST", kardel + "/undo").status, 200);
  EXPECT_NE(get(kardel + "/config")["dmx"]["universe"], 5);
}

// A group of both Kardels' blocks and two Brisel outputs: refusals on save, the plan end to
// end, apply refused against a stale review and applied against the reviewed one, drift
// from a change by hand and adoption.
TEST_F(Serve, GroupsPlanApplyDriftAndAdopt) {
  waitForFleet();
  auto send = [&](const std::string& method, const std::string& path, const Json& body) {
    return request(kPort, method, path, body.dump());
  };
  // Accepts an error given as an object with a message or as a plain string. A body without an
  // error, or one that is not JSON, is returned as it is, so a failed expectation still prints
  // something useful.
  auto messageOf = [](const testing::HttpReply& r) {
    auto j = decodeJSON(r.body);
    return j && j->contains("error") ? (*j)["error"].is_object()
                                           ? (*j)["error"]["message"].get<std::string>()
                                           : (*j)["error"].get<std::string>()
                                     : r.body;
  };
  const std::string k1 = "E8:31:CD:F0:00:00", k2 = "E8:31:CD:F0:00:03", b1 = "E8:31:CD:F0:00:01";
  // Three blocks from each Kardel and two Brisel outputs make eight members, each named as
  // MAC/block. The order matters: the plan places them in this order, and the pin is later looked
  // up at index 7.
  Json members = Json::array();
  for (const auto& mac : {k1, k2})
    for (const char* key : {"kardel.strip", "kardel.accent", "kardel.function"})
      members.push_back({{"ref", mac + "/" + key}});
  for (const char* key : {"out.0", "out.1"}) members.push_back({{"ref", b1 + "/" + key}});
  Json group{{"name", "Truss"},      {"start", {{"universe", 20}, {"channel", 1}}},
             {"first_universe", 20}, {"last_universe", 30},
             {"boundary", "block"},  {"members", members}};

  struct Refusal {
    const char* what;
    Json change;
    std::string message;
  } refusals[] = {
      {"name", {{"name", "  "}}, "a group needs a name"},
      {"backwards",
       {{"first_universe", 4}, {"last_universe", 2}},
       "universe range 4-2 runs backwards"},
      {"start outside",
       {{"last_universe", 25}, {"start", {{"universe", 26}, {"channel", 1}}}},
       "the start address is in universe 26, outside the group's range 20-25"},
      {"huge range",
       {{"last_universe", 2000000000}},
       "the last universe 2000000000 is out of range"},
  };
  for (const auto& r : refusals) {
    Json g = group;
    // The change is laid over a valid group, so just the fields named in the row can cause the
    // refusal. The merge works on top-level keys and replaces "start" whole, which is why that row
    // gives both universe and channel.
    g.update(r.change);
    auto res = send("POST", "/api/groups", g);
    EXPECT_EQ(res.status, 400) << r.what;
    EXPECT_TRUE(messageOf(res).starts_with(r.message)) << r.what << ": " << res.body;
  }
  auto created = send("POST", "/api/groups", group);
  ASSERT_EQ(created.status, 200) << created.body;
  Json saved = decodeJSON(created.body).value();
  const std::string id = saved["id"];
  // The ID is the letter g followed by 16 lowercase hexadecimal digits.
  EXPECT_TRUE(id.size() == 17 && id[0] == 'g' &&
              id.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
      << id;
  // Members keep their order; an unnamed delivery is stored as "shared" (broadcast).
  Json stored = members;
  for (auto& m : stored) m["delivery"] = "shared";
  EXPECT_EQ(saved["members"], stored);
  // Its range 0-3 does not touch the first group's 20-30, so the shared output is the only ground
  // for refusing it.
  auto other = send("POST", "/api/groups",
                    Json{{"name", "Other"},
                         {"start", {{"universe", 0}, {"channel", 1}}},
                         {"first_universe", 0},
                         {"last_universe", 3},
                         {"members", {{{"ref", b1 + "/out.1"}}}}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(messageOf(other),
            "SXB01 (out.1) is already a member of the group \"Truss\" — a block can only be "
            "addressed by one group, "
            "or the two would each move it whenever the other was applied");

  Json plan = get("/api/groups/" + id + "/plan?refresh=1")["plan"];
  std::vector<std::string> to;
  for (const auto& c : plan["changes"]) {
    to.push_back(fmt::format("{}@{}/{}", c["label"].get<std::string>(),
                             c["to"]["universe"].get<int>(), c["to"]["channel"].get<int>()));
    EXPECT_EQ(c["state"], "unmanaged");
  }
  // Each Kardel takes 120 + 6 + 7 = 133 channels, so the second one starts at 134 and the outputs
  // at 267. An output of 180 channels ends at 446. The next would run from 447 to 626, and with
  // the boundary set to "block" it is not split but moves whole to universe 21, channel 1.
  EXPECT_EQ(to, (std::vector<std::string>{"Pixels@20/1", "Accent white@20/121", "Function@20/127",
                                          "Pixels@20/134", "Accent white@20/254", "Function@20/260",
                                          "Output 1@20/267", "Output 2@21/1"}))
      << plan.dump();

  // The reviewed plan is sent back as a map from member to target address. Leaving one member out
  // makes it differ from the server's plan, which is what the stale request below needs.
  Json expect = Json::object();
  for (const auto& c : plan["changes"]) expect[c["ref"].get<std::string>()] = c["to"];
  Json partial = expect;
  partial.erase(b1 + "/out.1");
  auto stale = send("POST", "/api/groups/" + id + "/apply", Json{{"expect", partial}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(messageOf(stale).find("SXB01 Output 2 was not in the reviewed plan"), std::string::npos)
      << stale.body;
  EXPECT_TRUE(messageOf(stale).ends_with(". Review the new plan and apply again.")) << stale.body;
  // The plan would have moved this device to universe 20, so 0 shows that the check runs before
  // any write to it.
  EXPECT_EQ(get("/api/devices/" + k1 + "/config")["dmx"]["universe"], 0)
      << "a refused apply wrote something";

  // The network stage is left out here and has its own test.
  auto applied = send("POST", "/api/groups/" + id + "/apply",
                      Json{{"expect", expect}, {"skip_network", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  Json answer = decodeJSON(applied.body).value();
  EXPECT_EQ(answer["ok"], true) << applied.body;
  EXPECT_EQ(answer["results"].size(), 3u) << "one post per device";
  EXPECT_EQ(get("/api/devices/" + k2 + "/config")["dmx"]["universe"], 20);
  // Outputs are counted from 0 in the configuration and in the member names, and from 1 in the
  // labels: out.1 is "Output 2".
  EXPECT_EQ(get("/api/devices/" + b1 + "/config")["fixture"]["outputs"][1]["univ"], 21);
  Json replanned = get("/api/groups/" + id + "/plan?refresh=1");
  for (const auto& c : replanned["plan"]["changes"]) EXPECT_EQ(c["state"], "insync") << c.dump();

  // Output 2 moved by hand shows as drift; adopting pins it where it is.
  ASSERT_EQ(
      send("PUT", "/api/patchtable/" + b1, Json{{"blocks", {{{"key", "out.1"}, {"channel", 200}}}}})
          .status,
      200);
  // Returns "missing" instead of throwing, so a member absent from the plan appears in the failure
  // text.
  auto stateOf = [&](const Json& p, const std::string& ref) {
    for (const auto& c : p["changes"])
      if (c["ref"] == ref) return c["state"].get<std::string>();
    return std::string("missing");
  };
  EXPECT_EQ(stateOf(get("/api/groups/" + id + "/plan?refresh=1")["plan"], b1 + "/out.1"), "drift");
  // The change by hand gave a channel and no universe, so the output sits at universe 21, channel
  // 200, and that is the pin adopted. The plan then wants it where it already is, so its state
  // returns to insync.
  auto adopted = send("POST", "/api/groups/" + id + "/adopt", Json{{"refs", {b1 + "/out.1"}}});
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  EXPECT_EQ(decodeJSON(adopted.body).value()["adopted"][b1 + "/out.1"],
            Json::parse(R"({"universe": 21, "channel": 200})"));
  Json after = get("/api/groups/" + id + "/plan?refresh=1")["plan"];
  EXPECT_EQ(stateOf(after, b1 + "/out.1"), "insync") << after.dump();
  EXPECT_EQ(after["group"]["members"][7]["pin"],
            Json::parse(R"({"universe": 21, "channel": 200})"));

  // The three writes match the three devices of the successful apply. The refused apply adds
  // nothing, so there is a single applied event.
  std::map<std::string, int> kinds;
  for (const auto& e : get("/api/events?n=200")) kinds[e["kind"]]++;
  EXPECT_EQ(kinds["group.written"], 3);
  EXPECT_EQ(kinds["group.applied"], 1);
  EXPECT_EQ(kinds["group.adopted"], 1);
}

// The network stage: an address off every local network is skipped unless forced; an
// identity pattern and a loopback base address are written, and the device restarts and
// is seen again with both.
TEST_F(Serve, GroupNetworkStageRenumbersAndWaitsForTheDevice) {
  waitForFleet();
  const std::string h1 = "E8:31:CD:F0:00:02";
  Json group{{"name", "Hoist"},
             {"start", {{"universe", 40}, {"channel", 1}}},
             {"first_universe", 40},
             {"last_universe", 40},
             {"id_pattern", "HOIST{n:02}"},
             {"ip_base", "10.99.0.5"},
             {"ip_gateway", "10.99.0.1"},
             {"members", {{{"ref", h1 + "/hovane.position"}}}}};
  auto created = request(kPort, "POST", "/api/groups", group.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = decodeJSON(created.body).value()["id"];

  // An empty body carries neither a reviewed plan nor skip_network, so the apply is not compared
  // with anything and the network stage runs.
  auto off = request(kPort, "POST", "/api/groups/" + id + "/apply", "{}");
  ASSERT_EQ(off.status, 200) << off.body;
  Json net = decodeJSON(off.body).value()["network"];
  ASSERT_EQ(net.size(), 1u) << off.body;
  EXPECT_TRUE(net[0]["skipped"].get<std::string>().starts_with(
      "10.99.0.5 is not on any network this machine is on"))
      << off.body;
  // Skipping covers the identity as well: the device keeps its old ID although the pattern itself
  // could have been written.
  EXPECT_EQ(get("/api/devices/" + h1)["id"], "SXH01");

  // The update sends the complete group again with two addresses changed. Its member already
  // belongs to this same group, which does not count as a clash.
  group["id"] = id;
  group["ip_base"] = "127.0.0.60";
  group["ip_gateway"] = "127.0.0.1";
  ASSERT_EQ(request(kPort, "PUT", "/api/groups/" + id, group.dump()).status, 200);
  // The device restarts and is waited for until discovery sees it again: up to a wave.
  auto on = request(kPort, "POST", "/api/groups/" + id + "/apply", "{}", {}, 120000);
  ASSERT_EQ(on.status, 200) << on.body;
  Json result = decodeJSON(on.body).value();
  EXPECT_EQ(result["ok"], true) << on.body;
  ASSERT_EQ(result["network"].size(), 1u);
  // The pattern pads the member's number to two digits, so the first member becomes HOIST01 and
  // takes the base address itself.
  EXPECT_EQ(result["network"][0]["id"], "HOIST01");
  EXPECT_EQ(result["network"][0]["ip"], "127.0.0.60");
  EXPECT_FALSE(result["network"][0]["returned"].get<std::string>().empty()) << on.body;
  // The MAC still finds the device after both its ID and its address have changed.
  Json dev = get("/api/devices/" + h1);
  EXPECT_EQ(dev["id"], "HOIST01");
  EXPECT_EQ(dev["last_ip"], "127.0.0.60");
}

TEST_F(Serve, ErrorAnswersAndAssets) {
  auto missing = request(kPort, "GET", "/api/devices/nope");
  EXPECT_EQ(missing.status, 404);
  // Error answers carry this header too, not just successful ones.
  EXPECT_EQ(missing.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(missing.body, "{\"error\":{\"message\":\"no such device\"}}\n");
  // One byte more than 1 MiB, all spaces. The answer is still a JSON error with status 400.
  auto big = request(kPort, "POST", "/api/system/pause", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(decodeJSON(big.body).value()["error"]["message"].get<std::string>().starts_with(
      "malformed body: "));
  // Unknown paths below /api give 404, whereas an unknown path elsewhere gets the page, as checked
  // at the end of this test.
  EXPECT_EQ(request(kPort, "GET", "/api/no/such").status, 404);
  auto wrong = request(kPort, "PUT", "/api/devices");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "GET, HEAD");
  EXPECT_EQ(request(kPort, "GET", "/api/system", "", {{"Origin", "http://evil.example"}}).status,
            403);
  // The manager's own address is accepted as an origin, so a page it served itself can call the
  // API.
  EXPECT_EQ(request(kPort, "GET", "/api/system", "", {{"Origin", "http://127.0.0.1:8420"}}).status,
            200);

  auto page = request(kPort, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  std::string tag = page.headers["etag"];
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(request(kPort, "GET", "/", "", {{"If-None-Match", tag}}).status, 304);
  // A path that matches no file is answered with the start page under the same tag, not with 404.
  auto deep = request(kPort, "GET", "/no/such/file");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.headers["etag"], tag);
  EXPECT_EQ(deep.body, page.body);
}

TEST_F(Serve, StopsPromptlyWithAStreamOpenAndLeavesASoundDatabase) {
  waitForFleet();
  WsClient ws(kPort, "/api/stream");
  ASSERT_EQ(ws.status(), 101);
  // Waiting for the first message makes sure the stream is being served when the signal arrives.
  ASSERT_TRUE(ws.next());
  auto start = std::chrono::steady_clock::now();
  // The 10 seconds limit the wait for the exit; the stricter demand is the 6 seconds checked next.
  EXPECT_EQ(mgr_->stop(SIGINT, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_NE(mgr_->output().find("\nstopping\n"), std::string::npos);
  // The database is examined only after the manager has exited, so the check sees what the
  // shutdown left on disk.
  auto check = testing::runProgram(
      "/usr/bin/sqlite3", {(dir_ / "data" / "corvane.db").string(), "PRAGMA integrity_check;"});
  EXPECT_EQ(check.out, "ok\n");
}

}  // namespace
}  // namespace corvane
