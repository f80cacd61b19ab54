// JSON forms of groups, members, changes, network changes and plans. Decoding is strict:
// a value of the wrong kind throws nlohmann::json::exception with the field readers'
// message, which the API answers as a malformed body.
#include <nlohmann/json.hpp>

#include "common/json_fields.hpp"
#include "plan/plan.hpp"

namespace corvane::plan {

using nlohmann::json;
using namespace jsonfields;
using alloc::readAddress;

namespace {

// Converts the plan types to and from JSON through the to_json and from_json overloads that
// nlohmann finds by argument type, so a group inside a plan or a member inside a group converts
// without extra calls. Encoders write a fixed set of keys and add the optional ones only when they
// hold something. Decoders first reset the target and require an object, then read key by key, so
// no old value survives in a reused target. Key names have to match in both directions, and some
// differ from the field: Round is "boundary" and First is "first_universe".
void readTime(const json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) wrongKind(*it, key, "time");
  auto t = parseRFC3339(it->get<std::string>());
  if (!t)
    throw json::other_error::create(501, std::string(key) + ": " + t.error().message(), nullptr);
  out = *t;
}

void readStrings(const json& j, const char* key, std::vector<std::string>& out) {
  readList(j, key, out, "[]string");
}

// Starting from json::array() makes an empty vector come out as [], where a default json value
// would stay null.
template <typename T>
json listOf(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

}  // namespace

// An absent pin means the member is not pinned; it is left out rather than written as null.
void to_json(json& j, const Member& m) {
  j = json{{"ref", m.Ref}};
  if (m.Pin) j["pin"] = *m.Pin;
  if (!m.Delivery.empty()) j["delivery"] = m.Delivery;
}

void from_json(const json& j, Member& m) {
  m = Member{};
  requireObject(j, "Member");
  readString(j, "ref", m.Ref);
  readAddress(j, "pin", m.Pin);
  readString(j, "delivery", m.Delivery);
}

// The keys in the initializer are present even when zero or empty; those below it appear only when
// set. An ip_step of 0 is left out and returns as 0, because decoding starts from a fresh Group.
void to_json(json& j, const Group& g) {
  j = json{{"id", g.ID},
           {"name", g.Name},
           {"created", formatRFC3339(g.Created)},
           {"start", g.Start},
           {"first_universe", g.First},
           {"last_universe", g.Last},
           {"boundary", g.Round},
           {"align", g.Align},
           {"budget", g.Budget},
           {"members", listOf(g.Members)}};
  if (!g.Notes.empty()) j["notes"] = g.Notes;
  if (!g.Reserved.empty()) j["reserved"] = g.Reserved;
  if (!g.IPBase.empty()) j["ip_base"] = g.IPBase;
  if (g.IPStep != 0) j["ip_step"] = g.IPStep;
  if (!g.IDPattern.empty()) j["id_pattern"] = g.IDPattern;
  if (!g.IPGateway.empty()) j["ip_gateway"] = g.IPGateway;
  if (!g.IPSubnet.empty()) j["ip_subnet"] = g.IPSubnet;
}

// Fields are not compared with each other here, so a last_universe below first_universe decodes as
// given; the planner's search for foreign blocks then uses first_universe alone.
void from_json(const json& j, Group& g) {
  g = Group{};
  requireObject(j, "Group");
  readString(j, "id", g.ID);
  readString(j, "name", g.Name);
  readString(j, "notes", g.Notes);
  readTime(j, "created", g.Created);
  readAddress(j, "start", g.Start);
  readInt(j, "first_universe", g.First);
  readInt(j, "last_universe", g.Last);
  readString(j, "boundary", g.Round);
  readInt(j, "align", g.Align);
  readInt(j, "budget", g.Budget);
  readList(j, "reserved", g.Reserved, "[]Range");
  readString(j, "ip_base", g.IPBase);
  readInt(j, "ip_step", g.IPStep);
  readString(j, "id_pattern", g.IDPattern);
  readString(j, "ip_gateway", g.IPGateway);
  readString(j, "ip_subnet", g.IPSubnet);
  readList(j, "members", g.Members, "[]Member");
}

// A missing "applied" is how a reader can tell that no address was ever recorded for the block,
// which reconcile reports as unmanaged. A missing "blocked" means the change may be written.
void to_json(json& j, const Change& c) {
  j = json{{"ref", c.Ref},       {"mac", c.MAC},
           {"device", c.Device}, {"block", c.Block},
           {"label", c.Label},   {"from", c.From},
           {"to", c.To},         {"channels", c.Channels},
           {"kind", c.Kind},     {"universe_editable", c.UniverseEditable},
           {"state", c.State}};
  if (!c.Blocked.empty()) j["blocked"] = c.Blocked;
  if (c.Applied) j["applied"] = *c.Applied;
}

void from_json(const json& j, Change& c) {
  c = Change{};
  requireObject(j, "Change");
  readString(j, "ref", c.Ref);
  readString(j, "mac", c.MAC);
  readString(j, "device", c.Device);
  readString(j, "block", c.Block);
  readString(j, "label", c.Label);
  readAddress(j, "from", c.From);
  readAddress(j, "to", c.To);
  readInt(j, "channels", c.Channels);
  readString(j, "kind", c.Kind);
  readBool(j, "universe_editable", c.UniverseEditable);
  readString(j, "blocked", c.Blocked);
  readString(j, "state", c.State);
  readAddress(j, "applied", c.Applied);
}

void to_json(json& j, const NetChange& n) {
  j = json{{"mac", n.MAC}, {"device", n.Device}, {"index", n.Index}};
  // Leaves out empty strings, so a change that touches only the IP carries no ID keys.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("from_id", n.FromID);
  put("to_id", n.ToID);
  put("from_ip", n.FromIP);
  put("to_ip", n.ToIP);
  put("to_gateway", n.ToGateway);
  put("to_subnet", n.ToSubnet);
  put("blocked", n.Blocked);
  put("warning", n.Warning);
}

void from_json(const json& j, NetChange& n) {
  n = NetChange{};
  requireObject(j, "NetChange");
  readString(j, "mac", n.MAC);
  readString(j, "device", n.Device);
  readInt(j, "index", n.Index);
  readString(j, "from_id", n.FromID);
  readString(j, "to_id", n.ToID);
  readString(j, "from_ip", n.FromIP);
  readString(j, "to_ip", n.ToIP);
  readString(j, "to_gateway", n.ToGateway);
  readString(j, "to_subnet", n.ToSubnet);
  readString(j, "blocked", n.Blocked);
  readString(j, "warning", n.Warning);
}

void to_json(json& j, const Plan& p) {
  j = json{{"group", p.Group},
           {"changes", listOf(p.Changes)},
           {"conflicts", listOf(p.Conflicts)},
           {"order", listOf(p.Order)}};
  // Has to come after the assignment to j above, which would otherwise wipe the key. Indexing
  // creates "used" and passes it by reference to be filled in.
  alloc::usedToJson(j["used"], p.Used);
  if (!p.Transient.empty()) j["transient"] = p.Transient;
  if (!p.UsedByScope.empty()) {
    // Indexing turns the new null value into an object as soon as the first scope is added; the
    // emptiness check above keeps a bare null from being written.
    json& scopes = j["used_by_scope"];
    for (const auto& [scope, used] : p.UsedByScope) alloc::usedToJson(scopes[scope], used);
  }
  if (!p.Scopes.empty()) j["scopes"] = p.Scopes;
  if (!p.Network.empty()) j["network"] = p.Network;
  if (!p.Foreign.empty()) j["foreign"] = p.Foreign;
}

// Keys the encoder leaves out when empty, such as "transient" or "network", come back as empty
// containers, so a plan survives the round trip.
void from_json(const json& j, Plan& p) {
  p = Plan{};
  requireObject(j, "Plan");
  // Without a "group" key, or with null, the plan keeps a default Group; anything else goes
  // through Group's own strict decoder.
  if (auto it = j.find("group"); it != j.end() && !it->is_null()) p.Group = it->get<Group>();
  readList(j, "changes", p.Changes, "[]Change");
  readList(j, "conflicts", p.Conflicts, "[]Conflict");
  alloc::usedFromJson(j, "used", p.Used);
  readStrings(j, "order", p.Order);
  readStrings(j, "transient", p.Transient);
  if (auto it = j.find("used_by_scope"); it != j.end() && !it->is_null()) {
    // Needed because items() also walks arrays, naming the elements "0", "1" and so on; a list
    // would otherwise be read as scopes with those names.
    if (!it->is_object()) wrongKind(*it, "used_by_scope", "map[string]map[int]int");
    for (const auto& [scope, used] : it->items()) {
      // usedFromJson looks its value up by key in an object, so each scope's counts are wrapped in
      // a one-key object. The key repeats the outer field name.
      alloc::usedFromJson(json{{"used_by_scope", used}}, "used_by_scope", p.UsedByScope[scope]);
    }
  }
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) wrongKind(*it, "scopes", "map[string]string");
    for (const auto& [ref, scope] : it->items()) {
      // Each value is checked by itself, so a single null or number among the scopes rejects the
      // whole plan.
      if (!scope.is_string()) wrongKind(scope, "scopes", "map[string]string");
      p.Scopes[ref] = scope.get<std::string>();
    }
  }
  readList(j, "network", p.Network, "[]NetChange");
  readList(j, "foreign", p.Foreign, "[]Range");
}

}  // namespace corvane::plan
