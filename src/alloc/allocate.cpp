// Allocate: pins first, then first fit from a cursor that never moves back.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "alloc/alloc.hpp"

namespace corvane::alloc {
namespace {

// The highest flat channel of the DMX address space (32767/512).
constexpr int64_t kMaxFlat = kMaxUniverse * kUniverseSize + kUniverseSize - 1;
// Footprints are summed saturating at this, far beyond the address space, so a device that
// reports an absurd size can never overflow the arithmetic below.
constexpr int64_t kFootprintCap = int64_t{1} << 40;

// Reserved space belongs to a NUL byte and "reserved", which no real ref can equal.
constexpr std::string_view kReserved{"\0reserved", 9};

// Valid only for flat ≥ 0, because integer division rounds toward zero and would put −1 in
// universe 0. placePinned therefore rejects a negative start before anything reaches this.
int64_t universeOf(int64_t flat) {
  return flat / kUniverseSize;
}
// Channels count from 1: flat 511 is channel 512 of universe 0, and flat 512 is channel 1 of
// universe 1.
int64_t channelOf(int64_t flat) {
  return flat % kUniverseSize + 1;
}
int64_t universeStart(int64_t universe) {
  return universe * kUniverseSize;
}

// The unit of placement: one consumer, or every consumer of one lock group.
struct Unit {
  // Pointers into the zone's member list, and name views its strings, so a Unit is usable only
  // while the Zone is alive and unchanged.
  std::vector<const Consumer*> consumers;
  std::string_view name;  // the single consumer's ref, or the lock group's name
  int64_t footprint = 0;
  std::optional<Address> pin;
  // With footprints 10 and 20 and the second consumer pinned at 0/101, this is 10, so the run
  // starts at flat 100 − 10 = 90, which is 0/91.
  int64_t beforePin = 0;  // channels of the consumers listed before the pinned one
  bool bleed = false;     // the consumer's CanBleed; never for a lock group

  [[nodiscard]] std::string_view label() const { return name; }
  [[nodiscard]] int64_t pixelSize() const {
    return consumers.size() == 1 ? consumers.front()->PixelSize : 0;
  }
  [[nodiscard]] bool canBleed(std::string_view boundary) const {
    return boundary == kBoundaryBleed && bleed && consumers.size() == 1;
  }
};

// A negative footprint counts as 0, so such a consumer ends up disabled.
int64_t footprintOf(const Consumer& c) {
  return std::clamp<int64_t>(c.Footprint, 0, kFootprintCap);
}

// One pass in list order. A lock group takes its position from its first member, and later members
// join that unit however far down the list they stand.
std::vector<Unit> groupMembers(const std::vector<Consumer>& members) {
  std::vector<Unit> units;
  // Holds indexes rather than pointers, since emplace_back may reallocate units and leave pointers
  // dangling.
  std::map<std::string_view, size_t> locks;
  for (const auto& c : members) {
    Unit* u = nullptr;
    if (c.LockGroup.empty()) {
      u = &units.emplace_back();
      u->name = c.Ref;
      u->bleed = c.CanBleed;
    } else if (auto it = locks.find(c.LockGroup); it != locks.end()) {
      u = &units[it->second];
    } else {
      locks.emplace(c.LockGroup, units.size());
      u = &units.emplace_back();
      u->name = c.LockGroup;
    }
    // The first pin wins. beforePin must be read before this consumer's own channels are added
    // below, or the run would start too early by its footprint.
    if (!u->pin && c.Pin) {
      u->pin = c.Pin;
      u->beforePin = u->footprint;
    }
    u->consumers.push_back(&c);
    u->footprint = std::min(u->footprint + footprintOf(c), kFootprintCap);
  }
  return units;
}

// An inclusive run of flat channels. The owner is a view of a unit's name in the Zone or of
// kReserved, and overlaps() and used() tell the two kinds apart by it.
struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
  std::string_view owner;
};

// The zone's universes and what is claimed in them, kept sorted by lo, then hi.
class FreeSpace {
 public:
  FreeSpace(int64_t first, int64_t last, int64_t budget)
      : first_(first), last_(last), budget_(budget) {
    // A smaller budget is enforced by claiming the tail of every universe. With a budget of 500,
    // offsets 500..511, which are channels 501..512, belong to kReserved.
    if (budget_ < kUniverseSize) {
      for (int64_t u = first_; u <= last_; ++u)
        claim(universeStart(u) + budget_, universeStart(u) + kUniverseSize - 1, kReserved);
    }
  }

  [[nodiscard]] int64_t lo() const { return universeStart(first_); }
  [[nodiscard]] int64_t hi() const { return universeStart(last_) + kUniverseSize - 1; }
  [[nodiscard]] const std::vector<Span>& spans() const { return spans_; }

  // Overlapping claims are neither merged nor refused. Pinned runs may land on taken channels, and
  // overlaps() needs both spans to report it.
  void claim(int64_t lo, int64_t hi, std::string_view owner) {
    Span s{lo, hi, owner};
    auto at = std::upper_bound(spans_.begin(), spans_.end(), s, [](const Span& a, const Span& b) {
      return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
    spans_.insert(at, s);
    longest_ = std::max(longest_, hi - lo + 1);
  }

  // The first claimed span that shares a channel with position..end, or none.
  [[nodiscard]] const Span* firstClaimIn(int64_t position, int64_t end) const {
    // No span starting before position − longest can reach position: skip them at once.
    auto from = std::lower_bound(spans_.begin(), spans_.end(), position - longest_ + 1,
                                 [](const Span& s, int64_t lo) { return s.lo < lo; });
    for (auto it = from; it != spans_.end(); ++it) {
      // Spans are sorted by lo, so once one starts beyond end, no later one can touch the range.
      if (it->lo > end) return nullptr;
      if (it->hi < position) continue;
      return &*it;
    }
    return nullptr;
  }

  // Where a run of footprint channels can start, at or after cursor; none when the zone
  // has no room left for it.
  [[nodiscard]] std::optional<int64_t> firstFit(int64_t cursor, int64_t footprint, bool canBleed,
                                                int64_t align, int64_t pixelSize) const {
    // Each continue below moves position forward, past a claim or to the next universe, and every
    // pass starts again with the alignment. The loop therefore ends in a fit or beyond hi().
    int64_t position = std::max(cursor, lo());
    while (true) {
      if (position + footprint - 1 > hi()) return std::nullopt;
      position = alignUp(position, align);
      // With a smaller budget the last channels of each universe are claimed, so no run found here
      // can cross a boundary and there is no pixel to protect. For 3-channel pixels, 30 channels
      // at flat 508 leave 4 before 512, so the start moves by 4 % 3 = 1 to 509 and one whole pixel
      // precedes the boundary.
      if (canBleed && budget_ == kUniverseSize && pixelSize > 1 && footprint > 0) {
        int64_t next = universeStart(universeOf(position) + 1);
        // The boundary must fall between two pixels; this may undo the alignment.
        if (position + footprint - 1 >= next) position += (next - position) % pixelSize;
      }
      // At offset 500 a block of 20 needs 520 channels, more than the budget, so it is tried again
      // at the start of the next universe. A block larger than the budget fails this in each
      // universe until the zone runs out.
      if (!canBleed && position % kUniverseSize + footprint > budget_) {
        position = universeStart(universeOf(position) + 1);
        if (position > hi()) return std::nullopt;
        continue;
      }
      if (const Span* taken = firstClaimIn(position, position + footprint - 1)) {
        position = taken->hi + 1;
        continue;
      }
      // Checked again because alignment or the pixel shift may have moved the run past the end
      // since the test at the top.
      if (position + footprint - 1 > hi()) return std::nullopt;
      return position;
    }
  }

 private:
  // Alignment restarts at channel 1 of each universe. With align 50, offset 120 goes to 150
  // (channel 151), while offset 505 would need 550 and so goes to the next universe.
  static int64_t alignUp(int64_t position, int64_t align) {
    if (align <= 1) return position;
    int64_t offset = position % kUniverseSize;
    if (offset % align == 0) return position;
    int64_t next = (offset / align + 1) * align;
    if (next >= kUniverseSize) return universeStart(universeOf(position) + 1);
    return position - offset + next;
  }

  int64_t first_, last_, budget_;
  // Upper bound on the length of any claimed span, which firstClaimIn uses to decide how far back
  // to search. It must grow with each claim, or a long span that starts early would be missed.
  int64_t longest_ = 1;
  std::vector<Span> spans_;
};

// The flat run p..p+n−1 cut at universe boundaries.
std::vector<Range> spansOf(int64_t p, int64_t n) {
  // Five channels from flat 510 give channels 511..512 of universe 0 and 1..3 of universe 1. With
  // n = 0 the end lies before p and the list stays empty.
  std::vector<Range> out;
  int64_t end = p + n - 1;
  while (p <= end) {
    int64_t stop = std::min(end, universeStart(universeOf(p) + 1) - 1);
    out.push_back(Range{.Universe = universeOf(p), .From = channelOf(p), .To = channelOf(stop)});
    p = stop + 1;
  }
  return out;
}

// Carries one allocation from Zone to Result. Every claim goes through space_, which is both what
// firstFit searches and what the closing overlap and usage passes read.
class Allocator {
 public:
  explicit Allocator(const Zone& zone)
      : zone_(zone),
        budget_(zone.Budget >= 1 && zone.Budget <= kUniverseSize ? zone.Budget : kUniverseSize),
        first_(std::clamp<int64_t>(zone.First, 0, kMaxUniverse)),
        last_(std::clamp<int64_t>(std::max(zone.Last, zone.First), 0, kMaxUniverse)),
        space_(first_, last_, budget_) {}

  Result run() {
    // Reserved ranges are claimed before any placement so that firstFit steps around them. Those
    // outside the zone are kept as well, since a pinned run may land there. Channels are clipped
    // to 1..512 and a range left empty is dropped.
    for (const auto& r : zone_.Reserved) {
      if (r.Universe < 0 || r.Universe > kMaxUniverse) continue;
      int64_t from = std::max<int64_t>(r.From, 1), to = std::min<int64_t>(r.To, kUniverseSize);
      if (from > to) continue;
      space_.claim(universeStart(r.Universe) + from - 1, universeStart(r.Universe) + to - 1,
                   kReserved);
    }
    auto units = groupMembers(zone_.Members);
    // All pins are claimed before the first unpinned unit is tried, so even a pin late in the list
    // keeps its channels from earlier unpinned units.
    for (const auto& u : units) {
      if (u.pin && u.footprint > 0) placePinned(u);
    }
    int64_t cursor = startCursor();
    for (const auto& u : units) {
      // Tested before the pin, so a pinned unit without channels also gets its Disabled
      // assignments here, having been passed over by the loop above.
      if (u.footprint == 0) {
        for (const auto* c : u.consumers)
          result_.Assignments[c->Ref] = Assignment{.Ref = c->Ref, .Disabled = true};
        continue;
      }
      if (u.pin) continue;
      bool bleed = u.canBleed(zone_.Boundary);
      auto position =
          space_.firstFit(cursor, u.footprint, bleed, zone_.Align, bleed ? u.pixelSize() : 0);
      // The cursor stays where it was after a failure, so a smaller unit later in the list can
      // still be placed.
      if (!position) {
        result_.Conflicts.push_back(Conflict{
            .Kind = "capacity", .Ref = std::string(u.label()), .Message = capacityReason(u)});
        continue;
      }
      place(u, *position);
      // Gaps left before the run are never revisited. If the cursor is at 500 and a 20-channel
      // block has to start at 512, the cursor becomes 532 and 500..511 stay unused by later
      // unpinned units.
      cursor = *position + u.footprint;
    }
    overlaps();
    used();
    // Errors sort ahead of warnings, then by Ref. The stable sort keeps conflicts with the same
    // Ref in the order they were found.
    std::stable_sort(result_.Conflicts.begin(), result_.Conflicts.end(),
                     [](const Conflict& a, const Conflict& b) {
                       if (a.Warning != b.Warning) return !a.Warning;
                       return a.Ref < b.Ref;
                     });
    // Moves the member out, so run() is good for one call per Allocator.
    return std::move(result_);
  }

 private:
  int64_t startCursor() const {
    const Address& s = zone_.Start;
    if (s.Universe < first_) return space_.lo();
    // One past the end of the zone, where firstFit finds nothing, so every unpinned unit with
    // channels is reported as "capacity".
    if (s.Universe > last_) return space_.hi() + 1;
    return Address{s.Universe, std::clamp<int64_t>(s.Channel, 1, kUniverseSize)}.flat();
  }

  // A pinned unit starts so that its pinned consumer lands on the pin.
  void placePinned(const Unit& u) {
    const Address& pin = *u.pin;
    std::string ref(u.label());
    // Must come before flat(), which would turn a bad channel into a different valid address:
    // 0/600 is flat 599, the same as 1/88.
    if (pin.Universe < 0 || pin.Universe > kMaxUniverse || pin.Channel < 1 ||
        pin.Channel > kUniverseSize) {
      result_.Conflicts.push_back(
          Conflict{.Kind = "capacity",
                   .Ref = ref,
                   .Message = fmt::format("pinned at {}/{}, which is not a DMX address",
                                          pin.Universe, pin.Channel)});
      return;
    }
    int64_t start = pin.flat() - u.beforePin;
    int64_t end = start + u.footprint - 1;
    if (start < 0) {
      // The consumers before the pinned one would begin before 0/1: the run cannot stay
      // in the pin's universe.
      result_.Conflicts.push_back(Conflict{
          .Kind = "lock_split",
          .Ref = ref,
          .Universe = pin.Universe,
          .Message = fmt::format("{} channels cannot span a universe boundary", u.footprint)});
      return;
    }
    if (end > kMaxFlat && u.canBleed(zone_.Boundary)) {
      result_.Conflicts.push_back(Conflict{
          .Kind = "capacity",
          .Ref = ref,
          .Universe = pin.Universe,
          .Message =
              fmt::format("{} channels from {}/{} run past the last DMX address, {}/{}",
                          u.footprint, pin.Universe, pin.Channel, kMaxUniverse, kUniverseSize)});
      return;
    }
    // No search is made: the run goes where the pin says, even on channels already claimed, and
    // overlaps() reports what it shares.
    place(u, start);
  }

  void place(const Unit& u, int64_t position) {
    int64_t end = position + u.footprint - 1;
    std::string ref(u.label());
    if (universeOf(end) != universeOf(position)) {
      // Reached only by pinned units, since firstFit keeps a unit that cannot bleed inside one
      // universe. Returning before the claim leaves the channels free and the consumers without
      // assignments.
      if (!u.canBleed(zone_.Boundary)) {
        result_.Conflicts.push_back(Conflict{
            .Kind = "lock_split",
            .Ref = ref,
            .Universe = universeOf(position),
            .Message = fmt::format("{} channels cannot span a universe boundary", u.footprint)});
        return;
      }
      result_.Conflicts.push_back(
          Conflict{.Kind = "bleed",
                   .Ref = ref,
                   .Universe = universeOf(position),
                   .Message = fmt::format("crosses into universe {}", universeOf(end)),
                   .Warning = true});
      splitPixelAt(u, position, end);
    }
    // One claim covers the whole unit, so the consumers of a lock group never show up as
    // overlapping each other.
    space_.claim(position, end, u.label());
    int64_t p = position;
    for (const auto* c : u.consumers) {
      int64_t n = footprintOf(*c);
      if (n == 0) {
        result_.Assignments[c->Ref] = Assignment{.Ref = c->Ref, .Disabled = true};
        continue;
      }
      // Pinned tells of the consumer's own pin, so the other members of a pinned lock group keep
      // it false.
      result_.Assignments[c->Ref] = Assignment{.Ref = c->Ref,
                                               .Universe = universeOf(p),
                                               .Channel = channelOf(p),
                                               .Spans = spansOf(p, n),
                                               .Pinned = c->Pin.has_value()};
      p += n;
    }
  }

  void splitPixelAt(const Unit& u, int64_t position, int64_t end) {
    int64_t px = u.pixelSize();
    if (px <= 1) return;
    // Warns once, at the first boundary that cuts a pixel. For 3-channel pixels from flat 509,
    // boundary 512 is 3 channels in and clean, but 1024 is 515 in, leaving 2, so universe 2 is
    // named.
    for (int64_t s = universeStart(universeOf(position) + 1); s <= end; s += kUniverseSize) {
      if ((s - position) % px != 0) {
        result_.Conflicts.push_back(
            Conflict{.Kind = "pixel_split",
                     .Ref = std::string(u.label()),
                     .Universe = universeOf(s),
                     .Message = fmt::format("a pixel straddles the boundary into universe {}, so "
                                            "it tears unless the source sends Art-Net sync",
                                            universeOf(s)),
                     .Warning = true});
        return;
      }
    }
  }

  std::string capacityReason(const Unit& u) const {
    // Separates a unit that could not fit even in an empty universe from one that merely found no
    // room left. A unit that may bleed always gets the second message, as its size alone does not
    // rule it out.
    if (u.footprint > budget_ &&
        !(zone_.Boundary == kBoundaryBleed && u.canBleed(zone_.Boundary))) {
      std::string_view reason = zone_.Boundary == kBoundaryBleed
                                    ? "this fixture reads its channels relative to one universe, "
                                      "so it cannot cross a boundary"
                                    : "the zone does not allow crossing a universe boundary";
      return fmt::format("{} channels cannot fit in one universe of {}, and {}", u.footprint,
                         budget_, reason);
    }
    return fmt::format("{} channels do not fit in what is left of universes {}-{}", u.footprint,
                       first_, last_);
  }

  void overlaps() {
    const auto& spans = space_.spans();
    for (size_t i = 0; i < spans.size(); ++i) {
      // Sorting by lo lets the inner loop stop at the first span that starts after this one ends,
      // and each overlapping pair is visited once. Spans 0..99 and 90..119 share 90..99, reported
      // as channels 91..100.
      for (size_t j = i + 1; j < spans.size() && spans[j].lo <= spans[i].hi; ++j) {
        const Span &a = spans[i], &b = spans[j];
        int64_t lo = std::max(a.lo, b.lo), hi = std::min(a.hi, b.hi);
        if (lo > hi) continue;
        bool ra = a.owner == kReserved, rb = b.owner == kReserved;
        // Reserved ranges may overlap each other or the budget tail without concerning any
        // consumer.
        if (ra && rb) continue;
        Conflict c{.Universe = universeOf(lo), .From = channelOf(lo), .To = channelOf(hi)};
        if (ra || rb) {
          c.Kind = "reserved";
          c.Ref = std::string(ra ? b.owner : a.owner);
          c.Message = "sits in reserved space";
        } else {
          c.Kind = "overlap";
          c.Ref = std::string(a.owner);
          c.Other = std::string(b.owner);
          c.Message = fmt::format("shares channels with {}", b.owner);
        }
        result_.Conflicts.push_back(std::move(c));
      }
    }
  }

  // Distinct channels per universe: the union of the placed spans, counted universe by
  // universe (the spans are sorted by lo, so one sweep merges them).
  void used() {
    // Starts as an empty run, so the first call of count() adds nothing.
    int64_t runLo = -1, runHi = -2;
    auto count = [&] {
      for (int64_t p = runLo; p <= runHi;) {
        int64_t stop = std::min(runHi, universeStart(universeOf(p) + 1) - 1);
        result_.Used[universeOf(p)] += stop - p + 1;
        p = stop + 1;
      }
    };
    for (const auto& s : space_.spans()) {
      if (s.owner == kReserved) continue;
      // Overlapping or adjacent spans extend the current run, so shared channels count once: 0..9
      // and 5..14 give 15, not 20.
      if (s.lo > runHi + 1) {
        count();
        runLo = s.lo;
        runHi = s.hi;
      } else {
        // The maximum is needed because a span may lie wholly inside the run and end before it.
        runHi = std::max(runHi, s.hi);
      }
    }
    // The loop counts a run only when the next one begins, so the last is still pending here.
    count();
  }

  // Held by reference; the Zone must outlive the Allocator, whose units and spans also view its
  // strings.
  const Zone& zone_;
  int64_t budget_, first_, last_;
  // Declared after budget_, first_ and last_ because members are initialised in declaration order
  // and this one is built from them.
  FreeSpace space_;
  Result result_;
};

}  // namespace

// Each call has its own Allocator, and the Result owns its strings, so it stays valid after the
// zone is gone.
Result Allocate(const Zone& zone) {
  return Allocator(zone).run();
}

}  // namespace corvane::alloc
