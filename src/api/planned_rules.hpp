// The rules of placeholders and project files that need no device, database or socket:
// decoding a placeholder request, shaping a planned document, the planned network, the
// keys a project may carry, and the export's file name. Pure functions, tested directly.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "discovery/discovery.hpp"
#include "fixtures/fixtures.hpp"

namespace corvane::api {

// POST /api/devices/planned.
struct PlannedRequest {
  std::string source;     // "device" (also empty and any unknown word), "catalog", "import"
  std::string templ;      // "template": MAC of the template device
  std::string profile;    // catalogue profile id
  nlohmann::json config;  // an imported configuration document
  std::string subnet;     // planned subnet, prefix notation
  int64_t count = 0;
  std::string prefix;  // device id prefix; "PLAN" when empty
  int64_t personality = 0;
  std::optional<int64_t> universe;
  int64_t channel = 0;  // 0: leave the layout's channels as they are
  bool dhcp = false;
  std::string ip, mask, gateway;
};

// Decodes and checks the request: count 1..512, a universe 0..32767 when given, a channel
// 0..512. The error's text is the 400 answer ("malformed body: ..." for a wrong kind).
[[nodiscard]] Result<PlannedRequest> decodePlannedRequest(const nlohmann::json& body);

// The planned document: personality into "fixture", universe into "dmx", and with a
// channel above 0 the enabled blocks laid end to end from it, in address order, until one
// passes channel 512. A layout the fixture model refuses leaves the document as it was
// after personality and universe.
[[nodiscard]] nlohmann::json shapePlanned(std::string_view fixture, nlohmann::json doc,
                                          const std::vector<fixtures::Personality>& personalities,
                                          int64_t personality, std::optional<int64_t> universe,
                                          int64_t channel);

// The planned "network" section of the index-th placeholder of a request (from 0): {dhcp}
// and, without DHCP, the non-empty ip (advanced by index: a run, one address each), mask
// (as "subnet") and gateway.
[[nodiscard]] nlohmann::json plannedNetwork(const PlannedRequest& r, int64_t index = 0);

// "_planned_net" for a placeholder made from a profile or a file: the request's subnet
// reduced to its network, else the network of the first interface that is not loopback.
[[nodiscard]] std::optional<std::string> plannedSubnet(
    std::string_view subnet, const std::vector<discovery::Interface>& ifaces);

// "a.b.c.0/24" from an address and a dotted mask that is one run of ones.
[[nodiscard]] std::optional<std::string> subnetOf(IPv4 addr, std::string_view mask);

// The "fixture" and "dmx" sections of a configuration document, with "_planned_net" (from
// addr and the document's network mask) and "_planned_gateway" when its "network" section
// gives them; none when that leaves no key.
[[nodiscard]] std::optional<nlohmann::json> fixtureSections(const nlohmann::json& doc, IPv4 addr);

// Whether a planned document is safe to hold and, later, to write to a fixture: the device
// universe 0..32767; every enabled block's channel 1..512 (0: not given yet), an output's own
// universe 0..32767, and a block that follows the device universe ending by channel 512; the
// network as checkNetwork has it, and a static address's gateway inside its subnet. The error names
// the field ("dmx.universe 40000 is out of range (0 to 32767)").
[[nodiscard]] Result<> checkPlanned(std::string_view fixture, const nlohmann::json& doc,
                                    const std::vector<fixtures::Personality>& personalities);

// A placeholder key: "PLAN-" and eight lower-case hexadecimal digits.
[[nodiscard]] bool isPlannedKey(std::string_view mac);
// A hardware MAC in any spelling a device may send: six pairs of hexadecimal digits, all
// separated by ":" or all by "-" (discovery::validMAC). Fixtures are taken in by its
// canonical form.
[[nodiscard]] bool isHardwareMAC(std::string_view mac);

// A project file's size in entries, read without building it: more fixtures or groups than
// a show holds is refused before anything of it is made (a body of tiny entries would
// otherwise cost gigabytes). Malformed JSON passes here and is refused by the decoder.
inline constexpr size_t kMostProjectFixtures = 20000;
inline constexpr size_t kMostProjectGroups = 2000;
// And the whole document, wherever its entries are, at most this much as a tree in memory.
inline constexpr size_t kMostProjectTree = 256u << 20;
[[nodiscard]] Result<> checkProjectEntries(std::string_view body,
                                           size_t mostFixtures = kMostProjectFixtures,
                                           size_t mostGroups = kMostProjectGroups);

// The export's file name: "<name>-<YYYYMMDD-HHMM>.scp.json" in local time, the name
// keeping ASCII letters, digits, "-" and "_", a space becoming "-", "project" when nothing
// is left.
[[nodiscard]] std::string projectFileName(std::string_view name, std::time_t at);

}  // namespace corvane::api
