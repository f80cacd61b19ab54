// Allocate: placement, boundaries, pixels, pins, lock groups, reserved space and the order
// of the conflicts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alloc/alloc.hpp"

namespace corvane::alloc {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A consumer that may not cross a universe boundary, since CanBleed keeps its default. A footprint
// of 0 or less makes it come out as disabled.
Consumer block(std::string ref, int64_t footprint) {
  return Consumer{.Ref = std::move(ref), .Footprint = footprint};
}
// A consumer that may cross a boundary, but only in a zone whose Boundary is "bleed". pixel is the
// number of channels that should stay together in one universe.
Consumer output(std::string ref, int64_t footprint, int64_t pixel) {
  return Consumer{
      .Ref = std::move(ref), .Footprint = footprint, .CanBleed = true, .PixelSize = pixel};
}
// Takes and returns the consumer by value, as locked does, so that the helpers nest:
// locked(pinned(block("x", 4), 0, 100), "k").
Consumer pinned(Consumer c, int64_t universe, int64_t channel) {
  c.Pin = Address{universe, channel};
  return c;
}
Consumer locked(Consumer c, std::string group) {
  c.LockGroup = std::move(group);
  return c;
}

// Align and Budget stay at their defaults; a case that needs them sets them in a lambda, because
// this helper has no parameter for them.
Zone zone(int64_t first, int64_t last, Address start, std::vector<Consumer> members) {
  return Zone{.Start = start,
              .First = first,
              .Last = last,
              .Boundary = "block",
              .Members = std::move(members)};
}
Zone bleeding(Zone z) {
  z.Boundary = "bleed";
  return z;
}

// "ref@U/C" per assignment (or "ref off" when disabled), in ref order.
std::vector<std::string> placements(const Result& r) {
  std::vector<std::string> out;
  // A consumer that could not be placed has no assignment at all, so it is missing from this list
  // and shows up only among the conflicts.
  for (const auto& [ref, a] : r.Assignments) {
    out.push_back(
        a.Disabled ? ref + " off"
                   : fmt::format("{}@{}/{}{}", ref, a.Universe, a.Channel, a.Pinned ? " pin" : ""));
  }
  return out;
}

// "kind ref U<universe>: message" per conflict, in the result's order.
std::vector<std::string> conflicts(const Result& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Conflicts)
    out.push_back(fmt::format("{} {} U{}: {}", c.Kind, c.Ref, c.Universe, c.Message));
  return out;
}

// The expected strings use the formats of placements and conflicts. Both lists are compared whole,
// so an extra entry or a changed order fails the case as well.
struct Case {
  const char* name;
  Zone zone;
  std::vector<std::string> placed;
  std::vector<std::string> conflicts;
};

class Placement : public testing::TestWithParam<Case> {};

TEST_P(Placement, PlacesAndReports) {
  const Case& c = GetParam();
  Result r = Allocate(c.zone);
  EXPECT_EQ(placements(r), c.placed);
  EXPECT_EQ(conflicts(r), c.conflicts);
}

// Some sums behind the expectations. Shift: from channel 3 a universe has 510 channels left, not a
// multiple of 4; from 5 it has 508, or 127 whole pixels. Lock group: 6 + 4 + 7 = 17 channels do
// not fit from 500, so the run moves to 2/1 in member order, strip 1-6, accent 7-10, function
// 11-17. Stepping over: after a at 1-10, b would hit p at 15-24, so it starts at 25. Pin in a
// group: accent at 100 puts the 30 channels of strip at 70-99.
const Case kCases[] = {
    {"BudgetMovesABlockToTheNextUniverse",
     [] {
       // With 500 usable channels, 20 channels from 490 would end at 509, so the block goes to the
       // next universe although 512 would have held it.
       Zone z = zone(1, 2, {1, 490}, {block("a", 20)});
       z.Budget = 500;
       return z;
     }(),
     {"a@2/1"},
     {}},
    {"BleedKeepsPixelsWholeByMovingToTheBoundary",
     bleeding(zone(1, 2, {1, 1}, {output("o0", 510, 3), output("o1", 510, 3)})),
     {"o0@1/1", "o1@2/1"},
     {}},
    {"BleedShiftsSoTheBoundaryFallsBetweenPixels",
     bleeding(zone(1, 2, {1, 3}, {output("o", 512, 4)})),
     {"o@1/5"},
     {"bleed o U1: crosses into universe 2"}},
    {"PinnedOutputAcrossABoundaryTearsAPixel",
     bleeding(zone(1, 2, {1, 1}, {pinned(output("o", 30, 3), 1, 511)})),
     {"o@1/511 pin"},
     {"bleed o U1: crosses into universe 2",
      "pixel_split o U2: a pixel straddles the boundary into universe 2, so it tears unless the source sends "
      "Art-Net sync"}},
    {"TooBigForOneUniverseUnderBlock",
     zone(0, 3, {0, 1}, {output("big", 600, 3)}),
     {},
     {"capacity big U0: 600 channels cannot fit in one universe of 512, and the zone does not allow crossing a "
      "universe boundary"}},
    {"TooBigForOneUniverseUnderBleedWhenItFollowsTheDevice",
     bleeding(zone(0, 3, {0, 1}, {block("big", 600)})),
     {},
     {"capacity big U0: 600 channels cannot fit in one universe of 512, and this fixture reads its channels "
      "relative to one universe, so it cannot cross a boundary"}},
    {"BigOutputSpansUnderBleed",
     bleeding(zone(0, 3, {0, 1}, {output("big", 600, 3)})),
     {"big@0/3"},
     {"bleed big U0: crosses into universe 1"}},
    {"NoRoomLeft",
     zone(0, 0, {0, 1}, {block("a", 300), block("b", 300)}),
     {"a@0/1"},
     {"capacity b U0: 300 channels do not fit in what is left of universes 0-0"}},
    {"AlignSixteen",
     [] {
       // Starts are 1 plus a multiple of Align: 1, 17 and 33. The six channels after each block
       // stay empty.
       Zone z = zone(0, 0, {0, 1}, {block("a", 10), block("b", 10), block("c", 10)});
       z.Align = 16;
       return z;
     }(),
     {"a@0/1", "b@0/17", "c@0/33"},
     {}},
    {"AlignOnePacksTight",
     [] {
       Zone z = zone(0, 0, {0, 1}, {block("a", 10), block("b", 10), block("c", 10)});
       z.Align = 1;
       return z;
     }(),
     {"a@0/1", "b@0/11", "c@0/21"},
     {}},
    {"AlignLargerThanTheRestOfTheUniverseGoesToTheNext",
     [] {
       // The starts allowed in one universe are 1 and 301, as 601 lies past 512. Block b takes
       // 301-310 and so still fits in universe 0.
       Zone z = zone(0, 1, {0, 1}, {block("a", 10), block("b", 10)});
       z.Align = 300;
       return z;
     }(),
     {"a@0/1", "b@0/301"},
     {}},
    {"LockGroupIsOneRunThatNeverBleeds",
     bleeding(zone(1, 2, {1, 500},
                   {locked(output("k/strip", 6, 3), "k"), locked(output("k/accent", 4, 1), "k"),
                    locked(output("k/function", 7, 1), "k")})),
     {"k/accent@2/7", "k/function@2/11", "k/strip@2/1"},
     {}},
    {"TwoPinsOnOneAddressOverlap",
     zone(0, 0, {0, 1}, {pinned(block("a", 10), 0, 5), pinned(block("b", 10), 0, 5)}),
     {"a@0/5 pin", "b@0/5 pin"},
     {"overlap a U0: shares channels with b"}},
    {"StartBelowTheZoneBeginsAtItsFirstUniverse",
     zone(3, 4, {1, 100}, {block("a", 10)}),
     {"a@3/1"},
     {}},
    {"StartAboveTheZoneLeavesOnlyPinsPlaced",
     zone(3, 4, {9, 1}, {block("a", 10), pinned(block("b", 10), 3, 1)}),
     {"b@3/1 pin"},
     {"capacity a U0: 10 channels do not fit in what is left of universes 3-4"}},
    {"DisabledTakesNoChannelsPinnedOrNot",
     zone(0, 0, {0, 1}, {block("off", 0), pinned(block("offpin", 0), 0, 1), block("a", 10)}),
     {"a@0/1", "off off", "offpin off"},
     {}},
    {"PinsDoNotMoveTheCursorAndAreStepppedOver",
     zone(0, 0, {0, 1}, {block("a", 10), pinned(block("p", 10), 0, 15), block("b", 10)}),
     {"a@0/1", "b@0/25", "p@0/15 pin"},
     {}},
    {"PinnedPastTheBudgetSitsInReservedSpace",
     [] {
       // The pin covers 490-509, past the budget of 500. Unlike the unpinned block in the first
       // case it is not moved: it keeps its address and the conflict reports it.
       Zone z = zone(0, 0, {0, 1}, {pinned(block("p", 20), 0, 490)});
       z.Budget = 500;
       return z;
     }(),
     {"p@0/490 pin"},
     {"reserved p U0: sits in reserved space"}},
    {"PinnedNonBleederAcrossABoundaryIsNotPlaced",
     bleeding(zone(0, 1, {0, 1}, {pinned(block("p", 20), 0, 500)})),
     {},
     {"lock_split p U0: 20 channels cannot span a universe boundary"}},
    {"ErrorsBeforeWarningsEachByRef",
     bleeding(zone(0, 1, {0, 1},
                   {pinned(output("z", 20, 1), 0, 500), pinned(block("y", 5), 1, 1), pinned(block("x", 5), 1, 1),
                    pinned(block("b", 20), 0, 500)})),
     {"x@1/1 pin", "y@1/1 pin", "z@0/500 pin"},
     {"lock_split b U0: 20 channels cannot span a universe boundary", "overlap y U1: shares channels with x",
      "overlap z U1: shares channels with y", "overlap z U1: shares channels with x",
      "bleed z U0: crosses into universe 1"}},
    // A pin inside a lock group puts the pinned block on its pin: the blocks before it in
    // the group come first.
    {"PinInsideALockGroupLandsWhereItIsPinned",
     zone(0, 0, {0, 1},
          {locked(block("k/strip", 30), "k"), locked(pinned(block("k/accent", 4), 0, 100), "k"),
           locked(block("k/function", 7), "k"), block("next", 10)}),
     {"k/accent@0/100 pin", "k/function@0/104", "k/strip@0/70", "next@0/1"},
     {}},
    {"PinInsideALockGroupThatWouldStartBeforeUniverseZero",
     zone(0, 0, {0, 1}, {locked(block("k/strip", 30), "k"), locked(pinned(block("k/accent", 4), 0, 10), "k")}),
     {},
     {"lock_split k U0: 34 channels cannot span a universe boundary"}},
    {"PinInsideALockGroupPushedIntoThePreviousUniverse",
     zone(0, 1, {0, 1}, {locked(block("k/strip", 30), "k"), locked(pinned(block("k/accent", 4), 1, 10), "k")}),
     {},
     {"lock_split k U0: 34 channels cannot span a universe boundary"}},
    {"PinOutsideTheAddressSpace",
     zone(0, 0, {0, 1}, {pinned(block("a", 10), 0, 513), pinned(block("b", 10), -1, 1)}),
     {},
     {"capacity a U0: pinned at 0/513, which is not a DMX address",
      "capacity b U0: pinned at -1/1, which is not a DMX address"}},
    {"PinnedOutputRunningPastTheLastUniverse",
     bleeding(zone(0, 0, {0, 1}, {pinned(output("o", 100, 1), 32767, 500)})),
     {},
     {"capacity o U32767: 100 channels from 32767/500 run past the last DMX address, 32767/512"}},
};

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Allocate, Placement, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// From 0/501 the output takes 12 channels of universe 0, all 512 of universe 1 and the last 76 of
// universe 2, which adds up to 600.
TEST(Allocate, SpansAreOneRunPerUniverseAndUsedCountsDistinctChannels) {
  Zone z = bleeding(
      zone(0, 2, {0, 1}, {pinned(output("o", 600, 1), 0, 501), pinned(block("p", 10), 1, 50)}));
  Result r = Allocate(z);
  const Assignment& o = r.Assignments.at("o");
  EXPECT_THAT(o.Spans, ElementsAre(Range{0, 501, 512}, Range{1, 1, 512}, Range{2, 1, 76}));
  // p shares 10 channels with o in universe 1: those count once.
  EXPECT_EQ(r.Used, (std::map<int64_t, int64_t>{{0, 12}, {1, 512}, {2, 76}}));
  // Stops here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(r.Conflicts.size(), 2u);
  const Conflict& overlap = r.Conflicts[0];
  EXPECT_EQ(overlap.Kind, "overlap");
  EXPECT_EQ(overlap.Ref, "o");
  EXPECT_EQ(overlap.Other, "p");
  // The conflict covers just the shared channels, p's 50-59, and not the whole span of o in
  // universe 1.
  EXPECT_EQ((std::array{overlap.Universe, overlap.From, overlap.To}),
            (std::array<int64_t, 3>{1, 50, 59}));
}

// Block a cannot start at 1, since 1-10 would touch the reserved 5-20, so it takes 21-30. Block b
// fills 31-40 and ends right before the next reserved range. The pin stays at 52-55, inside 41-60.
TEST(Allocate, ReservedRangesAreSteppedOverAndNotCounted) {
  Zone z = zone(1, 1, {1, 1}, {block("a", 10), block("b", 10), pinned(block("p", 4), 1, 52)});
  z.Reserved = {Range{1, 5, 20}, Range{1, 41, 60, "desk"}};
  z.Budget = 100;
  Result r = Allocate(z);
  EXPECT_THAT(placements(r), ElementsAre("a@1/21", "b@1/31", "p@1/52 pin"));
  EXPECT_THAT(conflicts(r), ElementsAre("reserved p U1: sits in reserved space"));
  EXPECT_EQ(r.Conflicts[0].From, 52);
  EXPECT_EQ(r.Conflicts[0].To, 55);
  // Used counts the consumers' own channels, 10 + 10 + 4; the 36 reserved ones are left out.
  EXPECT_EQ(r.Used, (std::map<int64_t, int64_t>{{1, 24}}));
}

TEST(Allocate, UnusableZoneNumbersDoNotHang) {
  // Universes beyond the DMX space are cut off, and absurd footprints only fail to fit.
  Zone z = zone(-5, int64_t{1} << 50, {0, 1},
                {block("a", int64_t{1} << 60), block("b", -7), block("c", 3)});
  // One reserved range lies far outside the address space and the other runs backwards, from 9 to
  // 3. Neither may stop c from landing on 0/1.
  z.Budget = 100;
  z.Reserved = {Range{int64_t{1} << 55, 1, 2}, Range{0, 9, 3}};
  Result r = Allocate(z);
  // A negative footprint counts as disabled. That c still gets the first channel shows that the
  // block which did not fit left the cursor where it was.
  EXPECT_THAT(placements(r), ElementsAre("b off", "c@0/1"));
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].Kind, "capacity");
}

// A default zone has an empty Boundary, neither "block" nor "bleed". Used must have no entries,
// not an entry of 0 for universe 0.
TEST(Allocate, EmptyZone) {
  Result r = Allocate(Zone{});
  EXPECT_THAT(r.Assignments, IsEmpty());
  EXPECT_THAT(r.Conflicts, IsEmpty());
  EXPECT_THAT(r.Used, IsEmpty());
}

}  // namespace
}  // namespace corvane::alloc
