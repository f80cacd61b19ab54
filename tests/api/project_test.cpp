// Opening a project file: every entry checked before anything changes, a file of more
// entries than a show holds refused before it is built, MACs taken in their canonical form,
// and an export opening again on the manager that wrote it. Over a real database, no
// sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "api/planned_rules.hpp"
#include "api/server.hpp"
#include "common/json.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"
#include "store/temp_dir.hpp"

namespace corvane::api {
namespace {

using ::testing::HasSubstr;

class ProjectImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::DB::Open(dir_.file("corvane.db")).value();
    reg_ = device::NewRegistry(*db_, clock_, Logger(LogLevel::Error)).value();
    srv_ = std::make_unique<Server>(*reg_, *db_, std::vector<discovery::Interface>{}, ":8420",
                                    Logger(LogLevel::Error), clock_);
  }
  HttpResponse post(const std::string& target, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    EXPECT_TRUE(setTarget(r, target));
    r.body = body;
    return srv_->Handle(r);
  }
  static std::string message(const HttpResponse& r) {
    return decodeJSON(r.content()).value()["error"]["message"];
  }
  static Json project(Json fixtures) {
    return {{"project",
             {{"schema", 1}, {"name", "Show"}, {"groups", Json::array()}, {"fixtures", fixtures}}}};
  }

  corvane::testing::TempDir dir_;
  ManualClock clock_{fromUnix(1'800'000'000)};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ProjectImport, AnEntryWithSettingsOutOfRangeRefusesTheWholeFile) {
  const Json good = {{"mac", "E8:31:CD:00:00:01"}, {"id", "SXH01"}, {"fixture", "Hovane"}};
  ASSERT_EQ(post("/api/project/import", project(Json::array({good})).dump()).status, 200);
  const size_t before = reg_->Records().size();

  struct Case {
    Json entry;
    const char* says;
  } cases[] = {
      {{{"mac", "PLAN-0000abcd"},
        {"id", "PLAN01"},
        {"fixture", "Hovane"},
        {"planned", true},
        {"config", {{"dmx", {{"universe", 40000}}}}}},
       "fixture \"PLAN01\": dmx.universe 40000 is out of range (0 to 32767)"},
      {{{"mac", "E8:31:CD:00:00:02"},
        {"id", "SXH02"},
        {"fixture", "Hovane"},
        {"config", {{"network", {{"ip", "10.0.0.999"}}}}}},
       "fixture \"SXH02\": network.ip \"10.0.0.999\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/project/import", project(Json::array({good, c.entry})).dump());
    EXPECT_EQ(r.status, 400) << r.content();
    EXPECT_EQ(message(r), c.says);
  }
  EXPECT_EQ(reg_->Records().size(), before) << "the project open before is untouched";
}

// A file written by a build that kept MACs as its devices sent them opens under the one
// form replies are kept in: its fixtures, its groups' members, and the device's next reply
// all name one record.
TEST_F(ProjectImport, MACsSpelledWithDashesOpenUnderTheCanonicalMAC) {
  Json file = project(Json::array({
      {{"mac", "e8-31-cd-12-34-56"}, {"id", "SXK06"}, {"name", "Truss L"}, {"fixture", "Kardel"}},
      {{"mac", "E8:31:cd:12:34:56"}, {"id", "SXK06"}, {"fixture", "Kardel"}},
  }));
  file["project"]["groups"] =
      Json::array({{{"name", "Truss"},
                    {"members", Json::array({{{"ref", "e8-31-cd-12-34-56/kardel.strip"}},
                                             {{"ref", "E8:31:CD:12:34:56/kardel.strip"}}})}}});
  auto r = post("/api/project/import", file.dump());
  ASSERT_EQ(r.status, 200) << r.content();

  ASSERT_EQ(reg_->Records().size(), 1u);
  EXPECT_EQ(reg_->Records()[0]->MAC, "E8:31:CD:12:34:56");
  EXPECT_EQ(reg_->Records()[0]->Name, "Truss L");
  auto stored = db_->LoadDevices().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].MAC, "E8:31:CD:12:34:56");
  auto groups = db_->ListGroups().value();
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].Members.size(), 1u);
  EXPECT_EQ(groups[0].Members[0].Ref, "E8:31:CD:12:34:56/kardel.strip");

  reg_->Observe(discovery::Reply{.ID = "SXK06", .MAC = "e8-31-cd-12-34-56", .Fixture = "Kardel"});
  EXPECT_EQ(reg_->Records().size(), 1u);
  EXPECT_EQ(reg_->Records()[0]->State, device::State::Online);
}

// Devices here that the project names, as a fixture or a group's member, are held by the
// store from then on, even those that have answered only once.
TEST_F(ProjectImport, DevicesTheProjectNamesAreKept) {
  for (const char* mac : {"AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02", "AA:BB:CC:00:00:03"})
    reg_->Observe(discovery::Reply{.ID = "SXK06", .MAC = mac, .Fixture = "Kardel"});
  ASSERT_TRUE(db_->LoadDevices().value().empty());
  Json file = project(
      Json::array({{{"mac", "aa-bb-cc-00-00-01"}, {"id", "SXK06"}, {"fixture", "Kardel"}}}));
  file["project"]["groups"] =
      Json::array({{{"name", "Truss"},
                    {"members", Json::array({{{"ref", "AA:BB:CC:00:00:02/kardel.strip"}}})}}});
  auto r = post("/api/project/import", file.dump());
  ASSERT_EQ(r.status, 200) << r.content();
  std::vector<std::string> stored;
  const auto rows = db_->LoadDevices().value();
  for (const auto& d : rows) stored.push_back(d.MAC);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"}));
}

TEST_F(ProjectImport, MoreEntriesThanAShowHoldsAreRefusedBeforeBuildingThem) {
  std::string many = R"({"project":{"schema":1,"fixtures":[)";
  for (size_t i = 0; i <= kMostProjectFixtures; ++i) many += i ? ",{}" : "{}";
  many += "]}}";
  auto r = post("/api/project/import", many);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(message(r), HasSubstr("more than 20000 fixtures"));

  // The count is of the project's own lists, at any nesting of their entries.
  EXPECT_TRUE(checkProjectEntries(R"({"project":{"fixtures":[{"a":[1,2,3]},{}]}})", 2, 2));
  EXPECT_FALSE(checkProjectEntries(R"({"project":{"groups":[{},{},{}]}})", 2, 2));
  EXPECT_TRUE(checkProjectEntries(R"({"other":{"fixtures":[{},{},{}]}})", 2, 2));
  // Tiny entries under a key the decoder ignores would still be built: the tree's size
  // counts them wherever they are.
  std::string elsewhere = R"({"project":{"schema":1,"fixtures":[]},"other":[)";
  for (size_t i = 0; i < (kMostProjectTree / 112) + 1; ++i) elsewhere += i ? ",{}" : "{}";
  elsewhere += "]}";
  auto refused = checkProjectEntries(elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("more entries than this manager opens"));
  EXPECT_TRUE(checkProjectEntries("not json", 2, 2));
}

// Export, new project, import on the manager that wrote the file, over a fleet holding a
// device whose replies spell its MAC with "-": the file opens again, with the device and
// its group. The device is not reachable, so nothing is asked of the network.
class ProjectRoundTrip : public ProjectImport {
 protected:
  void SetUp() override {
    ProjectImport::SetUp();
    pool_ = std::make_unique<devclient::Pool>(io_.get_executor(), clock_);
    srv_->SetPool(pool_.get(), io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    srv_->Stop();
    work_.reset();
    io_.stop();
    thread_.join();
    srv_.reset();
    pool_.reset();
  }
  HttpResponse call(const std::string& method, const std::string& target, std::string body = "") {
    HttpRequest r;
    r.method = method;
    EXPECT_TRUE(setTarget(r, target));
    r.body = std::move(body);
    return boost::asio::co_spawn(io_, srv_->HandleAsync(std::move(r)), boost::asio::use_future)
        .get();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::unique_ptr<devclient::Pool> pool_;
  std::thread thread_;
};

TEST_F(ProjectRoundTrip, AFleetWithADashedMACOpensAgain) {
  discovery::Reply r{.ID = "SXK06", .MAC = "e8-31-cd-12-34-56", .Fixture = "Kardel"};
  for (int i = 0; i < 2; ++i) {
    r.ReceivedAt = clock_.now();
    reg_->Observe(r);
    clock_.advance(std::chrono::seconds(15));
  }
  ASSERT_EQ(call("PATCH", "/api/devices/e8-31-cd-12-34-56", R"({"name": "Truss L"})").status, 200);
  auto group = call("POST", "/api/groups",
                    R"({"name": "Truss", "members": [{"ref": "e8-31-cd-12-34-56/kardel.strip"}]})");
  ASSERT_EQ(group.status, 200) << group.content();

  auto file = call("GET", "/api/project/export?name=Show");
  ASSERT_EQ(file.status, 200) << file.content();
  ASSERT_EQ(call("POST", "/api/project/new", R"({"name": "Empty", "devices": true})").status, 200);
  ASSERT_TRUE(reg_->Records().empty());
  ASSERT_TRUE(db_->ListGroups().value().empty());

  auto opened = call("POST", "/api/project/import", R"({"project": )" + file.body + "}");
  ASSERT_EQ(opened.status, 200) << opened.content();
  auto d = reg_->Get("E8:31:CD:12:34:56");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->MAC, "E8:31:CD:12:34:56");
  EXPECT_EQ(d->Name, "Truss L");
  auto groups = db_->ListGroups().value();
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].Members.size(), 1u);
  EXPECT_EQ(groups[0].Members[0].Ref, "E8:31:CD:12:34:56/kardel.strip");
}

TEST(CheckPlanned, RangesOfTheLayoutAndTheNetwork) {
  struct Case {
    const char* fixture;
    Json doc;
    const char* error;  // empty: accepted
  } cases[] = {
      {"Kardel", {{"dmx", {{"universe", 32767}}}}, ""},
      {"Kardel", {{"dmx", {{"universe", -1}}}}, "dmx.universe -1 is out of range (0 to 32767)"},
      {"Brisel",
       {{"fixture", {{"outputs", Json::array({{{"count", 300}, {"univ", 40000}, {"ch", 1}}})}}}},
       "Output 1 universe 40000 is out of range (0 to 32767)"},
      {"Brisel",
       {{"fixture", {{"outputs", Json::array({{{"count", 300}, {"univ", 2}, {"ch", 600}}})}}}},
       "Output 1 channel 600 is out of range (1 to 512)"},
      // An output's pixels run on into the next universe: that is how pixel outputs work.
      {"Brisel",
       {{"fixture", {{"outputs", Json::array({{{"count", 300}, {"univ", 2}, {"ch", 177}}})}}}},
       ""},
      {"Kardel",
       {{"network", {{"ip", "10.0.0.5"}, {"subnet", "255.255.255.0"}, {"gateway", "10.0.1.1"}}}},
       "network.gateway 10.0.1.1 is not inside the subnet of 10.0.0.5/255.255.255.0"},
      {"Kardel",
       {{"network", {{"ip", "10.0.0.5"}, {"subnet", "255.255.255.0"}, {"gateway", "10.0.0.1"}}}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = checkPlanned(c.fixture, c.doc, {});
    if (std::string(c.error).empty())
      EXPECT_TRUE(r) << c.doc.dump() << ": " << r.error().message();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.error) << c.doc.dump();
  }
}

}  // namespace
}  // namespace corvane::api
