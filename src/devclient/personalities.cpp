/*
 * Converts Personality and Personalities to and from JSON through the to_json and from_json
 * overloads that nlohmann finds by argument lookup. Each reader resets its target to defaults,
 * demands an object and then fills it key by key. Writing a list passes each element through the
 * single-record to_json.
 */
#include "devclient/personalities.hpp"

#include <limits>

#include "common/json_fields.hpp"

namespace corvane::devclient {

using nlohmann::json;
using namespace jsonfields;

void to_json(json& j, const Personality& p) {
  j = json{{"idx", p.Index}, {"name", p.Name}, {"footprint", p.Footprint}};
  // Reading a missing "sections" gives the empty vector back, so a record without sections
  // survives a round trip.
  if (!p.Sections.empty()) j["sections"] = p.Sections;
}

void from_json(const json& j, Personality& p) {
  p = Personality{};
  requireObject(j, "personality");
  readInt(j, "idx", p.Index);
  readString(j, "name", p.Name);
  readInt(j, "footprint", p.Footprint);
  if (auto it = j.find("sections"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) wrongKind(*it, "sections", "[]int");
    for (const auto& s : *it)
      p.Sections.push_back(static_cast<int>(wholeNumber(
          s, "sections", std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
  }
}

void to_json(json& j, const Personalities& p) {
  j = json{{"fixture", p.Fixture}, {"count", p.Count}, {"personalities", p.List}};
}

void from_json(const json& j, Personalities& p) {
  p = Personalities{};
  requireObject(j, "personalities");
  readString(j, "fixture", p.Fixture);
  readInt(j, "count", p.Count);
  readList(j, "personalities", p.List, "[]Personality");
}

}  // namespace corvane::devclient
