/*
 * Builds the JSON documents a simulated device answers with and applies posted configuration to
 * its stored one. The replies combine fixed model data, the device's identity and a telemetry
 * reading for the given time. defaultConfig yields the sections that applyConfig later replaces,
 * and dmxMap reads the fixture and dmx sections, so their key names must stay the same in all
 * three. The builders change nothing they are given; applyConfig alone writes, to the cfg its
 * caller passes.
 */
#include "documents.hpp"

#include <cmath>

namespace corvane::lumisim {
namespace {

std::string mdnsName(const Fake& dev) {
  return "kel" + dev.id + ".local";
}

// The three-letter order makes dmxMap count three channels per pixel: 60 pixels from channel 1
// take channels 1 to 180 of univ.
Json ledOutput(int univ, int count) {
  return {{"proto", 1}, {"count", count}, {"univ", univ}, {"ch", 1},
          {"group", 1}, {"inv", 0},       {"bri", 255},   {"order", "GRB"}};
}

Json fixtureSection(Kind k) {
  switch (k) {
    case Kind::Kardel:
      // The starts leave no gaps between the blocks dmxMap lays out: 120 channels from 1, 6 from
      // 121 and 7 from 127 end at 133, the footprint of personality 2.
      return {{"personality", 2}, {"rgbw", 1},     {"white", 121},
              {"function", 127},  {"dimCurve", 1}, {"statusLed", true}};
    case Kind::Brisel: {
      Json outputs = Json::array();
      for (int i = 0; i < 8; ++i) outputs.push_back(ledOutput(i, 60));
      return {{"outputs", outputs}};
    }
    case Kind::Hovane: {
      Json outputs = Json::array();
      // These outputs sit in universes 10 and 11, 90 channels each, apart from the position and
      // control channels, which dmxMap places in the dmx section's universe.
      for (int i = 0; i < 2; ++i) outputs.push_back(ledOutput(10 + i, 30));
      return {{"personality", 3},  {"positionStart", 1},  {"controlStart", 3},
              {"downPosition", 0}, {"upPosition", 50000}, {"outputs", outputs}};
    }
  }
  return Json::object();
}

// Where sections are given they add up to the footprint, as in 60 + 6 + 7 = 73; keep both in step
// when editing a row.
struct PersonalityRow {
  int idx;
  const char* name;
  int footprint;
  std::vector<int> sections;
};

std::vector<PersonalityRow> personalitiesOf(Kind k) {
  switch (k) {
    case Kind::Kardel:
      return {{1, "Full Pixel (Legacy)", 128, {120, 6, 2}},
              {2, "Full Pixel + Macro", 133, {120, 6, 7}},
              {3, "Full Pixel", 126, {120, 6, 0}},
              {4, "Mirror + Macro", 73, {60, 6, 7}},
              {5, "Mirror", 66, {60, 6, 0}},
              {6, "Grouped 2px + Macro", 73, {60, 6, 7}},
              {7, "Grouped 2px", 66, {60, 6, 0}},
              {8, "RGBW + Macro", 10, {3, 1, 6}},
              {9, "RGBW", 4, {3, 1, 0}}};
    case Kind::Hovane:
      return {{1, "Basic", 4, {}}, {2, "Basic HD", 5, {}}, {3, "Standard", 6, {}}};
    case Kind::Brisel:
      return {};
  }
  return {};
}

// A double that holds a whole number is written without a fraction, as a device's JSON
// library writes it; nlohmann would otherwise keep the ".0" of a posted 2.0.
void integralNumbers(Json& j) {
  if (j.is_number_float()) {
    double v = j.get<double>();
    // The bound stays below the int64_t limit of about 9.22e18, so the cast is defined: 2.0
    // becomes 2, while 2.5 and larger magnitudes stay doubles.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18)
      j = static_cast<int64_t>(v);
    return;
  }
  if (j.is_structured())
    for (auto& child : j) integralNumbers(child);
}

}  // namespace

Json defaultConfig(const Fake& dev) {
  return {
      {"version", 2},
      {"network",
       {{"id", ""},
        {"ssid", "Cmf'q-Mltxob"},
        {"password", "lampfield"},
        {"dhcp", true},
        {"ip", "192.168.1.100"},
        {"subnet", "255.255.255.0"},
        {"gateway", "192.168.1.1"},
        {"espnow", false}}},
      {"dmx", {{"input", 2}, {"universe", 0}}},
      {"fixture", fixtureSection(dev.model->kind)},
      {"ID_fixture", dev.id},
      {"fixture_type", dev.model->fixture},
      {"board", dev.model->board},
      {"project", dev.model->fixture},
  };
}

Json discoveryReply(const Fake& dev, TimePoint now) {
  const Telemetry t = telemetryOf(dev, now);
  return {{"fixture", dev.model->fixture},
          {"fps", t.fps},
          {"fw", dev.fw},
          {"fw_base", dev.model->fwBase},
          {"id", dev.id},
          {"ip", dev.ip.str()},
          {"mac", dev.mac},
          {"mdns", mdnsName(dev)},
          {"mode", t.mode},
          {"rssi", t.rssi},
          {"temp", t.temp},
          {"total_hours", 12},
          {"uptime", 0},
          {"uptime_sec", t.uptimeSec}};
}

Json statusDoc(const Fake& dev, TimePoint now) {
  const Telemetry t = telemetryOf(dev, now);
  return {{"board", dev.model->board},
          {"dmx_active", false},
          {"fps", t.fps},
          {"fw", dev.fw},
          {"fw_base", dev.model->fwBase},
          {"heap_free", 120000},
          {"heap_min", 100000},
          {"id", dev.id},
          {"ip", dev.ip.str()},
          {"mac", dev.mac},
          {"mdns", mdnsName(dev)},
          {"mode", t.mode},
          {"project", dev.model->fixture},
          {"rssi", t.rssi},
          {"total_hours", 12},
          {"uptime_sec", t.uptimeSec}};
}

Json featuresDoc(const Model& model) {
  Json pins = Json::array();
  for (int i = 0; i < model.outputs; ++i) pins.push_back(i);
  return {{"dmx", 1},
          {"ethernet", 1},
          {"discovery", 1},
          {"fixture", model.fixture},
          {"hw_outputs", model.outputs},
          {"hw_pins", pins}};
}

Json personalitiesDoc(const Model& model) {
  // Starts as an array so that a model without personalities reports an empty list and a count of
  // 0, not null.
  Json list = Json::array();
  for (const auto& p : personalitiesOf(model.kind)) {
    Json row = {{"idx", p.idx}, {"name", p.name}, {"footprint", p.footprint}};
    if (!p.sections.empty()) row["sections"] = p.sections;
    list.push_back(std::move(row));
  }
  return {{"fixture", model.fixture}, {"count", list.size()}, {"personalities", list}};
}

// Replaces each posted section whole, so a key missing from the posted section is gone from cfg
// afterwards; sections not posted stay as they were. A body that is no object changes nothing and
// is still answered with ok. cfg must be an object, since nlohmann's value() throws on other
// types.
Json applyConfig(Json& cfg, const Json& body) {
  std::string reason;
  // One post can change both the network and the ID, so the reasons are joined with "; ". An empty
  // reason doubles as "no restart needed" in the reply.
  auto needs = [&](std::string_view why) {
    if (!reason.empty()) reason += "; ";
    reason += why;
  };
  if (body.is_object()) {
    for (const char* section : {"network", "dmx", "fixture"}) {
      auto it = body.find(section);
      if (it == body.end()) continue;
      // A copy, because body is const and integralNumbers rewrites in place.
      Json value = *it;
      integralNumbers(value);
      // Compared before the store below, which would make both sides equal. A section cfg lacks
      // compares as null, so adding one counts as a change.
      if (std::string_view(section) == "network" && cfg.value(section, Json()) != value)
        needs("network settings take effect after a restart");
      cfg[section] = std::move(value);
    }
    // A new identity is stored now and taken at the next boot, as the firmware does.
    if (auto id = body.find("ID_fixture"); id != body.end() && id->is_string() &&
                                           !id->get<std::string>().empty() &&
                                           cfg.value("ID_fixture", Json()) != *id) {
      cfg["ID_fixture"] = *id;
      needs("the new ID takes effect after a restart");
    }
  }
  return {{"ok", true}, {"restart_needed", !reason.empty()}, {"restart_reason", reason}};
}

std::string jsonBody(const Json& j) {
  return encodeJSON(j) + "\n";
}

}  // namespace corvane::lumisim
