/*
 * Turns a placeholder request or a configuration document into the JSON sections held for a
 * fixture, and measures a project body before it is built. decodePlannedRequest comes first for a
 * request: plannedNetwork does its address arithmetic unchecked and relies on the run having been
 * tested there. shapePlanned writes values without testing where blocks end, so checkPlanned has
 * to see the finished document. subnetOf is shared by the run test and by fixtureSections, so both
 * read a mask the same way. The functions keep no state between calls; refusals come back as
 * Result errors whose text names the value.
 */
#include "api/planned_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "api/config_rules.hpp"
#include "api/respond.hpp"
#include "common/json_fields.hpp"
#include "common/strings.hpp"
#include "discovery/protocol.hpp"

namespace corvane::api {

using json = nlohmann::json;

namespace {

// checkPlanned holds the same limit as kLastUniverse, and its error texts spell the number out; a
// change here has to be made there too.
constexpr int64_t kMaxUniverse = 32767;

// A value of another kind under the key is replaced by an empty object, so the caller can assign a
// member without a type error. doc itself must already be an object.
json& objectAt(json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) doc[key] = json::object();
  return doc[key];
}

}  // namespace

Result<PlannedRequest> decodePlannedRequest(const json& body) {
  PlannedRequest r;
  try {
    jsonfields::requireObject(body, "PlannedRequest");
    jsonfields::readString(body, "source", r.source);
    jsonfields::readString(body, "template", r.templ);
    jsonfields::readString(body, "profile", r.profile);
    // A null "config" counts as absent and leaves r.config null; another non-object is refused as
    // the wrong kind.
    if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) jsonfields::wrongKind(*it, "config", "map[string]interface {}");
      r.config = *it;
    }
    jsonfields::readString(body, "subnet", r.subnet);
    jsonfields::readInt(body, "count", r.count);
    jsonfields::readString(body, "prefix", r.prefix);
    jsonfields::readInt(body, "personality", r.personality);
    // Kept optional because 0 is a valid universe and must stay distinct from "not given".
    r.universe = jsonfields::optInt(body, "universe");
    jsonfields::readInt(body, "channel", r.channel);
    jsonfields::readBool(body, "dhcp", r.dhcp);
    jsonfields::readString(body, "ip", r.ip);
    jsonfields::readString(body, "mask", r.mask);
    jsonfields::readString(body, "gateway", r.gateway);
  } catch (const json::exception& e) {
    return fail("malformed body: {}", jsonErrorText(e));
  }
  if (r.count < 1 || r.count > 512) return fail("count must be between 1 and 512");
  // A placeholder's address is what a bind later writes to hardware: it must be one the
  // hardware can take.
  if (r.universe && (*r.universe < 0 || *r.universe > kMaxUniverse))
    return fail("universe must be between 0 and {}", kMaxUniverse);
  // 0 passes because shapePlanned reads it as "leave the channels alone".
  if (r.channel < 0 || r.channel > 512) return fail("channel must be between 1 and 512");
  // Several placeholders with a static address take a run of addresses from it, one each;
  // the run has to be addresses and stay inside its subnet.
  if (!r.dhcp && !r.ip.empty() && r.count > 1) {
    // Only a run needs the address parsed here; a single address is copied as text by
    // plannedNetwork.
    auto first = parseIPv4(trim(r.ip));
    if (!first) return fail("{} is not an address to start a run of {} from", r.ip, r.count);
    const uint64_t last = uint64_t(first->toUint()) + uint64_t(r.count - 1);
    if (last > 0xFFFFFFFEu)
      return fail("{} addresses from {} run past the end of the address space", r.count, r.ip);
    if (auto net = subnetOf(*first, r.mask)) {
      auto pre = parsePrefix(*net);
      if (pre && (!pre->contains(IPv4::fromUint(uint32_t(last))) ||
                  IPv4::fromUint(uint32_t(last)) == broadcastOf(*pre)))
        return fail("{} addresses from {} leave the subnet {}", r.count, r.ip, *net);
    }
  }
  return r;
}

// Personality and universe go in first because Describe and Patch are both given the document and
// must see the chosen values. A personality of 0 or less leaves the document's own in place.
json shapePlanned(std::string_view fixture, json doc,
                  const std::vector<fixtures::Personality>& personalities, int64_t personality,
                  std::optional<int64_t> universe, int64_t channel) {
  if (!doc.is_object()) doc = json::object();
  if (personality > 0) objectAt(doc, "fixture")["personality"] = personality;
  if (universe) objectAt(doc, "dmx")["universe"] = *universe;
  if (channel <= 0) return doc;

  auto layout = fixtures::Describe(fixture, doc, personalities);
  // Sorted on a copy, so the blocks keep their relative address order when they are laid out anew.
  std::vector<fixtures::Block> blocks = layout.Blocks;
  fixtures::SortBlocks(blocks);
  std::vector<fixtures::Edit> edits;
  int64_t at = channel;
  for (const auto& b : blocks) {
    if (b.Disabled) continue;
    fixtures::Edit e;
    e.Key = b.Key;
    e.Channel = at;
    if (b.UniverseEditable && universe) e.Universe = *universe;
    edits.push_back(std::move(e));
    at += b.Channels;
    // The block that crosses the limit still gets its edit; later ones get none. From channel 500
    // with three blocks of 10, the first goes to 500, the second to 510, and the third is left out
    // since 520 is past 512. Whether the second may run past 512 is for checkPlanned to decide.
    if (at > 512) break;
  }
  auto sections = fixtures::Patch(fixture, doc, std::nullopt, std::nullopt, edits, personalities);
  if (!sections || !sections->is_object()) return doc;
  // Merged one level deep: members that Patch returned overwrite their namesakes, and the
  // section's other members stay. Assigning whole sections would drop those.
  for (auto& [key, value] : sections->items()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_object() && value.is_object()) {
      for (auto& [k, v] : value.items()) (*it)[k] = v;
    } else {
      doc[key] = value;
    }
  }
  return doc;
}

json plannedNetwork(const PlannedRequest& r, int64_t index) {
  json net = {{"dhcp", r.dhcp}};
  if (!r.dhcp) {
    auto first = parseIPv4(trim(r.ip));
    if (first && index > 0)
      net["ip"] = IPv4::fromUint(first->toUint() + uint32_t(index)).str();
    else if (!r.ip.empty())
      net["ip"] = r.ip;
    if (!r.mask.empty()) net["subnet"] = r.mask;
    if (!r.gateway.empty()) net["gateway"] = r.gateway;
  }
  return net;
}

std::optional<std::string> plannedSubnet(std::string_view subnet,
                                         const std::vector<discovery::Interface>& ifaces) {
  if (auto p = parsePrefix(trim(subnet))) return p->masked().str();
  for (const auto& i : ifaces) {
    if (i.Prefix.valid() && !i.Addr.isLoopback()) return i.Prefix.masked().str();
  }
  return std::nullopt;
}

std::optional<std::string> subnetOf(IPv4 addr, std::string_view mask) {
  if (!addr.valid()) return std::nullopt;
  auto m = parseIPv4(mask);
  if (!m) return std::nullopt;
  const uint32_t bits = m->toUint();
  int len = bits == 0xFFFFFFFFu ? 32 : maskBits(bits);
  if (len <= 0) return std::nullopt;  // not one run of ones (or no mask at all)
  return fmt::format("{}/{}", IPv4::fromUint(addr.toUint() & bits), len);
}

// The "network" section itself is not carried over; only the two underscore keys derived from it
// are.
std::optional<json> fixtureSections(const json& doc, IPv4 addr) {
  if (!doc.is_object()) return std::nullopt;
  json out = json::object();
  for (const char* k : {"fixture", "dmx"})
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  if (auto net = doc.find("network"); net != doc.end() && net->is_object()) {
    // A missing or non-string member reads as empty text, so a document with odd kinds loses the
    // key instead of throwing.
    auto text = [&](const char* k) {
      auto it = net->find(k);
      return it != net->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (auto s = subnetOf(addr, text("subnet"))) out["_planned_net"] = *s;
    if (auto g = text("gateway"); !g.empty()) out["_planned_gateway"] = g;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Stops at the first problem, so the error names one field even when several are wrong.
Result<> checkPlanned(std::string_view fixture, const json& doc,
                      const std::vector<fixtures::Personality>& personalities) {
  constexpr int64_t kLastUniverse = 32767;
  if (!doc.is_object()) return fail("the planned settings are not a JSON object");
  if (auto dmx = doc.find("dmx"); dmx != doc.end() && dmx->is_object()) {
    if (auto u = dmx->find("universe"); u != dmx->end()) {
      const int64_t v = fixtures::intOf(*u);
      if (v < 0 || v > kLastUniverse)
        return fail("dmx.universe {} is out of range (0 to 32767)", v);
    }
  }
  const fixtures::Layout layout = fixtures::Describe(fixture, doc, personalities);
  for (const auto& b : layout.Blocks) {
    if (b.Disabled) continue;
    if (b.UniverseEditable && (b.Universe < 0 || b.Universe > kLastUniverse))
      return fail("{} universe {} is out of range (0 to 32767)", b.Label, b.Universe);
    // Channel 0 is a block not given a start yet (devices and exports carry such blocks);
    // anything else must be a channel of a universe.
    if (b.Channel == 0) continue;
    // The start is tested before the end. A block of 8 that follows the device universe may start
    // at 505, since 505 + 8 - 1 is 512, but not at 506.
    if (b.Channel < 0 || b.Channel > 512)
      return fail("{} channel {} is out of range (1 to 512)", b.Label, b.Channel);
    // A block that follows the device universe cannot run into the next one; an output's
    // pixels may.
    if (!b.UniverseEditable && b.Channel + b.Channels - 1 > 512)
      return fail("{} at channel {}: its {} channels would end at {}, past 512", b.Label, b.Channel,
                  b.Channels, b.Channel + b.Channels - 1);
  }
  if (auto bad = checkNetwork(doc); !bad) return bad;
  if (auto net = doc.find("network"); net != doc.end() && net->is_object()) {
    auto text = [&](const char* k) {
      auto it = net->find(k);
      return it != net->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ip = parseIPv4(text("ip"));
    auto mask = parseIPv4(text("subnet"));
    auto gw = parseIPv4(text("gateway"));
    if (ip && mask && gw && (ip->toUint() & mask->toUint()) != (gw->toUint() & mask->toUint()))
      return fail("network.gateway {} is not inside the subnet of {}/{}", text("gateway"),
                  text("ip"), text("subnet"));
  }
  return {};
}

namespace {

// Counts the entries of {"project": {"fixtures": [...], "groups": [...]}} as the parser
// meets them, and what the whole document would take in memory as a tree (anywhere in it:
// a key the decoder ignores is built too), and stops the parse at the first limit passed.
class EntryCounter : public nlohmann::json_sax<json> {
 public:
  EntryCounter(size_t mostFixtures, size_t mostGroups) : most_{mostFixtures, mostGroups} {}
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override { return grow(s.size()) && value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // value() must run before open(): the object counts as an entry of the container around it,
    // which is still on top of the stack.
    if (!value() || !grow(kObjectBytes)) return false;
    open(false);
    return true;
  }
  bool key(string_t& k) override {
    // One key serves all depths, because open() reads it right after the key of the container
    // being opened; for array elements it is stale, and open() rules those out by its tests on the
    // parents.
    key_ = k;
    return grow(kMemberBytes + k.size());
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!value() || !grow(kArrayBytes)) return false;
    open(true);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Stays -1 when the parse ends normally or on malformed text, which is how checkProjectEntries
  // tells those from a limit.
  int over = -1;  // 0 fixtures, 1 groups, 2 the tree's size: which limit was passed

 private:
  // What a decoded tree costs, about: each value, an object's map, each member's node and
  // key, an array's vector, a string's text.
  static constexpr size_t kValueBytes = 16, kObjectBytes = 96, kMemberBytes = 64, kArrayBytes = 48;
  bool grow(size_t n) {
    // The total only grows, since closed containers would still be part of the finished tree. An
    // empty object in an array adds 16 + 96 = 112 bytes for two characters of text.
    tree_ += n;
    if (tree_ <= kMostProjectTree) return true;
    over = 2;
    return false;
  }
  struct Level {
    bool array;
    int list;  // -1, or which counted list this array is
  };
  // A value inside one of the counted lists counts once.
  bool value() {
    if (!grow(kValueBytes)) return false;
    if (!stack_.empty() && stack_.back().array && stack_.back().list >= 0) {
      const int l = stack_.back().list;
      // Only direct elements count, as the list must be the innermost open container. A limit of
      // 2000 lets 2000 through and stops at the next. Counts are not reset, so a repeated
      // "fixtures" array adds to the first.
      if (++count_[l] > most_[l]) {
        over = l;
        return false;
      }
    }
    return true;
  }
  void open(bool array) {
    int list = -1;
    // project (depth 1) -> fixtures/groups (depth 2)
    if (array && stack_.size() == 2 && !stack_[0].array && !stack_[1].array && inProject_)
      list = key_ == "fixtures" ? 0 : key_ == "groups" ? 1 : -1;
    // Set again for each object directly under the root, so a "fixtures" array inside another
    // section is not counted.
    if (!array && stack_.size() == 1 && !stack_[0].array) inProject_ = key_ == "project";
    stack_.push_back({array, list});
  }
  bool close() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  size_t most_[2];
  size_t count_[2] = {0, 0};
  size_t tree_ = 0;
  std::vector<Level> stack_;
  std::string key_;
  bool inProject_ = false;
};

}  // namespace

Result<> checkProjectEntries(std::string_view body, size_t mostFixtures, size_t mostGroups) {
  // The parser's own result is dropped because it is false for malformed text as well as for a
  // passed limit. The last argument turns off the demand that the input end after the document.
  EntryCounter counter(mostFixtures, mostGroups);
  (void)json::sax_parse(body.begin(), body.end(), &counter, nlohmann::detail::input_format_t::json,
                        false);
  if (counter.over == 0)
    return fail("the project holds more than {} fixtures, more than any show this manager runs",
                mostFixtures);
  if (counter.over == 1)
    return fail("the project holds more than {} groups, more than any show this manager runs",
                mostGroups);
  if (counter.over == 2)
    return fail(
        "the project file holds more entries than this manager opens at once (over {} MiB "
        "as read)",
        kMostProjectTree >> 20);
  return {};
}

bool isPlannedKey(std::string_view mac) {
  // The length test also guarantees that the eight characters after the prefix exist.
  // "PLAN-0a1b2c3d" passes, "PLAN-0A1B2C3D" does not.
  if (mac.size() != 13 || mac.substr(0, 5) != "PLAN-") return false;
  return std::all_of(mac.begin() + 5, mac.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHardwareMAC(std::string_view mac) {
  return discovery::validMAC(mac);
}

std::string projectFileName(std::string_view name, std::time_t at) {
  // Slashes, dots and the bytes of non-ASCII letters are dropped, so the name cannot form a path:
  // "Summer Gala/2" becomes "Summer-Gala2".
  std::string safe;
  for (char c : name) {
    if (c == ' ') {
      safe += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_') {
      safe += c;
    }
  }
  if (safe.empty()) safe = "project";
  std::tm local{};
  ::localtime_r(&at, &local);
  // The stamp stops at the minute, so two exports of one project within a minute get the same
  // name.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  return fmt::format("{}-{}.scp.json", safe, stamp);
}

}  // namespace corvane::api
