/*
 * Checks the JSON documents of the emulated devices, from channel maps and configuration to
 * discovery, status and telemetry, without a server or network traffic. Apart from the last test,
 * which works from the models alone, the tests build a fresh fake device, alter its configuration
 * or flags where needed and compare the result with literal JSON. Time is passed in as the boot
 * time plus an offset, so nothing has to wait. Comparing parsed JSON ignores the order of keys,
 * while comparing encoded text also fixes that order and the way numbers are written.
 */
#include "documents.hpp"

#include <gtest/gtest.h>

namespace corvane::lumisim {
namespace {

using namespace std::chrono_literals;

Json parsed(const char* text) {
  return Json::parse(text);
}

// The fleet holds this one device. It is moved out of the local vector so that it outlives the
// function.
std::unique_ptr<Fake> device(Kind k) {
  auto fleet = *buildFleet({k}, 2, Clock::now());
  return std::move(fleet[0]);
}

TEST(DmxMap, DefaultConfigurationsOfEveryModel) {
  struct Case {
    Kind kind;
    const char* want;
  };
  // The Brisel has eight outputs of 180 channels, each alone in its universe. The Kardel's three
  // blocks of 120, 6 and 7 channels follow one another. The Hovane's two outputs have 30 pixels of
  // three colours, hence 90 channels each.
  for (const auto& c : std::vector<Case>{
           {Kind::Brisel, R"({"map":{"0":[[1,180]],"1":[[1,180]],"2":[[1,180]],"3":[[1,180]],)"
                          R"("4":[[1,180]],"5":[[1,180]],"6":[[1,180]],"7":[[1,180]]}})"},
           {Kind::Kardel, R"({"map":{"0":[[1,120],[121,126],[127,133]]}})"},
           {Kind::Hovane, R"({"map":{"0":[[1,2],[3,6]],"10":[[1,90]],"11":[[1,90]]}})"},
       }) {
    auto dev = device(c.kind);
    EXPECT_EQ(dmxMap(*dev->model, dev->cfg), parsed(c.want)) << modelOf(c.kind).name;
  }
}

TEST(DmxMap, SpansCarryOverIntoTheNextUniverse) {
  auto dev = device(Kind::Kardel);
  // The strip needs 120 channels: 63 fit in universe 4, from 450 to 512, and the other 57 go to
  // universe 5. The two other blocks have starts of their own and stay where they were.
  dev->cfg["fixture"]["rgbw"] = 450.0;
  dev->cfg["dmx"]["universe"] = 4;
  EXPECT_EQ(dmxMap(*dev->model, dev->cfg),
            parsed(R"({"map":{"4":[[450,512],[121,126],[127,133]],"5":[[1,57]]}})"));

  // A span longer than a universe fills whole universes on the way.
  auto brisel = device(Kind::Brisel);
  brisel->cfg["fixture"]["outputs"] =
      parsed(R"([{"count": 400, "group": 1, "univ": 2, "ch": 100, "order": "GRB"}])");
  // 400 pixels of three colours need 1200 channels: 413 from channel 100 to the end of universe 2,
  // all 512 of universe 3, and 275 in universe 4.
  EXPECT_EQ(dmxMap(*brisel->model, brisel->cfg),
            parsed(R"({"map":{"2":[[100,512]],"3":[[1,512]],"4":[[1,275]]}})"));
}

TEST(DmxMap, OutputsFollowGroupingOrderAndMissingValues) {
  struct Case {
    const char* fixture;
    const char* want;
  };
  // A missing order counts as three colours, so one pixel takes three channels. With both names
  // present, "outputs" wins. A missing channel stays 0, giving the span 0 to 2, and channel 600
  // continues at channel 1 of the next universe, not at 88. Anything that is not a list of outputs
  // gives an empty map.
  for (const auto& c : std::vector<Case>{
           // 60 pixels in groups of 4 is 15 pixels; four colours each.
           {R"({"outputs":[{"count":60,"group":4,"univ":1,"ch":11,"order":"GRBW"}]})",
            R"({"1":[[11,70]]})"},
           // A partial group still takes a pixel; a group of 0 counts as 1.
           {R"({"outputs":[{"count":7,"group":2,"univ":0,"ch":1,"order":"RGB"},)"
            R"({"count":2,"group":0,"univ":0,"ch":20,"order":"RGB"}]})",
            R"({"0":[[1,12],[20,25]]})"},
           // Outputs of count 0 are off.
           {R"({"outputs":[{"count":0,"univ":5,"ch":1},{"count":1,"univ":6,"ch":1}]})",
            R"({"6":[[1,3]]})"},
           // Older firmware calls them ledOutputs.
           {R"({"ledOutputs":[{"count":10,"univ":3,"ch":1}]})", R"({"3":[[1,30]]})"},
           {R"({"outputs":[{"count":10,"univ":3,"ch":1}],"ledOutputs":[{"count":1}]})",
            R"({"3":[[1,30]]})"},
           // Missing and non-numeric values count as 0; fractions are dropped.
           {R"({"outputs":[{"count":2.9,"univ":"7","ch":1}]})", R"({"0":[[1,6]]})"},
           {R"({"outputs":[{"count":1}]})", R"({"0":[[0,2]]})"},
           // A start past the last channel moves the span to the next universe.
           {R"({"outputs":[{"count":1,"univ":1,"ch":600}]})", R"({"2":[[1,3]]})"},
           {R"({"outputs":"none"})", R"({})"},
           {R"({})", R"({})"},
       }) {
    auto dev = device(Kind::Brisel);
    dev->cfg["fixture"] = parsed(c.fixture);
    EXPECT_EQ(dmxMap(*dev->model, dev->cfg)["map"], parsed(c.want)) << c.fixture;
  }
  // No dmx or fixture section at all.
  auto hovane = device(Kind::Hovane);
  // With every start and the universe missing, both blocks begin at 0 and overlap. Their lengths
  // of 2 and 4 channels do not depend on the configuration.
  EXPECT_EQ(dmxMap(*hovane->model, Json::object()), parsed(R"({"map":{"0":[[0,1],[0,3]]}})"));
}

TEST(DmxMap, HugeCountsStopAtTheLastUniverse) {
  auto dev = device(Kind::Brisel);
  // At three channels a pixel this would span almost six billion universes. The map must stop at
  // universe 32767 and not walk through them all.
  dev->cfg["fixture"] = parsed(R"({"outputs":[{"count":1e12,"univ":32766,"ch":1}]})");
  EXPECT_EQ(dmxMap(*dev->model, dev->cfg)["map"],
            parsed(R"({"32766":[[1,512]],"32767":[[1,512]]})"));
}

TEST(Config, PostReplacesOnlyTheThreeSectionsWhole) {
  auto dev = device(Kind::Kardel);
  // A copy is needed because applyConfig changes the configuration in place.
  Json before = dev->cfg;
  Json answer = applyConfig(dev->cfg, parsed(R"({"board": "x", "dmx": {"universe": 3}})"));
  EXPECT_EQ(jsonBody(answer), "{\"ok\":true,\"restart_needed\":false,\"restart_reason\":\"\"}\n");
  Json want = before;
  want["dmx"] = parsed(R"({"universe": 3})");  // "input" is gone: the section is replaced
  EXPECT_EQ(dev->cfg, want);

  // Network settings and the ID both ask for a restart, and their reasons are joined with a
  // semicolon. The version, the project and the unknown key are ignored without an error, as the
  // checks below show.
  Json restart = applyConfig(dev->cfg, parsed(R"({"version": 9, "project": "y", "ID_fixture": "z",
      "extra": 1, "network": {"dhcp": false}, "fixture": {"rgbw": 2.0, "gain": 0.5}})"));
  EXPECT_EQ(restart, parsed(R"({"ok": true, "restart_needed": true, "restart_reason":
      "network settings take effect after a restart; the new ID takes effect after a restart"})"));
  EXPECT_EQ(dev->cfg["version"], 2);
  EXPECT_EQ(dev->cfg["project"], "Kardel");
  EXPECT_EQ(dev->cfg["ID_fixture"], "z");
  EXPECT_FALSE(dev->cfg.contains("extra"));
  EXPECT_EQ(dev->cfg["network"], parsed(R"({"dhcp": false})"));
  // Whole numbers posted as doubles are written back without a fraction.
  EXPECT_EQ(encodeJSON(dev->cfg["fixture"]), R"({"gain":0.5,"rgbw":2})");
}

TEST(Documents, DefaultConfigurationOfAHovane) {
  auto dev = device(Kind::Hovane);
  // Compared as text, so the alphabetical order of the keys is part of the expectation.
  EXPECT_EQ(encodeJSON(dev->cfg),
            R"({"ID_fixture":"SXH01","board":"LED Hoist v5","dmx":{"input":2,"universe":0},)"
            R"("fixture":{"controlStart":3,"downPosition":0,"outputs":[)"
            R"({"bri":255,"ch":1,"count":30,"group":1,"inv":0,"order":"GRB","proto":1,"univ":10},)"
            R"({"bri":255,"ch":1,"count":30,"group":1,"inv":0,"order":"GRB","proto":1,"univ":11}],)"
            R"("personality":3,"positionStart":1,"upPosition":50000},"fixture_type":"Hovane",)"
            R"("network":{"dhcp":true,"espnow":false,"gateway":"192.168.1.1","id":"",)"
            R"("ip":"192.168.1.100","password":"lampfield","ssid":"Cmf'q-Mltxob",)"
            R"("subnet":"255.255.255.0"},"project":"Hovane","version":2})");
  auto kardel = device(Kind::Kardel);
  EXPECT_EQ(kardel->cfg["fixture"], parsed(R"({"personality":2,"rgbw":1,"white":121,
      "function":127,"dimCurve":1,"statusLed":true})"));
}

TEST(Documents, DiscoveryReplyAndStatusCountUptimeFromBoot) {
  auto dev = device(Kind::Brisel);
  // One and a half seconds after boot is reported as 1, since fractions are dropped. The status
  // document two seconds later gives 3 for the same reason.
  auto now = dev->booted + 1500ms;
  Json reply = discoveryReply(*dev, now);
  // The temperature swings with the time of day; the rest is fixed.
  EXPECT_GE(reply["temp"].get<double>(), 33.5);
  EXPECT_LE(reply["temp"].get<double>(), 38.5);
  reply.erase("temp");
  EXPECT_EQ(encodeJSON(reply),
            R"({"fixture":"Brisel","fps":44,"fw":"2.23.15","fw_base":"brisel_pixwell_octa",)"
            R"("id":"SXB01","ip":"127.0.0.2","mac":"E8:31:CD:F0:00:00",)"
            R"("mdns":"kelSXB01.local","mode":"ETH","rssi":0,"total_hours":12,)"
            R"("uptime":0,"uptime_sec":1})");
  EXPECT_EQ(encodeJSON(statusDoc(*dev, now + 2s)),
            R"({"board":"Pixwell Dig-Octa","dmx_active":false,"fps":44,"fw":"2.23.15",)"
            R"("fw_base":"brisel_pixwell_octa","heap_free":120000,"heap_min":100000,)"
            R"("id":"SXB01","ip":"127.0.0.2","mac":"E8:31:CD:F0:00:00",)"
            R"("mdns":"kelSXB01.local","mode":"ETH","project":"Brisel","rssi":0,)"
            R"("total_hours":12,"uptime_sec":3})");
}

// The seeds the emulator's flags set: a hot device, Wi-Fi links good and weak, and a device
// that restarts on a period (its uptime starts again, which the manager reads as a reboot).
TEST(Documents, SeededTelemetry) {
  auto dev = device(Kind::Kardel);
  const auto boot = dev->booted;
  dev->hot = true;
  dev->weak = true;
  dev->rebootEvery = 20s;
  // Uptime is the time since boot modulo the 20-second period: 5, 5 and 1 seconds for these three
  // moments. The weak flag alone is enough to report Wi-Fi mode, as the wifi flag is not set yet.
  for (auto at : {boot + 5s, boot + 25s, boot + 61s}) {
    Telemetry t = telemetryOf(*dev, at);
    EXPECT_GE(t.temp, 81.5);
    EXPECT_EQ(t.mode, "STA");
    EXPECT_LE(t.rssi, -83);
    EXPECT_LT(t.uptimeSec, 20);
  }
  EXPECT_EQ(telemetryOf(*dev, boot + 45s).uptimeSec, 5);
  // With weak cleared and wifi set, the signal must lie from -68 up to, but not including, 0.
  dev->weak = false;
  dev->wifi = true;
  EXPECT_GE(telemetryOf(*dev, boot).rssi, -68);
  EXPECT_LT(telemetryOf(*dev, boot).rssi, 0);
}

TEST(Documents, FeaturesAndPersonalitiesPerModel) {
  EXPECT_EQ(featuresDoc(modelOf(Kind::Brisel)),
            parsed(R"({"dmx":1,"ethernet":1,"discovery":1,"fixture":"Brisel","hw_outputs":8,
                "hw_pins":[0,1,2,3,4,5,6,7]})"));
  EXPECT_EQ(featuresDoc(modelOf(Kind::Kardel))["hw_pins"], parsed("[0]"));

  Json kardel = personalitiesDoc(modelOf(Kind::Kardel));
  EXPECT_EQ(kardel["count"], 9);
  ASSERT_EQ(kardel["personalities"].size(), 9u);
  // The sections add up to the footprint: 120 + 6 + 2 = 128. The idx field counts from 1 while the
  // array counts from 0. The literal needs its own delimiter because the name ends in a
  // parenthesis followed by a quote, which would close a plain raw string.
  EXPECT_EQ(kardel["personalities"][0],
            parsed(R"j({"idx":1,"name":"Full Pixel (Legacy)","footprint":128,
                "sections":[120,6,2]})j"));
  EXPECT_EQ(kardel["personalities"][8],
            parsed(R"({"idx":9,"name":"RGBW","footprint":4,"sections":[3,1,0]})"));
  // The Hovane's entries have no sections, and a model without personalities still answers with a
  // count of 0 and an empty list.
  EXPECT_EQ(personalitiesDoc(modelOf(Kind::Hovane)),
            parsed(R"({"fixture":"Hovane","count":3,"personalities":[
                {"idx":1,"name":"Basic","footprint":4},{"idx":2,"name":"Basic HD","footprint":5},
                {"idx":3,"name":"Standard","footprint":6}]})"));
  EXPECT_EQ(encodeJSON(personalitiesDoc(modelOf(Kind::Brisel))),
            R"({"count":0,"fixture":"Brisel","personalities":[]})");
}

}  // namespace
}  // namespace corvane::lumisim
