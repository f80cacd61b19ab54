// The device's personalities: the modes a fixture can run in, as GET /api/personalities
// answers them.
//
// A personality is selected in the configuration by its Index (the firmware's own number,
// not its position in the list) and occupies Footprint DMX channels per instance, made of
// consecutive Sections (as in [120, 6, 2] for a footprint of 128). The fixture model reads
// the sections to size a fixture's blocks, so these records belong to both packages; the
// fixture model names the same record fixtures::Personality.
//
// JSON: a key that is missing (or null) leaves the field at its zero value and unknown keys
// are ignored. A key of the wrong kind — a text where a number belongs, a number with a
// fraction where an integer belongs — throws nlohmann::json::type_error, as nlohmann's get<>
// does; whoever decodes a device's answer catches nlohmann::json::exception and reports the
// answer as invalid.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::devclient {

struct Personality {
  int Index = 0;               // "idx"
  std::string Name;            // "name"
  int Footprint = 0;           // "footprint": channels one instance occupies
  std::vector<int> Sections;   // "sections", left out when empty: channels of each part

  bool operator==(const Personality&) const = default;
};

struct Personalities {
  std::string Fixture;             // "fixture": the model name
  int Count = 0;                   // "count"
  std::vector<Personality> List;   // "personalities"

  bool operator==(const Personalities&) const = default;
};

void to_json(nlohmann::json& j, const Personality& p);
void from_json(const nlohmann::json& j, Personality& p);
void to_json(nlohmann::json& j, const Personalities& p);
void from_json(const nlohmann::json& j, Personalities& p);

}  // namespace corvane::devclient
