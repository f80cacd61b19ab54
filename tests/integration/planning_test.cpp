// Planning before the hardware, on a real manager over a lumisim fleet: the profile
// catalogue (with the maker's profile list played by a local HTTPS server of the test's own
// CA), placeholders from each source, binding a place to arriving hardware, and project
// files going out and coming back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/feed_ca.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::request;

// Exercises planning through the HTTP API: a test posts a change and then reads its effect back
// through another route, such as the device, the patch table, the groups or a project export. The
// fixture writes certificates and settings before it starts the simulator and the manager, then
// sorts the online devices into kardels_ and hovanes_, which the tests use by index. The profile
// list server is not started with them; a test brings it up when it wants one. Helpers turn
// undecodable answers into null or empty values, so the tests assert on sizes and contents.
constexpr uint16_t kPort = 8420;
// The settings point the manager at this port from the start, though nothing listens there until a
// test calls startFeed() or binds a socket of its own.
constexpr int kFeedPort = 18444;

class Planning : public ::testing::Test {
 protected:
  // Order matters: the certificates and settings.json have to exist before the manager starts. The
  // test body runs only if the fleet came up as three Kardels and one Hovane, since a fatal
  // failure here skips it.
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-planning-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "www/corvane");
    ASSERT_TRUE(testing::makeFeedCertificates(dir_));
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the manager is launched.
    std::ofstream(dir_ / "data/settings.json") << Json{
        {"firmware_feed", fmt::format("https://127.0.0.1:{}", kFeedPort)},
        {"feed_ca_file", (dir_ / "ca.pem").string()}}.dump();
    sim_ = std::make_unique<Child>(LUMISIM_BIN,
                                   std::vector<std::string>{"-n", "4", "-mix", "kardel=3,hovane=1"},
                                   (dir_ / "sim.log").string());
    mgr_ = std::make_unique<Child>(
        CORVANE_BIN,
        std::vector<std::string>{"serve", "-loopback", "-data", (dir_ / "data").string(), "-addr",
                                 "127.0.0.1:" + std::to_string(kPort)},
        (dir_ / "serve.log").string());
    // Gives up quietly after 200 tries, at least 5 s of sleeping; the size checks below then
    // report a manager that did not start.
    for (int i = 0; i < 200 && request(kPort, "GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
    // A failed request gives null, whose size is 0, so it counts as a fleet not yet online and the
    // loop tries again.
    for (int i = 0; i < 100 && get("/api/devices?state=online").size() < 4; ++i)
      std::this_thread::sleep_for(100ms);
    // Whatever is not a Kardel lands in hovanes_, so the two size checks also catch an unexpected
    // type.
    for (const auto& d : get("/api/devices?state=online"))
      (d["fixture"] == "Kardel" ? kardels_ : hovanes_).push_back(d["mac"].get<std::string>());
    ASSERT_EQ(kardels_.size(), 3u);
    ASSERT_EQ(hovanes_.size(), 1u);
    // Sorted so that an index means the same device whatever order the manager lists them in.
    std::sort(kardels_.begin(), kardels_.end());
  }
  // The children are let go before their folder is removed. feed_ is null in tests that did not
  // start it, and resetting a null pointer does nothing.
  void TearDown() override {
    mgr_.reset();
    sim_.reset();
    feed_.reset();
    fs::remove_all(dir_);
  }

  // Serves the www folder and returns when the server's log begins with the line "ready". After
  // 100 tries, about 5 s, it returns all the same, and the caller's update request is what fails.
  void startFeed() {
    feed_ = std::make_unique<Child>(
        "/usr/bin/python3",
        std::vector<std::string>{FEED_SERVER, "127.0.0.1", std::to_string(kFeedPort),
                                 (dir_ / "www").string(), (dir_ / "feed.pem").string(),
                                 (dir_ / "feed.key").string()},
        (dir_ / "feed.log").string());
    for (int i = 0; i < 100; ++i) {
      // Opened anew on each try, because a stream that has met the end of the file would not read
      // on by itself.
      std::ifstream in(dir_ / "feed.log");
      std::string l;
      if (std::getline(in, l) && l == "ready") return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Drops the status code; tests that care about it call request() directly.
  Json get(const std::string& path) {
    return decodeJSON(request(kPort, "GET", path).body).value_or(Json());
  }
  testing::HttpReply post(const std::string& path, const Json& body) {
    return request(kPort, "POST", path, body.dump(), {{"Content-Type", "application/json"}}, 40000);
  }
  // Falls back to the whole body, so a failed comparison shows what was really answered.
  static std::string message(const testing::HttpReply& r) {
    auto j = decodeJSON(r.body);
    return j && j->contains("error") ? (*j)["error"]["message"].get<std::string>() : r.body;
  }
  Json device(const std::string& mac) { return get("/api/devices/" + mac); }
  // Keeps the order of the answer, which the tests match against numbered names and addresses. An
  // answer without "added" gives an empty list, so callers check the size before they index.
  std::vector<std::string> added(const testing::HttpReply& r) {
    auto j = decodeJSON(r.body).value_or(Json());
    std::vector<std::string> out;
    for (const auto& m : j["added"]) out.push_back(m.get<std::string>());
    return out;
  }
  // Asks for a refreshed table on each call, so a change made just before is seen. An unknown MAC
  // gives null, and a lookup in it yields null again, so a comparison fails without an exception.
  Json tableRow(const std::string& mac) {
    for (const auto& row : get("/api/patchtable?refresh=1"))
      if (row["mac"] == mac) return row;
    return Json();
  }
  // Keyed by name because importing a project gives groups new ids. The map holds whole groups, so
  // two snapshots can be compared with ==.
  std::map<std::string, Json> groupsByName() {
    std::map<std::string, Json> out;
    for (const auto& g : get("/api/groups")) out[g["name"].get<std::string>()] = g;
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Child> feed_, sim_, mgr_;
  std::vector<std::string> kardels_, hovanes_;
};

// Follows the size of the list: four built-ins, still four when a local file takes over one id,
// five once the profile list adds an entry. The files are written while the manager runs, so the
// changes have to show without a restart.
TEST_F(Planning, CatalogueListsBuiltInsAndLocalFilesAndUpdatesFromTheProfileList) {
  auto list = get("/api/catalog");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // The same index is used after the override below, so the local profile has to take the
  // built-in's place in the order.
  EXPECT_EQ(list[2]["id"], "kardel-pxb2");
  EXPECT_EQ(list[2]["source"], "built-in");
  EXPECT_EQ(list[2]["personalities"], 9);
  EXPECT_EQ(list[2]["modes"][1]["name"], "Full Pixel + Macro");

  fs::create_directories(dir_ / "data/profiles");
  // Carries the id of a built-in profile, so it replaces that entry and does not add a fifth.
  std::ofstream(dir_ / "data/profiles/k.json")
      << R"({"id":"kardel-pxb2","name":"Our Kardel","fixture":"Kardel","config":{"dmx":{"universe":9}}})";
  std::ofstream(dir_ / "data/profiles/empty.json")
      << R"({"id":"bare","name":"Bare","fixture":"Kardel","config":{}})";
  list = get("/api/catalog");
  ASSERT_EQ(list.size(), 4u) << "a local file without config keys is left out";
  EXPECT_EQ(list[2]["name"], "Our Kardel");
  EXPECT_EQ(list[2]["source"], "local");

  // The maker's list: written into the profiles folder, "../x" staying inside it.
  std::ofstream(dir_ / "www/corvane/profiles.json")
      << Json::array({Json{{"id", "../x"},
                           {"name", "X"},
                           {"fixture", "Kardel"},
                           {"config", {{"dmx", {{"universe", 1}}}}}},
                      Json{{"id", "a/x"},
                           {"name", "Y"},
                           {"fixture", "Kardel"},
                           {"config", {{"dmx", {{"universe", 2}}}}}},
                      Json{{"id", "no-config"}, {"fixture", "Kardel"}}});
  // The list file is already in place but no server listens yet, so this tests the failed
  // connection alone.
  auto down = post("/api/catalog/update", Json::object());
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(message(down).starts_with("could not reach the profile list: ")) << down.body;

  startFeed();
  auto up = post("/api/catalog/update", Json::object());
  ASSERT_EQ(up.status, 200) << up.body;
  auto answer = decodeJSON(up.body).value();
  // Of the three entries, "../x" and "a/x" both come down to x.json. The first is written, the
  // second is skipped, and so is the one without a config: 1 + 2 = 3.
  EXPECT_EQ(answer["updated"], 1);
  EXPECT_EQ(answer["skipped"], 2) << "the second entry for x.json and the one without config";
  EXPECT_TRUE(fs::exists(dir_ / "data/profiles/x.json"));
  // Taken literally, "../x" under data/profiles would be data/x.json; that path and the one above
  // it are both checked.
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  EXPECT_FALSE(fs::exists(dir_ / "data/x.json"));
  list = get("/api/catalog");
  EXPECT_EQ(list.size(), 5u);

  // The server keeps running, so the manager reaches it and finds no list, which is a 404 and not
  // the 502 of an unreachable server.
  fs::remove(dir_ / "www/corvane/profiles.json");
  auto missing = post("/api/catalog/update", Json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing),
            "there is no published profile list yet — the built-in ones are all there is");
}

// The update runs on a second thread, since it blocks until the manager gives up, while the main
// thread checks that other requests are still served.
TEST_F(Planning, AProfileListThatNeverAnswersEndsIn502WhileTheRestAnswers) {
  // A server that accepts and then says nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kFeedPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept() is never called. The kernel completes the TCP connection from the backlog, so
  // connecting succeeds and the TLS handshake then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Written by the thread and read only after join(), so it needs no lock.
  std::optional<testing::HttpReply> slow;
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { slow = post("/api/catalog/update", Json::object()); });
  // Leaves the update time to get stuck before the other requests are tried.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(kPort, "GET", "/api/catalog").status, 200);
  // Joined before the listener is closed: closing it sooner would reset the waiting connection and
  // end the update for another reason than the manager's own time limit.
  t.join();
  ::close(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow->status, 502) << slow->body;
  EXPECT_LT(took, 35s);
}

// Makes three placeholders from each source in turn and checks names, type and address, then sends
// a table of requests that have to be refused. Keys made early are used again later: keys[0] as a
// forbidden template and bars[1] for the edit at the end.
TEST_F(Planning, PlaceholdersFromEachSourceAndTheirRefusals) {
  // From a real device as template.
  auto fromDevice =
      post("/api/devices/planned",
           {{"source", "device"}, {"template", kardels_[0]}, {"count", 3}, {"channel", 1}});
  ASSERT_EQ(fromDevice.status, 200) << fromDevice.body;
  auto keys = added(fromDevice);
  ASSERT_EQ(keys.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto d = device(keys[i]);
    // No prefix was given, so PLAN is the default; numbering starts at 1 with two digits, PLAN01
    // to PLAN03.
    EXPECT_EQ(d["id"], fmt::format("PLAN{:02d}", i + 1));
    EXPECT_EQ(d["state"], "planned");
    EXPECT_EQ(d["fixture"], "Kardel");
  }
  // From a catalogue profile, laid end to end from channel 10 in universe 3.
  auto fromProfile = post("/api/devices/planned", {{"source", "catalog"},
                                                   {"profile", "kardel-pxb2"},
                                                   {"count", 3},
                                                   {"prefix", "BAR"},
                                                   {"universe", 3},
                                                   {"channel", 10}});
  ASSERT_EQ(fromProfile.status, 200) << fromProfile.body;
  auto bars = added(fromProfile);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(device(bars[2])["id"], "BAR03");
  auto row = tableRow(bars[0]);
  ASSERT_TRUE(row.contains("layout")) << row.dump();
  std::vector<int> starts;
  for (const auto& b : row["layout"]["blocks"]) starts.push_back(b["channel"].get<int>());
  // The first block starts at the requested channel and the next ones follow without a gap: 10 +
  // 120 = 130, then 130 + 6 = 136.
  EXPECT_EQ(starts, (std::vector<int>{10, 130, 136})) << row.dump();
  EXPECT_EQ(row["layout"]["universe"], 3);

  // A static address is the first of a run: one address each.
  auto hoists = post("/api/devices/planned", {{"source", "catalog"},
                                              {"profile", "hovane-hoist-v5"},
                                              {"count", 3},
                                              {"dhcp", false},
                                              {"ip", "10.0.7.20"},
                                              {"mask", "255.255.255.0"}});
  ASSERT_EQ(hoists.status, 200) << hoists.body;
  EXPECT_EQ(device(added(hoists)[0])["fixture"], "Hovane");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(tableRow(added(hoists)[i])["static_ip"], fmt::format("10.0.7.{}", 20 + i));

  // From a backup file downloaded from a device.
  auto backup = request(kPort, "GET", "/api/devices/" + hovanes_[0] + "/backup");
  ASSERT_EQ(backup.status, 200);
  // The backup is sent back as it was downloaded, and no fixture type is given: it has to come
  // from the file itself.
  auto fromFile = post("/api/devices/planned", {{"source", "import"},
                                                {"config", decodeJSON(backup.body).value()},
                                                {"count", 3},
                                                {"prefix", "HOIST"}});
  ASSERT_EQ(fromFile.status, 200) << fromFile.body;
  EXPECT_EQ(device(added(fromFile)[1])["fixture"], "Hovane");

  struct {
    Json body;
    int status;
    std::string message;
  } refused[] = {
      {{{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 0}},
       400,
       "count must be between 1 and 512"},
      {{{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 513}},
       400,
       "count must be between 1 and 512"},
      {{{"source", "device"}, {"template", keys[0]}, {"count", 1}},
       400,
       "the template has to be a real device, not another placeholder"},
      {{{"source", "device"}, {"template", "E8:31:CD:00:00:99"}, {"count", 1}},
       404,
       "no such template device"},
      {{{"source", "catalog"}, {"profile", "nope"}, {"count", 1}}, 404, "no such profile: nope"},
      {{{"source", "import"},
        {"config", {{"network", {{"dhcp", true}}}, {"fixture_type", "Kardel"}}},
        {"count", 1}},
       400,
       "no fixture or dmx section in that file — is it a device backup?"},
      {{{"source", "import"}, {"config", {{"dmx", {{"universe", 1}}}}}, {"count", 1}},
       400,
       "that file does not say which fixture it is for"},
      {{{"source", "import"}, {"config", Json::object()}, {"count", 1}},
       400,
       "the file has no configuration in it"},
      {{{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 1}, {"universe", 40000}},
       400,
       "universe must be between 0 and 32767"},
      {{{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 1}, {"channel", 600}},
       400,
       "channel must be between 1 and 512"},
      // What the source itself carries is checked as strictly as the request's own fields.
      {{{"source", "import"},
        {"config", {{"fixture_type", "Hovane"}, {"dmx", {{"universe", 40000}}}}},
        {"count", 1}},
       400,
       "the planned Hovane PLAN01: dmx.universe 40000 is out of range (0 to 32767)"},
      {{{"source", "import"},
        {"config",
         {{"fixture_type", "Hovane"},
          {"fixture", {{"personality", 3}, {"positionStart", 512}, {"controlStart", 1}}}}},
        {"count", 1}},
       400,
       "the planned Hovane PLAN01: Position at channel 512: its 2 channels would end at 513, past "
       "512"},
      {{{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 1}, {"ip", "banana"}},
       400,
       "the planned Kardel PLAN01: network.ip \"banana\" is not an IPv4 address"},
      {{{"source", "catalog"},
        {"profile", "kardel-pxb2"},
        {"count", 1},
        {"ip", "10.0.7.20"},
        {"mask", "255.0.255.0"}},
       400,
       "the planned Kardel PLAN01: network.subnet \"255.0.255.0\" is not a subnet mask such as "
       "255.255.255.0"},
  };
  // Taken after the accepted requests, so what is compared is the effect of the refused ones
  // alone.
  const size_t before = get("/api/devices").size();
  // Checked with EXPECT, so one wrong row does not hide the rows after it.
  for (const auto& c : refused) {
    auto r = post("/api/devices/planned", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(message(r), c.message) << c.body.dump();
  }
  EXPECT_EQ(get("/api/devices").size(), before) << "no refusal added anything";

  // A held edit on a placeholder is kept in its planned document.
  auto edit = post("/api/devices/" + bars[1] + "/patch", {{"universe", 7}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  // The three bars were laid out in universe 3, so a 7 here can only come from the edit.
  EXPECT_EQ(tableRow(bars[1])["layout"]["universe"], 7);
}

// Gives each device a part: keys[0] is planned, grouped and bound to kardels_[0]; keys[1] is bound
// to a fixture that never answers; kardels_[2] is the target that is already taken, and
// kardels_[1] the working fixture whose place may not be given away. The refusals come before the
// successful bind, because that bind removes the placeholder they need.
TEST_F(Planning, BindingHandsAPlaceToArrivingHardware) {
  auto made = post("/api/devices/planned", {{"source", "catalog"},
                                            {"profile", "kardel-pxb2"},
                                            {"count", 2},
                                            {"universe", 5},
                                            {"channel", 20}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto keys = added(made);
  // The group starts at universe 6, channel 1, while its member was made at universe 5, channel
  // 20, so the plan has one move to propose.
  auto g = post("/api/groups", {{"name", "Truss"},
                                {"first_universe", 0},
                                {"last_universe", 9},
                                {"start", {{"universe", 6}, {"channel", 1}}},
                                {"members", {{{"ref", keys[0] + "/kardel.strip"}}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string truss = decodeJSON(g.body).value()["id"];

  // A placeholder is planned and applied like hardware; the apply is held in its document.
  Json plan = get("/api/groups/" + truss + "/plan?refresh=1")["plan"];
  ASSERT_EQ(plan["changes"].size(), 1u) << plan.dump();
  EXPECT_EQ(plan["changes"][0]["from"], (Json{{"universe", 5}, {"channel", 20}})) << plan.dump();
  EXPECT_EQ(plan["changes"][0]["to"], (Json{{"universe", 6}, {"channel", 1}})) << plan.dump();
  // One pair whose first item is a string becomes an object, here from the ref to its planned
  // address. It is built from the plan just read, so it repeats exactly what the manager proposed.
  Json expect = {{plan["changes"][0]["ref"].get<std::string>(), plan["changes"][0]["to"]}};
  auto applied = post("/api/groups/" + truss + "/apply", {{"expect", expect}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(decodeJSON(applied.body).value()["results"][0]["held"], true) << applied.body;
  EXPECT_EQ(tableRow(keys[0])["layout"]["universe"], 6);
  // Held, not recorded as applied: it stays where the plan put it, still "unmanaged".
  Json replanned = get("/api/groups/" + truss + "/plan?refresh=1")["plan"];
  EXPECT_EQ(replanned["changes"][0]["from"], replanned["changes"][0]["to"]) << replanned.dump();
  EXPECT_EQ(replanned["changes"][0]["state"], "unmanaged") << replanned.dump();
  // Puts kardels_[2] in a group of its own, which is what makes it "already patched" for the bind
  // below.
  auto other = post("/api/groups", {{"name", "Side"},
                                    {"first_universe", 0},
                                    {"last_universe", 9},
                                    {"members", {{{"ref", kardels_[2] + "/kardel.strip"}}}}});
  ASSERT_EQ(other.status, 200) << other.body;

  // Refusals first: nothing moves.
  auto patched = post("/api/devices/" + keys[0] + "/bind", {{"to", kardels_[2]}});
  EXPECT_EQ(patched.status, 409);
  EXPECT_TRUE(message(patched).starts_with("already patched: ")) << patched.body;
  auto otherType = post("/api/devices/" + keys[0] + "/bind", {{"to", hovanes_[0]}});
  EXPECT_EQ(otherType.status, 409);
  EXPECT_NE(message(otherType).find("the footprints would not match"), std::string::npos);
  // Here the place being given away belongs to a real device, not to a placeholder.
  auto answering = post("/api/devices/" + kardels_[1] + "/bind", {{"to", kardels_[0]}});
  EXPECT_EQ(answering.status, 409) << "a working fixture's place is not handed over";
  EXPECT_NE(message(answering).find(" is answering — "), std::string::npos);
  // Both sides are checked after the refusals: the placeholder still exists and the group still
  // points at it.
  EXPECT_EQ(device(keys[0])["state"], "planned");
  EXPECT_EQ(groupsByName()["Truss"]["members"][0]["ref"], keys[0] + "/kardel.strip");

  // With push set, the bind also writes the place's settings to the device. One group member
  // pointed at the placeholder, hence one moved.
  auto bound = post("/api/devices/" + keys[0] + "/bind", {{"to", kardels_[0]}, {"push", true}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  auto b = decodeJSON(bound.body).value();
  EXPECT_EQ(b["moved"], 1);
  EXPECT_EQ(b["wrote"], "DMX settings");
  EXPECT_EQ(b["write_error"], "");
  // The placeholder is used up by the bind, so its key no longer names a device.
  EXPECT_EQ(request(kPort, "GET", "/api/devices/" + keys[0]).status, 404);
  EXPECT_EQ(groupsByName()["Truss"]["members"][0]["ref"], kardels_[0] + "/kardel.strip");
  auto cfg = get("/api/devices/" + kardels_[0] + "/config");
  // Universe 6 comes from the group's plan held on the placeholder, not from the 5 it was created
  // with, so the held change went along with the place.
  EXPECT_EQ(cfg["dmx"]["universe"], 6) << cfg.dump();
  auto layout = tableRow(kardels_[0])["layout"];
  EXPECT_EQ(layout["blocks"][0]["channel"], 1) << layout.dump();

  // A place handed to a fixture that is not answering: bound, nothing written.
  auto file =
      Json{{"schema", 1},
           {"name", "spares"},
           {"fixtures", {{{"mac", "E8:31:CD:AA:00:01"}, {"id", "SPARE"}, {"fixture", "Kardel"}}}}};
  // Importing a project is a way to make a real MAC known without any hardware behind it; the
  // simulated devices all answer and could not play this part.
  ASSERT_EQ(post("/api/project/import", {{"project", file}}).status, 200);
  auto quiet =
      post("/api/devices/" + keys[1] + "/bind", {{"to", "E8:31:CD:AA:00:01"}, {"push", true}});
  // The bind succeeds although the write cannot: the failure is reported in write_error, not in
  // the status.
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  auto q = decodeJSON(quiet.body).value();
  EXPECT_EQ(q["wrote"], "");
  EXPECT_EQ(q["write_error"], "SPARE stopped answering before its settings could be written");
}

// Exports a project, tries damaged copies of it, clears the manager and imports the file, then
// compares the result with the snapshot taken beforehand. The last import repeats the same file on
// a manager that already holds everything in it.
TEST_F(Planning, AProjectGoesOutAndComesBackWhole) {
  auto made =
      post("/api/devices/planned",
           {{"source", "catalog"}, {"profile", "kardel-pxb2"}, {"count", 2}, {"channel", 1}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto keys = added(made);
  // One member is a pinned placeholder and the other a real device without a pin, so the later
  // comparison of members covers both kinds.
  ASSERT_EQ(
      post("/api/groups",
           {{"name", "Truss"},
            {"first_universe", 0},
            {"last_universe", 9},
            {"members",
             {{{"ref", keys[0] + "/kardel.strip"}, {"pin", {{"universe", 2}, {"channel", 5}}}},
              {{"ref", kardels_[0] + "/kardel.strip"}}}}})
          .status,
      200);
  ASSERT_EQ(post("/api/groups", {{"name", "Hoists"},
                                 {"first_universe", 0},
                                 {"last_universe", 9},
                                 {"members", {{{"ref", hovanes_[0] + "/hovane.position"}}}}})
                .status,
            200);
  // Used twice: compared whole after the refused imports, ids included, and by members alone after
  // the real one.
  const auto before = groupsByName();

  auto exported = request(kPort, "GET", "/api/project/export?name=Main%20Stage%3A%20Friday");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The query decodes to "Main Stage: Friday". In the file name the space becomes a hyphen, and so
  // do the colon and the space after it together.
  EXPECT_TRUE(exported.headers["content-disposition"].starts_with(
      "attachment; filename=\"Main-Stage-Friday-"))
      << exported.headers["content-disposition"];
  auto file = decodeJSON(exported.body).value();
  EXPECT_EQ(file["schema"], 1);
  // Exporting under a name also makes it the manager's current project name.
  EXPECT_EQ(get("/api/system")["project"], "Main Stage: Friday");
  for (const auto& f : file["fixtures"]) {
    if (f["mac"] == kardels_[0]) {
      EXPECT_TRUE(f["config"].contains("dmx")) << f.dump();
      EXPECT_FALSE(f["config"].contains("network")) << "no credentials leave with a project";
    }
  }

  // Refused files change nothing.
  auto bad = file;
  // Each refused file starts as a copy of the good export with one thing changed, so the refusal
  // can be put down to that change.
  bad["schema"] = 2;
  auto r = post("/api/project/import", {{"project", bad}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "this file is a version 2 project and Corvane reads version 1");
  r = post("/api/project/import", {{"project", {{"schema", 1}, {"name", "empty"}}}});
  EXPECT_EQ(message(r), "there is no project in that file");
  bad = file;
  // The backward range comes after two valid groups. Had those been imported before the error was
  // found, they would have new ids and the comparison with the snapshot below would fail.
  bad["groups"].push_back(Json{{"name", "Third"}, {"first_universe", 4}, {"last_universe", 2}});
  r = post("/api/project/import", {{"project", bad}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "group Third: universe range 4-2 runs backwards");
  bad = file;
  // Turns the first entry into a placeholder that carries the MAC of a simulated device.
  bad["fixtures"][0]["planned"] = true;
  bad["fixtures"][0]["mac"] = kardels_[1];
  r = post("/api/project/import", {{"project", bad}});
  EXPECT_EQ(r.status, 400) << "a real MAC never becomes a placeholder";
  EXPECT_EQ(groupsByName(), before);

  // A new project clears the groups and placeholders; opening the file brings them back.
  auto fresh = post("/api/project/new", {{"name", "Blank"}, {"devices", false}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(decodeJSON(fresh.body).value()["placeholders"], 2);
  EXPECT_TRUE(get("/api/groups").empty());
  EXPECT_EQ(request(kPort, "GET", "/api/devices/" + keys[0]).status, 404);

  auto opened = post("/api/project/import", {{"project", file}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto report = decodeJSON(opened.body).value();
  EXPECT_EQ(report["groups"], 2);
  EXPECT_EQ(report["stood_in_for"].size(), 2u);
  // The four matched are the simulated devices, three Kardels and one Hovane; the two stood in for
  // are the placeholders.
  EXPECT_EQ(report["matched"].size(), 4u);
  EXPECT_EQ(device(keys[0])["state"], "planned");
  auto after = groupsByName();
  ASSERT_EQ(after.size(), 2u);
  for (auto& [name, g] : after) {
    EXPECT_NE(g["id"], before.at(name)["id"]) << "opened groups get new ids";
    // Members refer to devices by MAC or placeholder key, so equality here also shows that the
    // placeholders came back under their old keys.
    EXPECT_EQ(g["members"], before.at(name)["members"]) << name;
  }
  // The placeholders' planned documents came back: their patch rows are the same.
  auto again = decodeJSON(request(kPort, "GET", "/api/project/export?name=x").body).value();
  // Keeps the placeholders only, keyed by MAC, so the order of the fixtures in the file does not
  // matter while each entry is compared whole.
  auto fixtures = [](const Json& f) {
    Json out = Json::object();
    for (const auto& x : f["fixtures"])
      if (x.value("planned", false)) out[x["mac"].get<std::string>()] = x;
    return out;
  };
  EXPECT_EQ(fixtures(again), fixtures(file));

  // Opening it a second time counts everything as here already.
  auto twice = decodeJSON(post("/api/project/import", {{"project", file}}).body).value();
  // Each fixture in the file has to fall into one of the two lists, so their sizes add up to the
  // file's and "expected" stays empty.
  EXPECT_EQ(twice["matched"].size() + twice["stood_in_for"].size(), file["fixtures"].size());
  EXPECT_TRUE(twice["expected"].empty());
}

// Whatever this manager exports it opens again: 600 fixtures in 40 groups, with pins and
// planned documents, survive export → new → import unchanged.
TEST_F(Planning, ALargeProjectRoundTrips) {
  // Even numbers become placeholders and odd ones real MACs, 300 of each. The numbers are spread
  // over two hex bytes to keep the MACs unique: 301 gives E8:31:CD:EE:01:2D.
  Json fixtures = Json::array(), groups = Json::array();
  for (int i = 0; i < 600; ++i) {
    const bool planned = i % 2 == 0;
    const std::string mac = planned ? fmt::format("PLAN-{:08x}", i)
                                    : fmt::format("E8:31:CD:EE:{:02X}:{:02X}", i >> 8, i & 0xFF);
    Json f = {{"mac", mac}, {"id", fmt::format("FX{:04d}", i)}, {"fixture", "Kardel"}};
    // Values vary with i, so a document returned to the wrong fixture is likely to differ:
    // universes run from 0 to 149 and rgbw from 1 to 7.
    Json cfg = {{"fixture", {{"personality", 2}, {"rgbw", 1 + i % 7}}},
                {"dmx", {{"universe", i / 4}, {"input", 2}}}};
    if (planned) {
      f["planned"] = true;
      // Each planned address is different, and the last number stays within 1 to 250: i = 598
      // gives 10.0.2.99.
      cfg["network"] = {{"dhcp", false}, {"ip", fmt::format("10.0.{}.{}", i / 250, i % 250 + 1)}};
      cfg["_planned_net"] = "10.0.0.0/16";
    }
    f["config"] = cfg;
    // Has to agree with the config above: idx 2 is its personality, and the sections add up to the
    // footprint, 120 + 6 + 7 = 133.
    f["personalities"] = Json::array({{{"idx", 2},
                                       {"name", "Full Pixel + Macro"},
                                       {"footprint", 133},
                                       {"sections", {120, 6, 7}}}});
    fixtures.push_back(f);
  }
  // 40 groups of 15 take each of the 600 fixtures exactly once. Each group has ten universes to
  // itself, from 0-9 up to 390-399, so the ranges do not overlap.
  for (int g = 0; g < 40; ++g) {
    Json members = Json::array();
    for (int i = g * 15; i < g * 15 + 15; ++i) {
      Json m = {{"ref", fixtures[i]["mac"].get<std::string>() + "/kardel.strip"}};
      // Pins the first member of each group, at the address where the group itself starts.
      if (i % 15 == 0) m["pin"] = {{"universe", g * 10}, {"channel", 1}};
      members.push_back(m);
    }
    groups.push_back({{"name", fmt::format("G{:02d}", g)},
                      {"first_universe", g * 10},
                      {"last_universe", g * 10 + 9},
                      {"start", {{"universe", g * 10}, {"channel", 1}}},
                      {"members", members}});
  }
  Json file = {{"schema", 1}, {"name", "Big"}, {"groups", groups}, {"fixtures", fixtures}};
  auto opened = post("/api/project/import", {{"project", file}});
  // Only the beginning of the answer is printed, since a reply about 600 fixtures could be very
  // long.
  ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 300);

  // Reduces a project to what has to survive: members by group name, and config with personalities
  // by placeholder key. Ids are left out because an import changes them.
  auto shape = [](const Json& project) {
    Json out = {{"groups", Json::object()}, {"planned", Json::object()}};
    for (const auto& g : project["groups"])
      out["groups"][g["name"].get<std::string>()] = g["members"];
    for (const auto& f : project["fixtures"])
      if (f.value("planned", false))
        out["planned"][f["mac"].get<std::string>()] = {f["config"], f["personalities"]};
    return out;
  };
  // The round trip is judged between two exports, not against the hand-made file, so anything the
  // manager fills in on the first import is present on both sides.
  auto first = decodeJSON(request(kPort, "GET", "/api/project/export?name=Big").body).value();
  EXPECT_EQ(first["groups"].size(), 40u);
  EXPECT_EQ(first["fixtures"].size(), 600u + 4u) << "the lumisim fleet is in the project too";
  // Cleared between the two exports, so the groups and placeholders in the second can only have
  // come from the import.
  ASSERT_EQ(post("/api/project/new", {{"name", "x"}, {"devices", true}}).status, 200);
  auto again = post("/api/project/import", {{"project", first}});
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 300);
  auto second = decodeJSON(request(kPort, "GET", "/api/project/export?name=Big").body).value();
  EXPECT_EQ(shape(second), shape(first));
  // Two empty shapes would be equal as well; the count shows that all 300 placeholders were really
  // compared.
  EXPECT_EQ(shape(first)["planned"].size(), 300u);
}

}  // namespace
}  // namespace corvane
