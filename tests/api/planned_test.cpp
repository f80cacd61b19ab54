// Placeholder and project rules as plain functions, and the profile catalogue on a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/planned_rules.hpp"
#include "catalog/catalog.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(PlannedRequest, ChecksCountAddressAndKinds) {
  struct {
    json body;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"count", 3}}, ""},
      {{{"count", 0}}, "count must be between 1 and 512"},
      {{{"count", 513}}, "count must be between 1 and 512"},
      {{{"count", 1}, {"universe", 40000}}, "universe must be between 0 and 32767"},
      {{{"count", 1}, {"universe", -1}}, "universe must be between 0 and 32767"},
      {{{"count", 1}, {"channel", 600}}, "channel must be between 1 and 512"},
      {{{"count", 1}, {"universe", 32767}, {"channel", 512}}, ""},
      {{{"count", "3"}},
       "malformed body: json: cannot unmarshal string into field count of type int"},
      {{{"count", 1}, {"config", json::array()}},
       "malformed body: json: cannot unmarshal array into field config of type "
       "map[string]interface {}"},
      // A run of static addresses, one per placeholder, inside its subnet.
      {{{"count", 4}, {"dhcp", false}, {"ip", "10.0.0.251"}, {"mask", "255.255.255.0"}}, ""},
      {{{"count", 5}, {"dhcp", false}, {"ip", "10.0.0.251"}, {"mask", "255.255.255.0"}},
       "5 addresses from 10.0.0.251 leave the subnet 10.0.0.0/24"},
      {{{"count", 2}, {"dhcp", false}, {"ip", "venue-7"}},
       "venue-7 is not an address to start a run of 2 from"},
      {{{"count", 2}, {"dhcp", true}, {"ip", "venue-7"}}, ""},
      {{{"count", 3}, {"dhcp", false}, {"ip", "255.255.255.253"}},
       "3 addresses from 255.255.255.253 run past the end of the address space"},
  };
  for (const auto& c : cases) {
    auto r = decodePlannedRequest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body.dump() << ": " << r.error().message();
    } else {
      // The assertion ends the test here because the next line reads the error, which exists only
      // when decoding was refused.
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto r = decodePlannedRequest({{"count", 1}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->universe) << "an absent universe is not universe 0";
}

TEST(ShapePlanned, LaysEnabledBlocksEndToEndFromTheChannel) {
  // Kardel personality 1: three sections of 120, 6 and 2 channels.
  std::vector<fixtures::Personality> modes = {{1, "Full Pixel (Legacy)", 128, {120, 6, 2}},
                                              {2, "Full Pixel + Macro", 133, {120, 6, 7}}};
  // The document starts in personality 1 and holds an input key that the call does not set, so the
  // checks below can tell a merge from a replaced section.
  json doc = {{"fixture", {{"personality", 1}}}, {"dmx", {{"universe", 0}, {"input", 2}}}};
  auto shaped = shapePlanned("Kardel", doc, modes, 2, 7, 1);
  EXPECT_EQ(shaped["fixture"]["personality"], 2);
  EXPECT_EQ(shaped["dmx"]["universe"], 7);
  EXPECT_EQ(shaped["dmx"]["input"], 2) << "sections merge key by key";
  // Reading the result back through Describe checks the addresses a fixture would really use.
  // Personality 2 has sections of 120, 6 and 7 channels, so from channel 1 the blocks start at 1,
  // 1 + 120 = 121 and 121 + 6 = 127.
  auto layout = fixtures::Describe("Kardel", shaped, modes);
  std::vector<int64_t> starts;
  for (const auto& b : layout.Blocks) starts.push_back(b.Channel);
  EXPECT_EQ(starts, (std::vector<int64_t>{1, 121, 127}));

  // Without a channel only personality and universe change; no sections are invented.
  auto plain = shapePlanned("Kardel", json::object(), modes, 0, std::nullopt, 0);
  // Personality 0, no universe and channel 0 each mean "leave as it is", so an empty document
  // stays empty.
  EXPECT_EQ(plain, json::object());
}

TEST(ShapePlanned, NetworkAndSubnet) {
  PlannedRequest r;
  r.dhcp = true;
  r.ip = "10.0.0.5";
  // The ip is set on the request but must not reach the document while dhcp is on.
  EXPECT_EQ(plannedNetwork(r), json({{"dhcp", true}}));
  r.dhcp = false;
  r.mask = "255.255.255.0";
  EXPECT_EQ(plannedNetwork(r),
            json({{"dhcp", false}, {"ip", "10.0.0.5"}, {"subnet", "255.255.255.0"}}));
  EXPECT_EQ(plannedNetwork(r, 2)["ip"], "10.0.0.7") << "the third of a run";

  std::vector<discovery::Interface> ifaces(2);
  ifaces[0].Addr = *parseIPv4("127.0.0.1");
  ifaces[0].Prefix = *parsePrefix("127.0.0.0/8");
  ifaces[1].Addr = *parseIPv4("10.1.2.3");
  ifaces[1].Prefix = *parsePrefix("10.1.2.0/24");
  EXPECT_EQ(plannedSubnet(" 10.0.5.7/24 ", ifaces), "10.0.5.0/24");
  EXPECT_EQ(plannedSubnet("", ifaces), "10.1.2.0/24") << "loopback is never a show network";
  EXPECT_FALSE(plannedSubnet("nonsense", {ifaces[0]}));

  EXPECT_EQ(subnetOf(*parseIPv4("10.0.5.7"), "255.255.254.0"), "10.0.4.0/23");
  EXPECT_FALSE(subnetOf(*parseIPv4("10.0.5.7"), "255.0.255.0"));
  // The subnet is worked out from the address argument and the section's mask, and the gateway is
  // carried over under its own key. Other sections pass through unchanged.
  auto s = fixtureSections(
      {{"fixture", {{"a", 1}}},
       {"network", {{"subnet", "255.255.255.0"}, {"gateway", "10.0.5.1"}, {"password", "x"}}}},
      *parseIPv4("10.0.5.7"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, json({{"fixture", {{"a", 1}}},
                      {"_planned_net", "10.0.5.0/24"},
                      {"_planned_gateway", "10.0.5.1"}}))
      << "nothing else of the network section leaves, its password least of all";
  // A network section that is not an object is refused, not treated as absent.
  EXPECT_FALSE(fixtureSections({{"network", "x"}}, IPv4()));
}

TEST(ProjectRules, KeysAndFileNames) {
  // A planned key is "PLAN-" and eight lowercase hex digits; the bad ones differ in digit case,
  // length or prefix case.
  EXPECT_TRUE(isPlannedKey("PLAN-0a1b2c3d"));
  for (auto bad : {"PLAN-0A1B2C3D", "PLAN-0a1b2c3", "plan-0a1b2c3d", "E8:31:CD:00:00:01", ""})
    EXPECT_FALSE(isPlannedKey(bad)) << bad;
  // Either letter case and either separator will do, but one address may not mix ":" and "-".
  for (auto mac : {"E8:31:cd:00:00:01", "E8-31-CD-00-00-01", "e8-31-cd-00-00-01"})
    EXPECT_TRUE(isHardwareMAC(mac)) << mac;
  for (auto bad : {"PLAN-0a1b2c3d", "E8:31-CD:00:00:01", "E8:31:CD:00:00", "E8:31:CD:00:00:0G"})
    EXPECT_FALSE(isHardwareMAC(bad)) << bad;

  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 9;
  t.tm_min = 5;
  // A negative value lets mktime decide whether daylight saving applies, so the expected local
  // time holds in whatever zone the test runs.
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  // Spaces turn into dashes while characters such as ":", "/" and quotes are dropped. If nothing
  // is left of the name, "project" stands in for it.
  EXPECT_EQ(projectFileName("Main Stage: Friday", at), "Main-Stage-Friday-20261216-0905.scp.json");
  EXPECT_EQ(projectFileName("???", at), "project-20261216-0905.scp.json");
  EXPECT_EQ(projectFileName("a\"b/c", at), "abc-20261216-0905.scp.json");
}

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("corvane-catalog-" + std::to_string(::getpid()));
    // A run that ended early may have left files under the same process id, and they would be
    // loaded as local profiles.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void local(const std::string& name, const json& j) {
    fs::create_directories(dir_ / "profiles");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a later Load reads it.
    std::ofstream(dir_ / "profiles" / name) << j.dump();
  }
  fs::path dir_;
};

TEST_F(Catalogue, BuiltInsLocalOverridesAndBrokenFiles) {
  auto builtIn = catalog::Load("");
  ASSERT_TRUE(builtIn) << builtIn.error().message();
  std::vector<std::string> ids;
  for (const auto& p : *builtIn) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"brisel-pixwell-octa", "hovane-hoist-v5", "kardel-pxb2",
                                           "pyrix-node"}))
      << "sorted by fixture type";
  const auto& kardel = (*builtIn)[2];
  EXPECT_EQ(kardel.Source, "built-in");
  EXPECT_EQ(catalog::decodeModes(kardel.Personalities).size(), 9u);
  EXPECT_EQ(catalog::decodeModes(kardel.Personalities)[0].Sections, (std::vector<int>{120, 6, 2}));

  // The id equals a built-in one, so this profile takes that entry's place: the total stays four
  // and it is still found at index 2.
  local("mine.json", {{"id", "kardel-pxb2"},
                      {"name", "Kardel (ours)"},
                      {"fixture", "Kardel"},
                      {"config", {{"dmx", {{"universe", 3}}}}},
                      {"source", "feed"}});
  local("empty.json", {{"id", "empty"}, {"fixture", "Kardel"}, {"config", json::object()}});
  local("broken.json", json("not a profile"));
  std::ofstream(dir_ / "profiles" / "notes.txt") << "ignored";
  auto all = catalog::Load(dir_.string());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u) << "the empty and broken local files are left out";
  EXPECT_EQ((*all)[2].Name, "Kardel (ours)");
  EXPECT_EQ((*all)[2].Source, "local") << "a source written in the file is replaced";

  // Built-in files are held to a stricter rule than local ones: one bad file fails the whole load,
  // where a bad local file is just left out.
  auto broken = catalog::LoadWith({{"x.json", R"({"id":"x","fixture":"X"})"}}, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "profiles/x.json: x has no config to plan against");
}

TEST_F(Catalogue, WritesStayInTheFolderAndNeverOverwriteEachOther) {
  // Only the part after the last slash is used, so an id cannot lead out of the folder.
  EXPECT_EQ(catalog::fileNameFor("../x"), "x.json");
  EXPECT_EQ(catalog::fileNameFor("a/b"), "b.json");
  EXPECT_EQ(catalog::fileNameFor("../../etc/passwd"), "passwd.json");
  auto profile = [](std::string id, int u) {
    return json{{"id", id}, {"fixture", "Kardel"}, {"config", {{"dmx", {{"universe", u}}}}}};
  };
  // Two entries are written, x.json and b.json. The third also maps to b.json, the fourth has no
  // fixture and the last is not an object, which makes the three skipped; the clash comes first,
  // so it is reasons[0].
  json list = {profile("../x", 1), profile("a/b", 2), profile("b", 3),
               json{{"id", "nofix"}, {"config", {{"a", 1}}}}, json(7)};
  auto w = catalog::WriteProfiles(dir_.string(), list);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->updated, 2);
  EXPECT_EQ(w->skipped, 3);
  ASSERT_EQ(w->reasons.size(), 3u);
  EXPECT_NE(w->reasons[0].find("would overwrite b.json"), std::string::npos) << w->reasons[0];
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "profiles"))
    files.push_back(e.path().filename().string());
  // A directory iterator returns entries in no set order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"b.json", "x.json"})) << "no temporary file is left";
  auto all = catalog::Load(dir_.string());
  ASSERT_TRUE(all);
  // The lookup uses the id stored in the file, which keeps its slash, and universe 2 tells this
  // entry from the skipped one with 3.
  auto b = std::find_if(all->begin(), all->end(), [](auto& p) { return p.ID == "a/b"; });
  ASSERT_NE(b, all->end()) << "the first entry for b.json is the one kept";
  EXPECT_EQ(b->Config["dmx"]["universe"], 2);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.json"));
}

}  // namespace
}  // namespace corvane::api
