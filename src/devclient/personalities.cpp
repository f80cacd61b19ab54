#include "devclient/personalities.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace corvane::devclient {
namespace {

using nlohmann::json;

[[noreturn]] void wrongKind(const json& v, const char* key, const char* type) {
  std::string what = v.is_number() ? fmt::format("number {}", v.dump()) : jsonTypeName(v);
  throw json::type_error::create(
      302, fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type), nullptr);
}

// A whole number within int's range; anything else is the wrong kind for the field.
int toInt(const json& v, const char* key) {
  double d = 0;
  if (v.is_number_integer())
    d = static_cast<double>(v.get<int64_t>());
  else if (v.is_number_unsigned())
    d = static_cast<double>(v.get<uint64_t>());
  else if (v.is_number_float())
    d = v.get<double>();
  else
    wrongKind(v, key, "int");
  if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
    wrongKind(v, key, "int");
  return static_cast<int>(d);
}

// An integer field; null or missing leaves it at 0.
void readInt(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = toInt(*it, key);
}

void readString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) wrongKind(*it, key, "string");
  out = it->get<std::string>();
}

void requireObject(const json& j, const char* what) {
  if (!j.is_object()) wrongKind(j, what, "object");
}

}  // namespace

void to_json(json& j, const Personality& p) {
  j = json{{"idx", p.Index}, {"name", p.Name}, {"footprint", p.Footprint}};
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
    for (const auto& s : *it) p.Sections.push_back(toInt(s, "sections"));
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
  if (auto it = j.find("personalities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) wrongKind(*it, "personalities", "[]Personality");
    for (const auto& row : *it) p.List.push_back(row.get<Personality>());
  }
}

}  // namespace corvane::devclient
