// Configuration documents shaped like the four families' real ones (the emulator's
// defaults), for tests of the document functions and the fixture model.
#pragma once

#include <nlohmann/json.hpp>

#include "devclient/personalities.hpp"

namespace corvane::testing {

using nlohmann::json;

// Outputs start at channel 1 unless told otherwise; the callers below vary only the universe and
// the count.
inline json ledOutput(int univ, int count, int ch = 1) {
  return {{"proto", 1}, {"count", count}, {"univ", univ}, {"ch", ch},
          {"group", 1}, {"inv", 0},       {"bri", 255},   {"order", "GRB"}};
}

// Everything but the "fixture" section, which each family has its own.
inline json baseDocument(const json& fixture, const char* board, const char* project) {
  // In nlohmann's brace syntax a list made up only of pairs that start with a string becomes an
  // object, so each entry must keep that shape or its level turns into an array.
  json doc = {{"version", 2},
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
              {"ID_fixture", "SXK0001"},
              {"board", board},
              {"project", project}};
  doc["fixture"] = fixture;
  return doc;
}

// Personality 2 is the entry with a footprint of 133 in kardelPersonalities, so the two can be
// used together.
inline json kardelDocument() {
  return baseDocument({{"personality", 2},
                       {"rgbw", 1},
                       {"white", 121},
                       {"function", 127},
                       {"dimCurve", 1},
                       {"statusLed", true}},
                      "pxb2", "Kardel");
}

inline json briselDocument() {
  json outputs = json::array();
  // Eight outputs of 60, on universes 0 to 7.
  for (int i = 0; i < 8; ++i) outputs.push_back(ledOutput(i, 60));
  return baseDocument({{"outputs", outputs}}, "pixwell_octa", "Brisel");
}

// Personality 3 is the last entry of hovanePersonalities, with a footprint of 6.
inline json hovaneDocument() {
  json outputs = json::array({ledOutput(10, 30), ledOutput(11, 30)});
  return baseDocument({{"personality", 3},
                       {"positionStart", 1},
                       {"controlStart", 3},
                       {"downPosition", 0},
                       {"upPosition", 50000},
                       {"outputs", outputs}},
                      "led_hoist_v5", "Hovane");
}

// A node that bridges its DMX input to one output port and drives two pixel outputs.
inline json pyrixDocument() {
  json outputs = json::array({ledOutput(3, 100), ledOutput(4, 100)});
  return baseDocument({{"outputs", outputs}}, "pyrix_node", "Pyrix");
}

// The bracketed parts add up to the footprint before them: 120 + 6 + 7 = 133 for number 2. The
// numbers skip 6 and 7, so look entries up by number and not by position: number 8 is at index 5.
inline std::vector<devclient::Personality> kardelPersonalities() {
  return {{1, "Full Pixel (Legacy)", 128, {120, 6, 2}},
          {2, "Full Pixel + Macro", 133, {120, 6, 7}},
          {3, "Full Pixel", 126, {120, 6, 0}},
          {4, "Mirror + Macro", 73, {60, 6, 7}},
          {5, "Mirror", 66, {60, 6, 0}},
          {8, "RGBW + Macro", 10, {3, 1, 6}},
          {9, "RGBW", 4, {3, 1, 0}}};
}

// These have no parts listed, so the footprint cannot be worked out from a sum.
inline std::vector<devclient::Personality> hovanePersonalities() {
  return {{1, "Basic", 4, {}}, {2, "Basic HD", 5, {}}, {3, "Standard", 6, {}}};
}

}  // namespace corvane::testing
