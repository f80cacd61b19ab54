// The patch table's rows and the row write's document.
#include "api/patch_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "api/config_rules.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Members appear in the order they are set here, because the ordered type keeps insertion order.
OJson toJSON(const TableRow& r) {
  OJson j{{"mac", r.MAC},           {"label", r.Label},   {"id", r.ID},
          {"fixture", r.Fixture},   {"state", r.State},   {"ip", r.IP},
          {"dhcp", r.DHCP},         {"subnet", r.Subnet}, {"gateway", r.Gateway},
          {"static_ip", r.StaticIP}};
  // The layout passes through the plain json type, which sorts object keys by name, so inside
  // "layout" the order is alphabetical, unlike the row around it.
  j["layout"] = r.Layout ? OJson(json(*r.Layout)) : OJson(nullptr);
  if (!r.PlanNet.empty()) j["plan_net"] = r.PlanNet;
  if (!r.PlanGateway.empty()) j["plan_gateway"] = r.PlanGateway;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Stale) j["stale"] = true;
  // Written even when ReadAt was never set, as for a placeholder's row, so it holds whatever the
  // default Time formats to.
  j["read_at"] = formatRFC3339(r.ReadAt);
  return j;
}

// The other fields keep their defaults; plannedRow starts from this head and fills in the rest.
TableRow rowHead(const device::Device& d) {
  TableRow r;
  r.MAC = d.MAC;
  r.Label = d.Label();
  r.ID = d.ID;
  r.Fixture = d.Fixture;
  r.State = std::string(device::stateText(d.State));
  // IP stays an empty text when the device has no valid last address.
  if (d.LastIP.valid()) r.IP = d.LastIP.str();
  return r;
}

namespace {

// A missing key and a value of another type both give an empty text, so a number under "subnet"
// reads as no subnet rather than failing the row.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty or undecodable text gives an empty list, so a damaged personality list does not stop the
// layout from being described from the configuration.
std::vector<fixtures::Personality> storedPersonalities(const std::string& text) {
  if (text.empty()) return {};
  auto doc = decodeJSON(text);
  return doc ? personalityList(*doc) : std::vector<fixtures::Personality>{};
}

}  // namespace

// The row is untouched when this returns false. Once a "network" object is found, all four fields
// are overwritten: {"network":{"dhcp":1}} sets DHCP to false, because 1 is not a boolean, and
// clears the three texts.
bool readNetwork(TableRow& row, const json& doc) {
  if (!doc.is_object()) return false;
  auto net = doc.find("network");
  if (net == doc.end() || !net->is_object()) return false;
  auto dhcp = net->find("dhcp");
  row.DHCP = dhcp != net->end() && dhcp->is_boolean() && dhcp->get<bool>();
  row.Subnet = textOf(*net, "subnet");
  row.Gateway = textOf(*net, "gateway");
  row.StaticIP = textOf(*net, "ip");
  return true;
}

TableRow plannedRow(const device::Device& d) {
  TableRow row = rowHead(d);
  // An empty text becomes a failed result, so the check below handles it together with undecodable
  // text, a document that is no object and an object without members. In those cases the row has
  // its head and an error, but no layout.
  auto doc = d.PlanConfig.empty() ? Result<json>(fail("empty")) : decodeJSON(d.PlanConfig);
  if (!doc || !doc->is_object() || doc->empty()) {
    row.Error = "planned, but its copied configuration cannot be read";
    return row;
  }
  auto personalities = storedPersonalities(d.PlanPersonalities);
  row.Layout = fixtures::Describe(d.Fixture, *doc, personalities);
  row.PlanNet = textOf(*doc, "_planned_net");
  row.PlanGateway = textOf(*doc, "_planned_gateway");
  // A default mask that stands unless the "network" object names a non-empty "subnet"; the gateway
  // and static address have no such default and may end up empty.
  row.Subnet = "255.255.255.0";
  auto net = doc->find("network");
  if (net != doc->end() && net->is_object()) {
    auto dhcp = net->find("dhcp");
    row.DHCP = dhcp != net->end() && dhcp->is_boolean() && dhcp->get<bool>();
    if (auto s = textOf(*net, "subnet"); !s.empty()) row.Subnet = s;
    row.Gateway = textOf(*net, "gateway");
    row.StaticIP = textOf(*net, "ip");
  } else {
    // Without a "network" object the placeholder counts as using DHCP, while an object that lacks
    // a boolean "dhcp" counts as static.
    row.DHCP = true;
  }
  return row;
}

// There are three outcomes: no stored read extends the reason, an unusable document leaves just
// the reason, and a usable one adds network, layout, the stale mark and the time of the read. The
// caller fills the head first, since Describe needs row.Fixture.
TableRow rowFromStored(TableRow row, std::string reason,
                       const std::optional<store::LastConfig>& last) {
  row.Error = std::move(reason);
  if (!last) {
    row.Error += "; nothing has ever been read from it, so what it is patched as is unknown";
    return row;
  }
  auto doc = decodeJSON(last->JSON);
  if (!doc || !doc->is_object() || doc->empty()) return row;
  auto personalities = storedPersonalities(last->Personalities);
  // The result is not needed: without a "network" object the row keeps the network fields it came
  // in with.
  readNetwork(row, *doc);
  row.Layout = fixtures::Describe(row.Fixture, *doc, personalities);
  row.Stale = true;
  row.ReadAt = last->ReadAt;
  return row;
}

// The sort is stable, so rows with the same fixture and label keep the order they arrived in.
void sortRows(std::vector<TableRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TableRow& a, const TableRow& b) {
    return std::tie(a.Fixture, a.Label) < std::tie(b.Fixture, b.Label);
  });
}

// Decoding stops at the first bad member and returns its error. An absent or null scalar stays
// unset, which later means "leave it as it is".
Result<RowChange> decodeRowChange(const json& body) {
  if (!body.is_object()) return fail("expected a JSON object");
  RowChange c;
  for (auto [key, out] :
       {std::pair{"universe", &c.universe}, std::pair{"personality", &c.personality}}) {
    auto v = optionalInt(body, key);
    if (!v) return fail(v.error());
    *out = *v;
  }
  if (auto it = body.find("blocks"); it != body.end()) {
    auto edits = decodeEdits(*it, "blocks");
    if (!edits) return fail(edits.error());
    c.blocks = std::move(*edits);
  }
  // An empty text counts as given, unlike null: {"gateway":""} sets c.gateway to "", and
  // rowChangeDocument then puts it in the network object.
  for (auto [key, out] : {std::pair{"id", &c.id}, std::pair{"ip", &c.ip},
                          std::pair{"subnet", &c.subnet}, std::pair{"gateway", &c.gateway}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string())
      return fail("json: cannot unmarshal {} into field {} of type string", jsonTypeName(*it), key);
    *out = it->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"dhcp", &c.dhcp}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_boolean())
      return fail("json: cannot unmarshal {} into field {} of type bool", jsonTypeName(*it), key);
    *out = it->get<bool>();
  }
  if (auto it = body.find("force"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean())
      return fail("json: cannot unmarshal {} into field force of type bool", jsonTypeName(*it));
    c.force = it->get<bool>();
  }
  return c;
}

std::string unreachableAfter(const std::string& ip,
                             const std::vector<discovery::Interface>& ifaces) {
  auto addr = parseIPv4(ip);
  if (!addr) return fmt::format("{} is not a valid address", quoteGo(ip));
  // Collected while searching so that the refusal can list the networks tried; a match returns at
  // once and drops the list. With no interfaces at all, a valid address is still refused, with
  // empty brackets in the message.
  std::string prefixes;
  for (const auto& i : ifaces) {
    if (i.Prefix.contains(*addr)) return {};
    if (!prefixes.empty()) prefixes += ' ';
    prefixes += i.Prefix.str();
  }
  return fmt::format(
      "{} is not on any network this machine is on ([{}]). The device would reboot onto that "
      "address and "
      "Corvane could not reach it again. Send force to do it anyway.",
      addr->str(), prefixes);
}

// The document holds just what changes. Sections come first, then the id, then the network, and
// the first bad part ends the work with its refusal, so a half-built document is never returned.
std::expected<json, Refusal> rowChangeDocument(
    const RowChange& c, const std::string& fixture, const json& current,
    const std::vector<fixtures::Personality>& personalities,
    const std::vector<discovery::Interface>& ifaces) {
  json doc = json::object();
  if (!c.blocks.empty() || c.universe || c.personality) {
    auto sections =
        fixtures::Patch(fixture, current, c.universe, c.personality, c.blocks, personalities);
    if (!sections) return std::unexpected(Refusal{400, sections.error().message()});
    // Each section returned by Patch becomes a top-level member of the document.
    for (const auto& [k, v] : sections->items()) doc[k] = v;
  }
  if (c.id) {
    if (c.id->empty()) return std::unexpected(Refusal{400, "the id cannot be empty"});
    doc["ID_fixture"] = *c.id;
  }
  if (c.dhcp || c.ip || c.subnet || c.gateway) {
    json net = json::object();
    if (c.dhcp) net["dhcp"] = *c.dhcp;
    if (c.ip) net["ip"] = *c.ip;
    if (c.subnet) net["subnet"] = *c.subnet;
    if (c.gateway) net["gateway"] = *c.gateway;
    // A static address that is no address at all is refused whatever else the body says;
    // the gateway and mask are checked as every network write checks them.
    if (c.ip && !c.ip->empty() && !parseIPv4(*c.ip))
      return std::unexpected(Refusal{400, unreachableAfter(*c.ip, ifaces)});
    if (auto bad = checkNetwork(json{{"network", net}}); !bad)
      return std::unexpected(Refusal{400, bad.error().message()});
    if (!c.force && c.dhcp && !*c.dhcp && c.ip) {
      if (auto why = unreachableAfter(*c.ip, ifaces); !why.empty())
        return std::unexpected(Refusal{409, why});
    }
    doc["network"] = std::move(net);
  }
  // Force is not a change in itself, so {"force":true} ends here with 400.
  if (doc.empty()) return std::unexpected(Refusal{400, "nothing to change"});
  return doc;
}

}  // namespace corvane::api
