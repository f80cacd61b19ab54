// Opening a project file: every entry checked before anything changes, and a file of more
// entries than a show holds refused before it is built. Over a real database, no sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/planned_rules.hpp"
#include "api/server.hpp"
#include "common/json.hpp"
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
  EXPECT_TRUE(checkProjectEntries("not json", 2, 2));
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
