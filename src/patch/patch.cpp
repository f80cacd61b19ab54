// The pure steps of the fleet patch: claims, counting, overlaps, assembling and encoding.
#include "patch/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "common/json.hpp"
#include "common/table.hpp"

namespace corvane::patch {

using json = nlohmann::json;

// Turns each device's /dmxmap answer into claims on universes, finds where those claims collide,
// and writes the result as a CSV sheet or as JSON. claimsOf parses one device, taking output
// indices from outputStarts; assemble groups the claims by universe, sorts them and fills in usage
// and overlaps. sheetCSV and encodeFleet only read the finished Fleet. A universe's claims must
// stay sorted by start, because findOverlaps and conflictNotes both search on that order.
std::optional<int64_t> numOf(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (v.is_number_float()) {
    // The fraction is dropped toward zero, so 5.9 reads as 5. NaN and infinity give no number, and
    // magnitudes from 9.2e18 up are clamped before the cast, because casting a double outside the
    // int64_t range is undefined.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return std::nullopt;
}

// Maps each (universe, start channel) to the indices of the configured outputs that start there,
// in list order. The index is the position in the whole list, so a skipped entry still takes up a
// number. A configuration of another shape yields an empty map, not an error.
std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> outputStarts(const json& config) {
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> out;
  if (!config.is_object()) return out;
  auto fx = config.find("fixture");
  if (fx == config.end() || !fx->is_object()) return out;
  const json* list = nullptr;
  // ledOutputs is consulted only when outputs is absent or not an array; an empty outputs array
  // still wins.
  if (auto it = fx->find("outputs"); it != fx->end() && it->is_array())
    list = &*it;
  else if (auto it2 = fx->find("ledOutputs"); it2 != fx->end() && it2->is_array())
    list = &*it2;
  if (list == nullptr) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    if (!e.is_object()) continue;
    auto u = e.find("univ");
    auto c = e.find("ch");
    if (u == e.end() || c == e.end()) continue;
    auto univ = numOf(*u);
    auto ch = numOf(*c);
    if (!univ || !ch) continue;
    out[{*univ, *ch}].push_back(int64_t(i));
  }
  return out;
}

namespace {

// A universe key: decimal, with an optional sign.
std::optional<int64_t> universeKey(std::string_view k) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!k.empty() && k.front() == '+') k.remove_prefix(1);
  if (k.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
  // The whole key has to be consumed: "12a" is rejected, as is a number too large for int64_t.
  if (ec != std::errc() || end != k.data() + k.size()) return std::nullopt;
  return v;
}

}  // namespace

// Fails only when the answer holds no map object. A key or run of the wrong shape inside it is
// skipped, so one bad run does not cost the device its other claims.
Result<std::vector<Found>> claimsOf(const device::Device& d, const json& dmxmap,
                                    const json* config) {
  const json* map = nullptr;
  if (dmxmap.is_object())
    if (auto it = dmxmap.find("map"); it != dmxmap.end() && it->is_object()) map = &*it;
  if (map == nullptr) return fail("/dmxmap answered without a map");

  auto starts = config != nullptr ? outputStarts(*config) : decltype(outputStarts(json())){};
  std::vector<std::pair<int64_t, const json*>> universes;
  for (auto it = map->begin(); it != map->end(); ++it)
    if (auto u = universeKey(it.key())) universes.emplace_back(*u, &it.value());
  // The JSON object iterates its keys as text, which puts "10" before "2"; sorting by the parsed
  // number gives numeric order.
  std::stable_sort(universes.begin(), universes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Found> out;
  for (const auto& [u, runs] : universes) {
    if (!runs->is_array()) continue;
    for (const json& run : *runs) {
      if (!run.is_array() || run.size() != 2) continue;
      auto first = numOf(run[0]);
      auto last = numOf(run[1]);
      if (!first || !last) continue;
      Claim c{d.MAC, d.Label(), d.Fixture, *first, *last, std::nullopt};
      // Each match uses up one index: when outputs 0 and 3 share a start, the first run there gets
      // 0, the second 3 and a third none.
      if (auto s = starts.find({u, *first}); s != starts.end() && !s->second.empty()) {
        c.Output = s->second.front();
        s->second.erase(s->second.begin());
      }
      out.push_back(Found{u, std::move(c)});
    }
  }
  return out;
}

// Counts distinct channels within 1 to 512, so runs 1-10 and 5-20 give 20, and 500-600 adds 13. A
// run that ends before it starts adds nothing.
int64_t usedChannels(const std::vector<Claim>& claims) {
  std::array<bool, 513> mark{};
  int64_t used = 0;
  for (const auto& c : claims) {
    for (int64_t ch = std::max<int64_t>(c.Start, 1); ch <= std::min<int64_t>(c.End, 512); ++ch) {
      if (!mark[size_t(ch)]) {
        mark[size_t(ch)] = true;
        ++used;
      }
    }
  }
  return used;
}

// Needs the claims sorted by Start. Returns at most limit overlaps, ordered by the first claim and
// then the second, and sets omitted to the number of further pairs.
std::vector<Overlap> findOverlaps(int64_t universe, const std::vector<Claim>& sorted, size_t limit,
                                  int64_t& omitted) {
  std::vector<Overlap> out;
  omitted = 0;
  const size_t n = sorted.size();
  // Past the limit pairs are only counted: every later claim that starts inside claim i
  // and is itself a real run overlaps it, so a binary search over the starts and a running
  // count of malformed runs (end before start) replace the pairwise walk.
  std::vector<int64_t> starts(n);
  // malformedBefore[k] counts the malformed runs among the first k claims, so a difference of two
  // entries gives the count in any range.
  std::vector<int64_t> malformedBefore(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    starts[i] = sorted[i].Start;
    malformedBefore[i + 1] = malformedBefore[i] + (sorted[i].End < sorted[i].Start ? 1 : 0);
  }
  for (size_t i = 0; i < n; ++i) {
    const Claim& a = sorted[i];
    if (out.size() >= limit) {
      if (a.End < a.Start) continue;
      size_t ub = size_t(std::upper_bound(starts.begin() + long(i) + 1, starts.end(), a.End) -
                         starts.begin());
      // ub is one past the last claim starting at or before a.End. With a as 1-10 at index 0 and
      // later starts 5, 8 and 12, ub is 3, giving 2 pairs, or 1 if the run at 8 is malformed.
      omitted += int64_t(ub - i - 1) - (malformedBefore[ub] - malformedBefore[i + 1]);
      continue;
    }
    for (size_t k = i + 1; k < n; ++k) {
      const Claim& b = sorted[k];
      // Starts ascend, so no later claim can reach a either.
      if (b.Start > a.End) break;
      int64_t s = std::max(a.Start, b.Start);
      int64_t e = std::min(a.End, b.End);
      // Happens when b ends before it starts.
      if (s > e) continue;
      // The limit can be reached in the middle of this walk; the rest of a's pairs are counted
      // here, and later claims take the shortcut above.
      if (out.size() >= limit) {
        ++omitted;
        continue;
      }
      out.push_back(Overlap{universe, s, e, a, b, a.MAC == b.MAC, false, {}});
    }
  }
  return out;
}

Fleet assemble(const std::vector<device::Device>& devices,
               std::vector<std::optional<Result<std::vector<Found>>>> reads, const Traffic& traffic,
               Time generatedAt) {
  Fleet f;
  f.GeneratedAt = generatedAt;
  std::map<int64_t, std::vector<Claim>> byUniverse;
  // Devices without a matching read get an empty slot, and so are listed as unreachable instead of
  // being indexed out of range.
  reads.resize(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    const device::Device& d = devices[i];
    auto& r = reads[i];
    if (!r) {
      f.Unreachable.push_back(
          {d.MAC, d.Label(), "device is " + std::string(device::stateText(d.State))});
    } else if (!*r) {
      f.Unreachable.push_back({d.MAC, d.Label(), r->error().message()});
    } else {
      // A device that was read counts even if it claims no channels.
      ++f.Devices;
      for (auto& found : **r) byUniverse[found.Universe].push_back(std::move(found.C));
    }
  }
  for (auto& [number, claims] : byUniverse) {
    Universe u;
    u.Number = number;
    u.Claims = std::move(claims);
    // This order is what findOverlaps and conflictNotes rely on; the label breaks ties between
    // equal starts.
    std::stable_sort(u.Claims.begin(), u.Claims.end(), [](const Claim& a, const Claim& b) {
      return std::tie(a.Start, a.Label) < std::tie(b.Start, b.Label);
    });
    u.Used = usedChannels(u.Claims);
    u.Free = 512 - u.Used;
    u.Overlaps = findOverlaps(number, u.Claims, kOverlapLimit, u.OverlapsOmitted);
    Sharing s = traffic.Shared(number);
    // The sharing has to be set before the overlaps are copied into the fleet-wide list, or those
    // copies would lack it.
    for (auto& o : u.Overlaps) {
      o.Shared = s.shared;
      o.Transport = s.transport;
    }
    u.Transport = s.transport;
    f.Overlaps.insert(f.Overlaps.end(), u.Overlaps.begin(), u.Overlaps.end());
    f.OverlapsOmitted += u.OverlapsOmitted;
    f.Universes.push_back(std::move(u));
  }
  return f;
}

// Gives one note per claim, at the same index, empty when nothing overlaps it. Only the first
// overlapping pair is described. Finding it by binary search avoids walking all pairs, and the
// claims must be sorted by Start.
std::vector<std::string> conflictNotes(const Universe& u) {
  const auto& c = u.Claims;
  const size_t n = c.size();
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The pairs are listed by (i, k), i before k. A claim's first pair is the earliest claim
  // before it that reaches its start, else the first real run after it that starts inside
  // it. Before j that is the first i whose running maximum of ends reaches the start of j.
  std::vector<int64_t> maxEnd(n);
  // The extra last entry stays kNone, so looking past the final claim finds nothing.
  std::vector<size_t> nextReal(n + 1, kNone);
  for (size_t i = 0; i < n; ++i) maxEnd[i] = std::max(c[i].End, i > 0 ? maxEnd[i - 1] : c[i].End);
  for (size_t i = n; i-- > 0;) nextReal[i] = c[i].End >= c[i].Start ? i : nextReal[i + 1];

  std::vector<std::pair<size_t, size_t>> first(n, {kNone, kNone});
  for (size_t j = 0; j < n; ++j) {
    if (c[j].End < c[j].Start) continue;
    // maxEnd never decreases, so it can be binary searched. For ends 10, 4, 30 it holds 10, 10,
    // 30; a claim starting at 8 finds index 0, one starting at 12 finds index 2.
    size_t i = size_t(std::lower_bound(maxEnd.begin(), maxEnd.begin() + long(j), c[j].Start) -
                      maxEnd.begin());
    if (i < j) {
      first[j] = {i, j};
      continue;
    }
    size_t k = nextReal[j + 1];
    if (k != kNone && c[k].Start <= c[j].End) first[j] = {j, k};
  }
  // A claim matches every pair holding an equal claim (same MAC, start and end).
  using Key = std::tuple<std::string_view, int64_t, int64_t>;
  // The keys view the MAC strings inside u.Claims, which outlive this map.
  std::map<Key, std::pair<size_t, size_t>> byKey;
  for (size_t j = 0; j < n; ++j) {
    Key key{c[j].MAC, c[j].Start, c[j].End};
    auto [it, added] = byKey.try_emplace(key, first[j]);
    // kNone is the largest size_t, so a real pair replaces "no pair", and an earlier pair replaces
    // a later one.
    if (!added && first[j] < it->second) it->second = first[j];
  }
  std::vector<std::string> notes(n);
  for (size_t j = 0; j < n; ++j) {
    auto [a, b] = byKey[Key{c[j].MAC, c[j].Start, c[j].End}];
    if (a == kNone) continue;
    const Claim& A = c[a];
    const Claim& B = c[b];
    int64_t s = std::max(A.Start, B.Start);
    int64_t e = std::min(A.End, B.End);
    if (A.MAC == B.MAC) {
      notes[j] = fmt::format("OVERLAPS ITSELF at {}-{}", s, e);
    } else {
      // The note names the other side: for X at 1-10 and Y at 5-20, X reads "OVERLAPS Y at 5-10"
      // and Y reads "OVERLAPS X at 5-10".
      bool isA = A.MAC == c[j].MAC && A.Start == c[j].Start && A.End == c[j].End;
      notes[j] = fmt::format("OVERLAPS {} at {}-{}", isA ? B.Label : A.Label, s, e);
    }
  }
  return notes;
}

namespace {

// The patch is written straight into text, in the key order of its documented form: a
// tree of the whole fleet first would cost tens of megabytes at 4000 devices.
void key(std::string& out, std::string_view k, bool first = false) {
  // The key itself is not escaped, so pass only plain literals.
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void num(std::string& out, std::string_view k, int64_t v) {
  // This puts a comma first, so num cannot write an object's first member; callers write a leading
  // number by hand.
  key(out, k);
  out += std::to_string(v);
}

void text(std::string& out, std::string_view k, std::string_view v, bool first = false) {
  key(out, k, first);
  appendJSONString(out, v);
}

void appendClaim(std::string& out, const Claim& c) {
  text(out, "mac", c.MAC, true);
  text(out, "label", c.Label);
  text(out, "fixture", c.Fixture);
  num(out, "start", c.Start);
  num(out, "end", c.End);
  if (c.Output) num(out, "output", *c.Output);
}

void appendOverlap(std::string& out, const Overlap& o) {
  key(out, "universe", true);
  out += std::to_string(o.Universe);
  num(out, "start", o.Start);
  num(out, "end", o.End);
  key(out, "a");
  out += '{';
  appendClaim(out, o.A);
  out += '}';
  key(out, "b");
  out += '{';
  appendClaim(out, o.B);
  out += '}';
  key(out, "same_device");
  out += o.SameDevice ? "true" : "false";
  key(out, "shared");
  out += o.Shared ? "true" : "false";
  if (!o.Transport.empty()) text(out, "transport", o.Transport);
}

// Each item as an object, comma-separated, in brackets; null for none.
template <typename T, typename Append>
void list(std::string& out, const std::vector<T>& items, Append append) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '{';
    append(out, items[i]);
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string sheetCSV(const Fleet& f) {
  std::string out;
  csvRow(out, {"Universe", "Start", "End", "Channels", "Device", "Fixture", "Output", "MAC",
               "Conflict"});
  for (const auto& u : f.Universes) {
    // Notes are indexed like u.Claims, so the two must be walked together.
    auto notes = conflictNotes(u);
    const std::string number = std::to_string(u.Number);
    for (size_t i = 0; i < u.Claims.size(); ++i) {
      const Claim& c = u.Claims[i];
      // The cells are views of temporary strings, which live until this call returns. Outputs are
      // numbered from 1 here, while the JSON keeps the index from 0.
      csvRow(out, {number, std::to_string(c.Start), std::to_string(c.End),
                   std::to_string(c.Channels()), c.Label, c.Fixture,
                   c.Output ? std::to_string(*c.Output + 1) : std::string(), c.MAC, notes[i]});
    }
  }
  // Devices that could not be read close the sheet, with the reason in the Conflict column.
  for (const auto& un : f.Unreachable)
    csvRow(out, {"", "", "", "", un.Label, "", "", un.MAC, "NOT READ: " + un.Why});
  return out;
}

std::string encodeFleet(const Fleet& f) {
  std::string out;
  out += '{';
  key(out, "universes", true);
  list(out, f.Universes, [](std::string& out, const Universe& u) {
    key(out, "universe", true);
    out += std::to_string(u.Number);
    key(out, "claims");
    // list would write null for no claims; this key gives an empty array instead.
    if (u.Claims.empty()) {
      out += "[]";
    } else {
      list(out, u.Claims, appendClaim);
    }
    num(out, "used", u.Used);
    num(out, "free", u.Free);
    if (!u.Overlaps.empty()) {
      key(out, "overlaps");
      list(out, u.Overlaps, appendOverlap);
    }
    if (u.OverlapsOmitted > 0) num(out, "overlaps_omitted", u.OverlapsOmitted);
    if (!u.Transport.empty()) text(out, "transport", u.Transport);
  });
  // Unlike the per-universe fields, the fleet's overlaps and their omitted count are written even
  // when there are none, as null and 0.
  key(out, "overlaps");
  list(out, f.Overlaps, appendOverlap);
  num(out, "overlaps_omitted", f.OverlapsOmitted);
  num(out, "devices", f.Devices);
  if (!f.Unreachable.empty()) {
    key(out, "unreachable");
    list(out, f.Unreachable, [](std::string& out, const Unreached& un) {
      text(out, "mac", un.MAC, true);
      text(out, "label", un.Label);
      text(out, "why", un.Why);
    });
  }
  text(out, "generated_at", formatRFC3339(f.GeneratedAt));
  out += '}';
  return out;
}

}  // namespace corvane::patch
