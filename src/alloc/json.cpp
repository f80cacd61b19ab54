// JSON forms of the allocator's records. Decoding is strict: a value of the wrong kind
// throws nlohmann::json::type_error with the field readers' message.
#include <charconv>
#include <limits>

#include "alloc/alloc.hpp"
#include "common/json_fields.hpp"

namespace corvane::alloc {

using nlohmann::json;
using namespace jsonfields;

void readAddress(const json& j, const char* key, std::optional<Address>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) wrongKind(*it, key, "Address");
  out = it->get<Address>();
}

void readAddress(const json& j, const char* key, Address& out) {
  // Goes through an empty optional so that an absent or null key can be told from a decoded
  // address, and out then keeps its value.
  std::optional<Address> a;
  readAddress(j, key, a);
  if (a) out = *a;
}

void usedToJson(json& j, const std::map<int64_t, int64_t>& used) {
  // Makes an empty map encode as {} rather than null.
  j = json::object();
  for (const auto& [u, n] : used) j[std::to_string(u)] = n;
}

// Adds to the map without clearing it, so a caller that wants only the decoded counts passes an
// empty one, as the Result decoder does by resetting first.
void usedFromJson(const json& j, const char* key, std::map<int64_t, int64_t>& used) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) wrongKind(*it, key, "map[int]int");
  for (const auto& [k, v] : it->items()) {
    int64_t u = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), u);
    // from_chars stops at the first character that is not a digit, so "12a" parses as 12 and only
    // the end check refuses it. An empty key fails through ec. "-3" is accepted, and "7" and "07"
    // fall on the same universe.
    if (ec != std::errc{} || end != k.data() + k.size()) wrongKind(json(k), key, "map[int]int");
    used[u] = wholeNumber(v, key, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max());
  }
}

void to_json(json& j, const Address& a) {
  j = json{{"universe", a.Universe}, {"channel", a.Channel}};
}

void from_json(const json& j, Address& a) {
  // The reset comes before the kind check, so a decode that throws leaves the default or a partly
  // filled address, not the earlier one.
  a = Address{};
  requireObject(j, "Address");
  readInt(j, "universe", a.Universe);
  readInt(j, "channel", a.Channel);
}

void to_json(json& j, const Range& r) {
  j = json{{"universe", r.Universe}, {"from", r.From}, {"to", r.To}};
  // An omitted label or scope decodes back to empty, because from_json starts from a default
  // Range.
  if (!r.Label.empty()) j["label"] = r.Label;
  if (!r.Scope.empty()) j["scope"] = r.Scope;
}

void from_json(const json& j, Range& r) {
  r = Range{};
  requireObject(j, "Range");
  readInt(j, "universe", r.Universe);
  readInt(j, "from", r.From);
  readInt(j, "to", r.To);
  readString(j, "label", r.Label);
  readString(j, "scope", r.Scope);
}

void to_json(json& j, const Consumer& c) {
  j = json{{"ref", c.Ref}, {"footprint", c.Footprint}, {"can_bleed", c.CanBleed}};
  if (!c.LockGroup.empty()) j["lock_group"] = c.LockGroup;
  // Tests whether a pin is set, not its value, so a pin of 0/0 is still written and survives a
  // round trip.
  if (c.Pin) j["pin"] = *c.Pin;
  if (c.PixelSize != 0) j["pixel_size"] = c.PixelSize;
}

void from_json(const json& j, Consumer& c) {
  // readAddress leaves an absent pin untouched, so without this reset a reused Consumer would keep
  // its old one.
  c = Consumer{};
  requireObject(j, "Consumer");
  readString(j, "ref", c.Ref);
  readInt(j, "footprint", c.Footprint);
  readBool(j, "can_bleed", c.CanBleed);
  readString(j, "lock_group", c.LockGroup);
  readAddress(j, "pin", c.Pin);
  readInt(j, "pixel_size", c.PixelSize);
}

void to_json(json& j, const Zone& z) {
  // The start address and the members are converted by their own to_json overloads, so a change to
  // those forms shows up here too.
  j = json{{"start", z.Start},       {"first_universe", z.First}, {"last_universe", z.Last},
           {"boundary", z.Boundary}, {"align", z.Align},          {"budget", z.Budget},
           {"members", z.Members}};
  if (!z.Reserved.empty()) j["reserved"] = z.Reserved;
}

void from_json(const json& j, Zone& z) {
  z = Zone{};
  requireObject(j, "Zone");
  readAddress(j, "start", z.Start);
  readInt(j, "first_universe", z.First);
  readInt(j, "last_universe", z.Last);
  readString(j, "boundary", z.Boundary);
  readInt(j, "align", z.Align);
  readInt(j, "budget", z.Budget);
  readList(j, "reserved", z.Reserved, "[]Range");
  readList(j, "members", z.Members, "[]Consumer");
}

void to_json(json& j, const Assignment& a) {
  // "spans" starts as an array so that a disabled assignment, which has none, writes [] rather
  // than null.
  j = json{
      {"ref", a.Ref}, {"universe", a.Universe}, {"channel", a.Channel}, {"spans", json::array()}};
  for (const auto& s : a.Spans) j["spans"].push_back(s);
  if (a.Pinned) j["pinned"] = true;
  if (a.Disabled) j["disabled"] = true;
}

void from_json(const json& j, Assignment& a) {
  a = Assignment{};
  requireObject(j, "Assignment");
  readString(j, "ref", a.Ref);
  readInt(j, "universe", a.Universe);
  readInt(j, "channel", a.Channel);
  readList(j, "spans", a.Spans, "[]Range");
  readBool(j, "pinned", a.Pinned);
  readBool(j, "disabled", a.Disabled);
}

void to_json(json& j, const Conflict& c) {
  j = json{{"kind", c.Kind}, {"ref", c.Ref}, {"message", c.Message}};
  if (!c.Other.empty()) j["other"] = c.Other;
  // Universe 0 is a real universe but is left out like an unset one, so a reader must take a
  // missing "universe" as 0. Channels count from 1, so a 0 in "from" or "to" can only mean unset.
  if (c.Universe != 0) j["universe"] = c.Universe;
  if (c.From != 0) j["from"] = c.From;
  if (c.To != 0) j["to"] = c.To;
  if (c.Warning) j["warning"] = true;
}

void from_json(const json& j, Conflict& c) {
  c = Conflict{};
  requireObject(j, "Conflict");
  readString(j, "kind", c.Kind);
  readString(j, "ref", c.Ref);
  readString(j, "other", c.Other);
  readInt(j, "universe", c.Universe);
  readInt(j, "from", c.From);
  readInt(j, "to", c.To);
  readString(j, "message", c.Message);
  readBool(j, "warning", c.Warning);
}

void to_json(json& j, const Result& r) {
  // Both containers are created up front so that an empty result still writes {} and [].
  j = json{{"assignments", json::object()}, {"conflicts", json::array()}};
  for (const auto& [ref, a] : r.Assignments) j["assignments"][ref] = a;
  for (const auto& c : r.Conflicts) j["conflicts"].push_back(c);
  // The subscript creates the "used" member as null, and usedToJson then replaces it with an
  // object.
  usedToJson(j["used"], r.Used);
}

void from_json(const json& j, Result& r) {
  r = Result{};
  requireObject(j, "Result");
  // Absent and null both mean no assignments.
  if (auto it = j.find("assignments"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) wrongKind(*it, "assignments", "map[string]Assignment");
    // The object's key becomes the map key, and the "ref" inside the record is not compared with
    // it. A value that is not an object is refused by the Assignment decoder.
    for (const auto& [ref, a] : it->items()) r.Assignments[ref] = a.get<Assignment>();
  }
  readList(j, "conflicts", r.Conflicts, "[]Conflict");
  usedFromJson(j, "used", r.Used);
}

}  // namespace corvane::alloc
