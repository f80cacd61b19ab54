// Build: the group plan — zones per delivery scope, allocation, cross-scope overlaps,
// reconciliation and write order.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/strings.hpp"
#include "plan/internal.hpp"

namespace corvane::plan {

using internal::DeviceIndex;

// Works out where each group member's channels go and the order in which to write the changes.
// Build resolves member refs through DeviceIndex, gathers the blocks into one zone per delivery
// scope, reserves channels held by blocks outside the group, and allocates zone by zone. The
// resulting spans feed the usage counts and the comparison between scopes; the assignments become
// changes, which are ordered last because ordering reads their targets and blocked reasons. A ref,
// the MAC and block key joined by a slash, ties members, assignments, applied addresses and
// changes together.
std::pair<std::string, std::string> SplitRef(std::string_view ref) {
  auto slash = ref.rfind('/');
  if (slash == std::string_view::npos) return {std::string(ref), std::string()};
  return {std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

// Undone by SplitRef as long as the key holds no slash: the cut is at the last one, so "aa/bb"
// with key "c" comes back whole, while a key "b/c" would be cut in two.
std::string Ref(std::string_view mac, std::string_view key) {
  std::string out;
  out.reserve(mac.size() + 1 + key.size());
  out.append(mac).append("/").append(key);
  return out;
}

// Copies the conflicts that block, in the order they were added. Overlaps between delivery scopes
// are added as warnings, so they are left out here.
std::vector<Conflict> Plan::Errors() const {
  std::vector<Conflict> out;
  for (const auto& c : Conflicts) {
    if (!c.Warning) out.push_back(c);
  }
  return out;
}

namespace internal {

std::string label(const Device& d) {
  return d.ID.empty() ? d.MAC : d.ID;
}

// The result points into d's own layout and must not outlive d. A repeated key gives the first
// block, a missing one null.
const fixtures::Block* blockOf(const Device& d, std::string_view key) {
  for (const auto& b : d.Layout.Blocks) {
    if (b.Key == key) return &b;
  }
  return nullptr;
}

std::string scopeOf(std::string_view delivery, const Device& d) {
  if (delivery == kDeliveryUnicast) return "unicast:" + d.MAC;
  if (delivery == kDeliveryMulticast) return std::string(kDeliveryMulticast);
  if (d.Net.valid()) return "broadcast:" + d.Net.masked().str();
  return "broadcast:unknown";
}

const Device* DeviceIndex::find(std::string_view mac) const {
  auto it = byMAC_.find(mac);
  return it == byMAC_.end() ? nullptr : it->second;
}

// The map's keys are views of the MAC strings in devices, and its values point at the elements, so
// that vector must not change or grow while the index is in use.
DeviceIndex::DeviceIndex(const std::vector<Device>& devices, const Group& group) {
  for (const auto& d : devices) byMAC_[d.MAC] = &d;
  order_.reserve(devices.size());
  for (const auto& d : devices) order_.push_back(&d);
  for (const auto& m : group.Members) members_.insert(m.Ref);

  // Placeholders have no network of their own: they take the one of the group's first
  // member device that has one, so they share its broadcast scope.
  Prefix shared;
  for (const auto& m : group.Members) {
    const Device* d = find(SplitRef(m.Ref).first);
    if (d != nullptr && d->Net.valid()) {
      shared = d->Net;
      break;
    }
  }
  if (!shared.valid()) return;
  for (auto& slot : order_) {
    // Real devices, placeholders with a network of their own, and entries replaced by a later
    // device with the same MAC stay as they are.
    if (!slot->Planned || slot->Net.valid() || byMAC_[slot->MAC] != slot) continue;
    // A deque leaves earlier copies in place as it grows, so the pointers kept here stay valid; a
    // vector could move them. The map and order_ must both switch to the copy, or find and all
    // would give the placeholder different scopes.
    Device& copy = planned_.emplace_back(*slot);
    copy.Net = shared;
    byMAC_[copy.MAC] = &copy;
    slot = &copy;
  }
}

bool DeviceIndex::isMember(std::string_view ref) const {
  return members_.find(ref) != members_.end();
}

}  // namespace internal

namespace {

using internal::blockOf;
using internal::label;
using internal::scopeOf;

constexpr int64_t kUniverseSize = alloc::kUniverseSize;

// The runs of one non-member block inside the group's universes: a block that carries its
// own universe continues into the next ones, one that follows the device gives only its
// first run.
void spanOf(const fixtures::Block& b, int64_t first, int64_t last, std::vector<Range>& out,
            const Range& proto) {
  int64_t universe = b.Universe, channel = std::max<int64_t>(b.Channel, 1), left = b.Channels;
  while (left > 0 && universe <= last) {
    // With 512 channels to a universe, 40 channels from universe 3, channel 500 become 500-512
    // there (13 channels) and 1-27 in universe 4. A start channel past the end of the universe
    // makes take zero or less, so nothing is recorded there.
    int64_t take = std::min(kUniverseSize + 1 - channel, left);
    if (take > 0 && universe >= first) {
      Range r = proto;
      r.Universe = universe;
      r.From = channel;
      r.To = channel + take - 1;
      out.push_back(std::move(r));
    }
    if (!b.UniverseEditable) return;
    left -= std::max<int64_t>(take, 0);
    ++universe;
    channel = 1;
    // Take 1200 channels from universe 1, channel 1, with first at 3: 688 are left on reaching
    // universe 2, one whole universe is skipped, and the last 176 land in universe 3. The limit of
    // left / kUniverseSize stops the skip from running past the block's end.
    if (universe < first && left > 0) {
      // Whole universes below the group's: skip them in one step.
      int64_t skip = std::min(first - universe, left / kUniverseSize);
      universe += skip;
      left -= skip * kUniverseSize;
    }
  }
}

std::vector<Range> foreign(const DeviceIndex& devices, const Group& g) {
  std::vector<Range> out;
  // A Last below First narrows the window to the single universe First.
  int64_t last = std::max(g.Last, g.First);
  for (const Device* d : devices.all()) {
    for (const auto& b : d->Layout.Blocks) {
      if (b.Channels <= 0 || devices.isMember(Ref(d->MAC, b.Key))) continue;
      Range proto{.Label = label(*d) + " " + b.Label, .Scope = scopeOf(kDeliveryShared, *d)};
      spanOf(b, g.First, last, out, proto);
    }
  }
  // Stable, so runs that start on the same channel keep the device and block order.
  std::stable_sort(out.begin(), out.end(), [](const Range& a, const Range& b) {
    return a.Universe != b.Universe ? a.Universe < b.Universe : a.From < b.From;
  });
  return out;
}

// Channels per universe covered by the union of the ranges.
std::map<int64_t, int64_t> mergedLength(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.Universe != b.Universe ? a.Universe < b.Universe : a.From < b.From;
  });
  std::map<int64_t, int64_t> out;
  for (size_t i = 0; i < ranges.size();) {
    int64_t universe = ranges[i].Universe, total = 0, high = ranges[i].From - 1;
    for (; i < ranges.size() && ranges[i].Universe == universe; ++i) {
      const Range& r = ranges[i];
      if (r.To > high) {
        // Adds only what lies above the highest channel covered so far, which relies on the sort
        // by From. Ranges 1-100, 50-120 and 200-210 add 100, then 20 (101-120), then 11, for 131;
        // a range inside an earlier one adds nothing.
        total += r.To - std::max(r.From, high + 1) + 1;
        high = r.To;
      }
    }
    out[universe] = total;
  }
  return out;
}

// Whether blocks of one scope receive what is sent to the other: multicast reaches every
// device, and a unicast device also hears its network's broadcast.
bool audible(std::string_view a, std::string_view b) {
  // Two unicast scopes do not hear each other, and neither do two broadcast scopes, so equal
  // channels there raise no warning.
  if (a == kDeliveryMulticast || b == kDeliveryMulticast) return true;
  return startsWith(a, "unicast:") != startsWith(b, "unicast:");
}

// Zones are allocated independently, so two scopes can be given the same channels; this finds
// those pairs. Hits are grouped by the two labels, so blocks that meet in universes 3 and 4 give
// one warning listing "U3, U4", with Universe set to the lowest, 3.
std::vector<Conflict> crossScope(const std::map<std::string, std::vector<Range>>& spansByScope) {
  // Spans of each scope by universe, so only spans that can meet are compared.
  std::map<std::string_view, std::map<int64_t, std::vector<const Range*>>> byUniverse;
  for (const auto& [scope, spans] : spansByScope) {
    auto& m = byUniverse[scope];
    for (const auto& s : spans) m[s.Universe].push_back(&s);
  }
  std::map<std::pair<std::string, std::string>, std::set<int64_t>> shared;
  for (auto a = byUniverse.begin(); a != byUniverse.end(); ++a) {
    for (auto b = std::next(a); b != byUniverse.end(); ++b) {
      if (!audible(a->first, b->first)) continue;
      for (const auto& [universe, as] : a->second) {
        auto bs = b->second.find(universe);
        if (bs == b->second.end()) continue;
        for (const Range* x : as) {
          for (const Range* y : bs->second) {
            // Both ends are inclusive: 1-10 and 10-20 share channel 10, while 1-10 and 11-20 share
            // nothing.
            if (x->From <= y->To && y->From <= x->To) shared[{x->Label, y->Label}].insert(universe);
          }
        }
      }
    }
  }
  std::vector<Conflict> out;
  for (const auto& [labels, universes] : shared) {
    std::string list;
    for (int64_t u : universes) list += fmt::format("{}U{}", list.empty() ? "" : ", ", u);
    out.push_back(Conflict{
        .Kind = "overlap",
        .Ref = labels.first,
        .Other = labels.second,
        .Universe = *universes.begin(),
        .Message = fmt::format(
            "{} and {} share channels on {} in different delivery scopes, and one can hear the "
            "other: a device receives broadcast on its universe as well as the unicast sent to "
            "it. They collide if anything transmits there",
            labels.first, labels.second, list),
        .Warning = true});
  }
  return out;
}

// Tries the whole text as a MAC before splitting it, so a conflict may name a device or a block. A
// block the device no longer has is shown by its key, and text that leads to no known device comes
// back unchanged, which preserves the labels crossScope has already built.
std::string displayName(const std::string& ref, const DeviceIndex& devices) {
  if (const Device* d = devices.find(ref)) return label(*d);
  auto [mac, key] = SplitRef(ref);
  const Device* d = devices.find(mac);
  if (d == nullptr) return ref;
  const fixtures::Block* b = blockOf(*d, key);
  return label(*d) + " " + (b != nullptr ? b->Label : key);
}

// Replaces refs with text for people, so anything that needs to look a conflict up by ref has to
// do so before this runs.
void nameConflicts(std::vector<Conflict>& conflicts, const DeviceIndex& devices) {
  for (auto& c : conflicts) {
    if (!c.Ref.empty()) c.Ref = displayName(c.Ref, devices);
    if (!c.Other.empty()) c.Other = displayName(c.Other, devices);
  }
}

// Compares the address last applied with the current one (from) and the planned one (to). Still at
// the applied address, the block is in sync, or pending if the plan moves it. Otherwise it was
// moved elsewhere: drift if the plan keeps it there or takes it back to the applied address,
// contested if all three differ, as with applied 1, current 20 and planned 40.
std::string reconcile(const Address& from, const Address& to,
                      const std::optional<Address>& applied) {
  if (!applied) return std::string(kStateUnmanaged);
  if (*applied == from) return std::string(from == to ? kStateInSync : kStatePending);
  if (from == to || *applied == to) return std::string(kStateDrift);
  return std::string(kStateContested);
}

// The write order of the moving, unblocked changes: a change whose target run covers
// another's current run waits for that one. Each round takes every change whose
// dependencies are written, sorted by ref; a cycle is broken by writing its lowest ref
// first, which then sits on an occupied target for a moment (Transient).
void order(const std::vector<Change>& changes, std::vector<std::string>& out,
           std::vector<std::string>& transient) {
  std::vector<const Change*> movers;
  for (const auto& c : changes) {
    if (c.Moved() && c.Blocked.empty()) movers.push_back(&c);
  }
  size_t n = movers.size();
  // dependents[i] lists the changes that wait for i to be written; waiting[a] counts how many a
  // still waits for.
  std::vector<std::vector<size_t>> dependents(n);
  std::vector<size_t> waiting(n, 0);
  // Current runs sorted by their first channel: each target run looks only at the runs
  // that can reach it, rather than at every other change.
  struct Run {
    int64_t lo, hi;
    size_t index;
  };
  std::vector<Run> current;
  current.reserve(n);
  int64_t longest = 1;
  for (size_t i = 0; i < n; ++i) {
    int64_t lo = movers[i]->From.flat();
    current.push_back({lo, lo + movers[i]->Channels - 1, i});
    longest = std::max(longest, movers[i]->Channels);
  }
  std::sort(current.begin(), current.end(), [](const Run& x, const Run& y) { return x.lo < y.lo; });
  for (size_t a = 0; a < n; ++a) {
    int64_t toLo = movers[a]->To.flat(), toHi = toLo + movers[a]->Channels - 1;
    // No run is longer than longest, so one that starts before this point ends before toLo. With
    // longest 100 and a target starting at 513 the search begins at 414, since a run from 413
    // reaches 512 at most.
    auto it = std::lower_bound(current.begin(), current.end(), toLo - longest + 1,
                               [](const Run& r, int64_t lo) { return r.lo < lo; });
    for (; it != current.end() && it->lo <= toHi; ++it) {
      // A change does not wait for itself, so a block may shift onto part of its own current run.
      if (it->hi < toLo || movers[a]->Ref == movers[it->index]->Ref) continue;
      dependents[it->index].push_back(a);
      ++waiting[a];
    }
  }
  // By ref, then list position, so a ref listed twice is still placed twice.
  auto byRef = [&](size_t x, size_t y) {
    return movers[x]->Ref != movers[y]->Ref ? movers[x]->Ref < movers[y]->Ref : x < y;
  };
  std::set<size_t, decltype(byRef)> unplaced(byRef);
  for (size_t i = 0; i < n; ++i) unplaced.insert(i);
  std::vector<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::vector<bool> placed(n, false);
  while (!unplaced.empty()) {
    // Nothing is ready, so every unplaced change waits for another. If A and B swap runs, A goes
    // first and is listed as transient, which frees B for the next round.
    if (ready.empty()) {
      size_t first = *unplaced.begin();
      transient.push_back(movers[first]->Ref);
      ready.push_back(first);
    }
    std::sort(ready.begin(), ready.end(), byRef);
    std::vector<size_t> next;
    for (size_t i : ready) {
      placed[i] = true;
      unplaced.erase(i);
      out.push_back(movers[i]->Ref);
    }
    for (size_t i : ready) {
      for (size_t d : dependents[i]) {
        // A change forced out of a cycle still has a count above zero, which can reach zero later;
        // the placed check keeps it from being written twice.
        if (--waiting[d] == 0 && !placed[d]) next.push_back(d);
      }
    }
    // Keep list order within a round before the sort, as the refs are collected.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    ready = std::move(next);
  }
}

// A member whose device and block were both found. The pointers lead into the group and the device
// index, so they hold only while Build runs.
struct Placement {
  const Member* member;
  const Device* device;
  const fixtures::Block* block;
};

}  // namespace

Plan Build(const std::vector<Device>& devices, const std::map<std::string, Address>& applied,
           const Group& group) {
  Plan plan;
  plan.Group = group;
  DeviceIndex index(devices, group);

  std::vector<Placement> placements;
  std::map<std::string, alloc::Zone> zones;
  for (const auto& m : group.Members) {
    auto [mac, key] = SplitRef(m.Ref);
    const Device* d = index.find(mac);
    if (d == nullptr) {
      plan.Conflicts.push_back(Conflict{
          .Kind = "unknown",
          .Ref = m.Ref,
          .Message = "no device with this address is known, so its footprint cannot be sized"});
      continue;
    }
    const fixtures::Block* b = blockOf(*d, key);
    if (b == nullptr) {
      plan.Conflicts.push_back(
          Conflict{.Kind = "unknown",
                   .Ref = m.Ref,
                   .Message = fmt::format("{} has no block {} — it may have changed personality",
                                          label(*d), quoteGo(key))});
      continue;
    }
    placements.push_back({&m, d, b});
    std::string scope = scopeOf(m.Delivery, *d);
    // The first member of a scope creates its zone with the group's limits and later ones join it.
    // Each scope therefore starts from the same address with a budget of its own.
    auto [zone, fresh] = zones.try_emplace(scope);
    if (fresh) {
      zone->second = alloc::Zone{.Start = group.Start,
                                 .First = group.First,
                                 .Last = group.Last,
                                 .Boundary = group.Round,
                                 .Align = group.Align,
                                 .Budget = group.Budget,
                                 .Reserved = group.Reserved};
    }
    // A block that cannot carry its own universe follows its device, so it gets the device's MAC
    // as LockGroup and may not bleed; an editable block leaves LockGroup empty.
    zone->second.Members.push_back(
        alloc::Consumer{.Ref = m.Ref,
                        .Footprint = b->Channels,
                        .CanBleed = b->UniverseEditable,
                        .LockGroup = b->UniverseEditable ? std::string() : d->MAC,
                        .Pin = m.Pin,
                        .PixelSize = b->PixelSize});
    plan.Scopes[m.Ref] = std::move(scope);
  }

  // Channels of non-member blocks are reserved in the broadcast scope they live in.
  plan.Foreign = foreign(index, group);
  for (auto& [scope, zone] : zones) {
    for (const auto& r : plan.Foreign) {
      if (r.Scope.empty() || r.Scope == scope) zone.Reserved.push_back(r);
    }
  }

  std::map<std::string, alloc::Assignment> assigned;
  std::map<std::string, std::vector<Range>> spansByScope;
  for (auto& [scope, zone] : zones) {
    alloc::Result r = alloc::Allocate(zone);
    plan.Conflicts.insert(plan.Conflicts.end(), r.Conflicts.begin(), r.Conflicts.end());
    auto& spans = spansByScope[scope];
    for (auto& [ref, a] : r.Assignments) {
      auto [mac, key] = SplitRef(ref);
      const Device* d = index.find(mac);
      std::string name = (d != nullptr ? label(*d) : mac) + " " + key;
      for (const auto& s : a.Spans) {
        Range span = s;
        span.Label = name;
        span.Scope = scope;
        spans.push_back(std::move(span));
      }
      // The assignment is moved only after its spans are copied out above.
      assigned.insert_or_assign(ref, std::move(a));
    }
  }
  for (const auto& [scope, spans] : spansByScope) {
    auto used = mergedLength(spans);
    // Scopes are not added up: with 100 channels used in one scope and 300 in another, the
    // universe counts 300.
    for (const auto& [universe, n] : used) plan.Used[universe] = std::max(plan.Used[universe], n);
    plan.UsedByScope[scope] = std::move(used);
  }

  auto cross = crossScope(spansByScope);
  plan.Conflicts.insert(plan.Conflicts.end(), cross.begin(), cross.end());
  nameConflicts(plan.Conflicts, index);

  for (const auto& p : placements) {
    auto a = assigned.find(p.member->Ref);
    // A member the allocator gave no assignment gets no change.
    if (a == assigned.end()) continue;
    Change c{.Ref = p.member->Ref,
             .MAC = p.device->MAC,
             .Device = label(*p.device),
             .Block = p.block->Key,
             .Label = p.block->Label,
             .From = Address{p.block->Universe, p.block->Channel},
             .Channels = p.block->Channels,
             .UniverseEditable = p.block->UniverseEditable};
    // A disabled assignment keeps the current address as its target, so reconcile cannot call it
    // pending or contested.
    c.To = a->second.Disabled ? c.From : Address{a->second.Universe, a->second.Channel};
    // Checked before Online, so a placeholder is reported as planned rather than offline.
    if (p.device->Planned) {
      c.Blocked = kBlockedPlanned;
    } else if (!p.device->Online) {
      c.Blocked = kBlockedOffline;
    }
    if (auto it = applied.find(c.Ref); it != applied.end()) c.Applied = it->second;
    c.State = reconcile(c.From, c.To, c.Applied);
    plan.Changes.push_back(std::move(c));
  }

  plan.Network = internal::buildNetwork(index, group);
  // Has to follow the loop above: order skips blocked changes and compares From with To.
  order(plan.Changes, plan.Order, plan.Transient);
  return plan;
}

}  // namespace corvane::plan
