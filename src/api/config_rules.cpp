/*
 * Turns a request body into a checked settings change and a change into JSON for a device.
 * decodeSettingsChange reads the body through decodeEdits and optionalInt, and the first member
 * that does not read ends it with a message. The change then goes to settingsPatch, which gives
 * just the sections to write, or to holdDocument, which gives a whole document to keep. Both leave
 * the fixture's own sections to fixtures::Patch and add dmx.input and network afterwards. The
 * functions share no state, and bad input comes back as a failed Result or an empty value.
 */
#include "api/config_rules.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/ip.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "devclient/documents.hpp"
#include "devclient/personalities.hpp"

namespace corvane::api {

using json = nlohmann::json;

// A missing key and an explicit null both give an empty optional, so callers cannot tell them
// apart. The range is that of int32_t, although the value is carried as int64_t.
Result<std::optional<int64_t>> optionalInt(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<int64_t>{};
  // Unsigned values are checked before the conversion to int64_t: 18446744073709551615 would turn
  // into -1 there and pass the range test below.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > uint64_t{std::numeric_limits<int32_t>::max()})
    return fail("json: value {} out of range for field {}", it->dump(), key);
  // A number written with a fraction or an exponent is stored as floating point, so 1.0 is refused
  // here just as 1.5 is.
  if (!it->is_number_integer())
    return fail("json: cannot unmarshal {} into field {} of type int", jsonTypeName(*it), key);
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return fail("json: value {} out of range for field {}", v, key);
  return std::optional<int64_t>(v);
}

json maskSecrets(json doc) {
  return devclient::RedactDocument(doc);
}

Result<> checkNetwork(const json& doc) {
  // A document without a network object has nothing to check and passes.
  if (!doc.is_object()) return {};
  auto net = doc.find("network");
  if (net == doc.end() || !net->is_object()) return {};
  for (const char* key : {"ip", "gateway"}) {
    auto it = net->find(key);
    if (it == net->end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
      continue;
    if (!it->is_string() || !parseIPv4(it->get<std::string>()))
      return fail("network.{} {} is not an IPv4 address", key,
                  quoteGo(it->is_string() ? it->get<std::string>() : it->dump()));
  }
  if (auto it = net->find("subnet");
      it != net->end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
    auto mask =
        it->is_string() ? parseIPv4(it->get<std::string>()) : Result<IPv4>(fail("not text"));
    const bool contiguous = mask && (mask->toUint() == 0xFFFFFFFFu || maskBits(mask->toUint()) > 0);
    if (!contiguous)
      return fail("network.subnet {} is not a subnet mask such as 255.255.255.0",
                  quoteGo(it->is_string() ? it->get<std::string>() : it->dump()));
  }
  return {};
}

// One bad element fails the whole list, so a caller never gets part of the edits. Universe and
// channel stay empty when the element leaves them out, which keeps "not given" apart from 0.
Result<std::vector<fixtures::Edit>> decodeEdits(const json& list, const char* key) {
  if (list.is_null()) return std::vector<fixtures::Edit>{};
  if (!list.is_array())
    return fail("json: cannot unmarshal {} into field {} of type list", jsonTypeName(list), key);
  std::vector<fixtures::Edit> out;
  for (const auto& e : list) {
    if (!e.is_object()) return fail("json: cannot unmarshal {} into an edit", jsonTypeName(e));
    fixtures::Edit edit;
    if (auto k = e.find("key"); k != e.end() && !k->is_null()) {
      if (!k->is_string())
        return fail("json: cannot unmarshal {} into field key of type string", jsonTypeName(*k));
      edit.Key = k->get<std::string>();
    }
    auto u = optionalInt(e, "universe");
    if (!u) return fail(u.error());
    auto ch = optionalInt(e, "channel");
    if (!ch) return fail(ch.error());
    edit.Universe = *u;
    edit.Channel = *ch;
    out.push_back(std::move(edit));
  }
  return out;
}

Result<SettingsChange> decodeSettingsChange(const json& body) {
  if (!body.is_object()) return fail("expected a JSON object");
  SettingsChange c;
  if (auto it = body.find("edits"); it != body.end() && !it->is_null()) {
    auto edits = decodeEdits(*it, "edits");
    if (!edits) return fail(edits.error());
    c.edits = std::move(*edits);
  }
  // Each key is paired with the member it fills. They are read in this order, so with several bad
  // values the message is about the first one here.
  for (auto [key, out] : {std::pair{"universe", &c.universe},
                          std::pair{"personality", &c.personality}, std::pair{"input", &c.input}}) {
    auto v = optionalInt(body, key);
    if (!v) return fail(v.error());
    *out = *v;
  }
  // A null network is skipped like a missing one, and c.network then stays null, which the
  // is_object tests in settingsPatch and holdDocument rely on.
  if (auto it = body.find("network"); it != body.end() && !it->is_null()) {
    if (!it->is_object())
      return fail("json: cannot unmarshal {} into field network of type object", jsonTypeName(*it));
    c.network = *it;
  }
  return c;
}

Result<json> settingsPatch(const SettingsChange& c, const std::string& fixture, const json& current,
                           const std::vector<fixtures::Personality>& personalities) {
  json patch = json::object();
  // The presence of a value counts, not the value itself: universe 0 still goes to the fixture's
  // patch, while a change of input or network alone never calls it.
  if (!c.edits.empty() || c.universe || c.personality) {
    auto sections =
        fixtures::Patch(fixture, current, c.universe, c.personality, c.edits, personalities);
    if (!sections) return fail(sections.error());
    for (const auto& [k, v] : sections->items()) patch[k] = v;
  }
  // This comes after the fixture's sections because copying those replaces whole top-level keys. A
  // dmx section from there keeps its other members and gains input; without one, input 2 gives
  // {"dmx":{"input":2}}.
  if (c.input) {
    if (!patch.contains("dmx") || !patch["dmx"].is_object()) patch["dmx"] = json::object();
    patch["dmx"]["input"] = *c.input;
  }
  if (c.network.is_object() && !c.network.empty()) patch["network"] = c.network;
  return patch;
}

// Works on its own copy of base and returns it whole. The fixture's sections are computed against
// that copy and merged into it, where settingsPatch would return them alone.
Result<json> holdDocument(const SettingsChange& c, const std::string& fixture, json base,
                          bool placeholder,
                          const std::vector<fixtures::Personality>& personalities) {
  if (!c.edits.empty() || c.universe || c.personality) {
    auto sections =
        fixtures::Patch(fixture, base, c.universe, c.personality, c.edits, personalities);
    if (!sections) return fail(sections.error());
    base = devclient::Merge(base, *sections);
  }
  if (c.input) {
    // Indexing a dmx value that is neither an object nor null by key would throw, so anything but
    // an object is replaced first.
    if (!base.contains("dmx") || !base["dmx"].is_object()) base["dmx"] = json::object();
    base["dmx"]["input"] = *c.input;
  }
  if (c.network.is_object() && !c.network.empty()) {
    // The network section is put in whole, not merged member by member.
    base["network"] = c.network;
    if (placeholder) {
      const json& n = c.network;
      // Only the JSON value true counts as DHCP; a text "true" does not.
      const bool dhcp = n.contains("dhcp") && n["dhcp"] == true;
      // Reads a member as text, with an empty string for a missing or non-text one, so the tests
      // below need no type checks.
      auto text = [&](const char* k) {
        return n.contains(k) && n[k].is_string() ? n[k].get<std::string>() : std::string();
      };
      if (!dhcp && !text("ip").empty() && !text("subnet").empty()) {
        auto ip = parseIPv4(text("ip"));
        auto mask = parseIPv4(text("subnet"));
        if (ip && mask) {
          int bits = mask->toUint() == 0xFFFFFFFFu ? 32 : maskBits(mask->toUint());
          base["_planned_net"] =
              fmt::format("{}/{}", IPv4::fromUint(ip->toUint() & mask->toUint()), bits);
        }
      }
      if (!text("gateway").empty()) base["_planned_gateway"] = text("gateway");
    }
  }
  return base;
}

std::vector<fixtures::Personality> personalityList(const json& doc) {
  try {
    // A bare array is taken as the list itself; anything else must convert to a personalities
    // document. A failed conversion throws, which the handler below turns into an empty list.
    if (doc.is_array()) return doc.get<std::vector<fixtures::Personality>>();
    return doc.get<devclient::Personalities>().List;
  } catch (const json::exception&) {
    return {};
  }
}

std::string heldKey(const std::string& mac) {
  return "held." + mac;
}

std::string backupFileName(const std::string& fixture, const std::string& label, std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  // The stamp takes 13 characters for a four-digit year, such as 20240305-1407, so it fits with
  // its terminator. It stops at the minute: two backups with the same fixture and label in one
  // minute get the same name.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  std::string name = fmt::format("{}-{}-{}.json", fixture, label, stamp);
  for (char& ch : name) {
    // isalnum must not be given a negative char, hence the cast. The 0x80 limit keeps the result
    // to ASCII whatever the locale, so a two-byte UTF-8 letter becomes two underscores.
    const auto u = static_cast<unsigned char>(ch);
    if (!(std::isalnum(u) && u < 0x80) && ch != '.' && ch != '_' && ch != '-') ch = '_';
  }
  return name;
}

std::optional<std::string> modelMismatch(const json& config, const std::string& fixture) {
  for (const char* key : {"fixture_type", "fixture_name", "project"}) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    const std::string named = it->get<std::string>();
    // The first key with a non-empty text decides, and later keys are not looked at even if they
    // differ. An empty result therefore means either a match or a backup that names no model.
    if (equalFold(named, fixture)) return std::nullopt;
    return named;
  }
  return std::nullopt;
}

}  // namespace corvane::api
