// Build: members to changes, scopes, foreign blocks, reconciliation and write order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet.hpp"
#include "plan/plan.hpp"

namespace corvane::plan {
namespace {

using namespace testfleet;
using testing::ElementsAre;
using testing::IsEmpty;

// "ref U/C→U/C" per change, with the blocked reason when there is one.
std::vector<std::string> moves(const Plan& p) {
  // Follows the order of p.Changes, which the tests expect to be the order of the group's members,
  // not the order of placement or writing.
  std::vector<std::string> out;
  for (const auto& c : p.Changes) {
    out.push_back(fmt::format("{} {}/{}→{}/{}{}", c.Ref, c.From.Universe, c.From.Channel,
                              c.To.Universe, c.To.Channel,
                              c.Blocked.empty() ? "" : " (" + c.Blocked + ")"));
  }
  return out;
}

std::vector<std::string> conflicts(const Plan& p) {
  // Warning and Other are not part of this text, so tests that depend on them check the fields
  // directly.
  std::vector<std::string> out;
  for (const auto& c : p.Conflicts)
    out.push_back(fmt::format("{} {}: {}", c.Kind, c.Ref, c.Message));
  return out;
}

TEST(SplitRef, SplitsAtTheLastSlash) {
  EXPECT_EQ(SplitRef("AA:BB/out.0"), std::make_pair(std::string("AA:BB"), std::string("out.0")));
  // A slash in the address part survives because the cut is at the last one. With no slash the
  // whole text is the address and the block key is empty.
  EXPECT_EQ(SplitRef("a/b/c"), std::make_pair(std::string("a/b"), std::string("c")));
  EXPECT_EQ(SplitRef("PLAN-0011aabb"), std::make_pair(std::string("PLAN-0011aabb"), std::string()));
  EXPECT_EQ(Ref("m", "kardel.strip"), "m/kardel.strip");
}

TEST(Build, UnknownDevicesAndVanishedBlocksAreConflictsWithoutChanges) {
  std::vector<Device> fleet = {
      device("K1", "Truss1", {fixed("kardel.strip", "Pixels", 0, 1, 120)})};
  // The group helper takes the first and last universe, the start address and the members. The two
  // members that cannot be sized take up no room, so the strip is still placed at the start.
  Plan p =
      Build(fleet, {},
            group(0, 0, {0, 1},
                  {member("ZZ/out.0"), member("K1/kardel.function"), member("K1/kardel.strip")}));
  EXPECT_THAT(
      conflicts(p),
      ElementsAre(
          "unknown ZZ/out.0: no device with this address is known, so its footprint cannot be "
          "sized",
          "unknown Truss1 kardel.function: Truss1 has no block \"kardel.function\" — it may have "
          "changed personality"));
  EXPECT_THAT(moves(p), ElementsAre("K1/kardel.strip 0/1→0/1"));
  // An unknown member counts as an error, unlike the overlap warnings tested further down, which
  // leave Errors() empty.
  EXPECT_FALSE(p.Errors().empty());
}

TEST(Build, EachUnicastDeviceIsItsOwnScope) {
  std::vector<Device> fleet;
  std::vector<Member> members;
  for (int i = 0; i < 12; ++i) {
    std::string mac = fmt::format("M{:02}", i);
    // The old places lie on universe 4, outside the group's 0 to 3, and are spread 40 channels
    // apart, so the shared target 0/1 cannot come from where the blocks were.
    fleet.push_back(device(mac, "", {output(0, 4, 1 + i * 40, 30)}));
    members.push_back(member(mac + "/out.0", "unicast"));
  }
  Plan p = Build(fleet, {}, group(0, 3, {0, 1}, members));
  ASSERT_EQ(p.Changes.size(), 12u);
  for (const auto& c : p.Changes) EXPECT_EQ(c.To, (Address{0, 1})) << c.Ref;
  EXPECT_THAT(p.Conflicts, IsEmpty());
  EXPECT_EQ(p.Scopes.at("M03/out.0"), "unicast:M03");
  EXPECT_EQ(p.UsedByScope.size(), 12u);
  // The twelve devices stand on the same 30 channels in separate scopes, so the plan's total is 30
  // and not 12 * 30 = 360. UsedByScope keeps one entry per device.
  EXPECT_EQ(p.Used, (std::map<int64_t, int64_t>{{0, 30}}));
}

TEST(Build, DeviceUniverseBlocksStayTogetherOutputsGoOneByOne) {
  std::vector<Device> fleet = {device("K1", "Bar",
                                      {fixed("kardel.strip", "Pixels", 7, 200, 120),
                                       fixed("kardel.accent", "Accent white", 7, 320, 6),
                                       fixed("kardel.function", "Function", 7, 326, 7)}),
                               device("B1", "Brisel", {output(0, 9, 1, 30), output(1, 9, 31, 30)})};
  // The members of K1 and B1 are mixed on purpose. K1's blocks share one universe and are placed
  // as a unit: 120 channels from 1, 6 from 121, 7 from 127. The outputs of B1 follow at 134 and
  // 164. Changes still come back in member order.
  Plan p = Build(fleet, {},
                 group(1, 2, {1, 1},
                       {member("K1/kardel.strip"), member("B1/out.0"), member("K1/kardel.accent"),
                        member("K1/kardel.function"), member("B1/out.1")}));
  EXPECT_THAT(moves(p), ElementsAre("K1/kardel.strip 7/200→1/1", "B1/out.0 9/1→1/134",
                                    "K1/kardel.accent 7/320→1/121",
                                    "K1/kardel.function 7/326→1/127", "B1/out.1 9/31→1/164"));
  EXPECT_THAT(p.Conflicts, IsEmpty());
  const Change& strip = p.Changes[0];
  EXPECT_EQ(strip.Device, "Bar");
  EXPECT_EQ(strip.Label, "Pixels");
  EXPECT_EQ(strip.Kind, "live");
  // A block tied to its device's single universe cannot be given another by itself, while an
  // output can.
  EXPECT_FALSE(strip.UniverseEditable);
  EXPECT_TRUE(p.Changes[1].UniverseEditable);
}

TEST(Build, NonMemberBlocksOnTheBroadcastNetworkAreReserved) {
  std::vector<Device> fleet = {
      device("F1", "Desk", {fixed("hovane.position", "Position", 1, 1, 100)}),
      device("F2", "Elsewhere", {fixed("hovane.position", "Position", 1, 1, 100)},
             "192.168.5.0/24"),
      device("B1", "Brisel", {output(0, 6, 1, 30)})};
  // B1 starts at 101 because Desk, which is not a member, holds 1 to 100 on the same network.
  // Elsewhere holds the same channels on another network and is listed under its own scope.
  Plan p = Build(fleet, {}, group(1, 2, {1, 1}, {member("B1/out.0")}));
  EXPECT_THAT(moves(p), ElementsAre("B1/out.0 6/1→1/101"));
  EXPECT_THAT(p.Foreign,
              ElementsAre(Range{1, 1, 100, "Desk Position", "broadcast:10.0.0.0/24"},
                          Range{1, 1, 100, "Elsewhere Position", "broadcast:192.168.5.0/24"}));
  // A unicast member does not hear the broadcast network's fixtures' channels as taken.
  Plan u = Build(fleet, {}, group(1, 2, {1, 1}, {member("B1/out.0", "unicast")}));
  EXPECT_THAT(moves(u), ElementsAre("B1/out.0 6/1→1/1"));
}

TEST(Build, ForeignOutputsRunAcrossUniversesInsideTheGroupOnly) {
  std::vector<Device> fleet = {
      device("F1", "Node", {output(0, 0, 400, 700, 1), output(1, 5, 1, 0)}),
      device("B1", "Brisel", {output(0, 9, 1, 30)})};
  // The 700 channels from 0/400 split into 113 on universe 0, 512 on universe 1 and 75 on universe
  // 2. The group covers 1 to 2, so the first part is dropped, and the first free channel is 2/76.
  Plan p = Build(fleet, {}, group(1, 2, {1, 1}, {member("B1/out.0")}));
  // 0/400..0/512 is outside, 1/1..1/512 inside, 2/1..2/75 inside; the disabled output adds nothing.
  EXPECT_THAT(p.Foreign, ElementsAre(Range{1, 1, 512, "Node Output 1", "broadcast:10.0.0.0/24"},
                                     Range{2, 1, 75, "Node Output 1", "broadcast:10.0.0.0/24"}));
  EXPECT_THAT(moves(p), ElementsAre("B1/out.0 9/1→2/76"));
}

TEST(Build, SwappedBlocksFormOneCycleBrokenAtTheLowerRef) {
  std::vector<Device> fleet = {device("A1", "A", {output(0, 0, 1, 10)}),
                               device("B1", "B", {output(0, 0, 11, 10)}),
                               device("C1", "C", {output(0, 0, 30, 10)})};
  // The address given to a member fixes its place, so the group's start of 0/100 plays no part. B1
  // is listed first to show that the cycle is broken by ref and not by list order.
  Plan p =
      Build(fleet, {},
            group(0, 0, {0, 100},
                  {member("B1/out.0", "", Address{0, 1}), member("A1/out.0", "", Address{0, 11}),
                   member("C1/out.0", "", Address{0, 15})}));
  // A and B wait for each other; C moves onto part of B's old place, so it waits for B.
  EXPECT_THAT(p.Order, ElementsAre("A1/out.0", "B1/out.0", "C1/out.0"));
  // A1 is written while B1 still holds 11 to 20, so the two share channels until B1 moves to 1 to
  // 10. C1 takes 15 to 24 and has to wait until B1 has left 15 to 20.
  EXPECT_THAT(p.Transient, ElementsAre("A1/out.0"));
}

TEST(Build, WriteOrderFollowsDependenciesThenRefs) {
  // B moves onto A's place, A moves away to a free place: A first. D and C are independent.
  std::vector<Device> fleet = {
      device("A1", "A", {output(0, 0, 1, 10)}), device("B1", "B", {output(0, 0, 100, 10)}),
      device("D1", "D", {output(0, 0, 200, 10)}), device("C1", "C", {output(0, 0, 300, 10)})};
  Plan p = Build(
      fleet, {},
      group(0, 0, {0, 1},
            {member("B1/out.0", "", Address{0, 1}), member("A1/out.0", "", Address{0, 50}),
             member("D1/out.0", "", Address{0, 210}), member("C1/out.0", "", Address{0, 310})}));
  // B1 could go as soon as A1 has moved, yet it comes after C1 and D1: the blocks that wait for
  // nothing go first in ref order, then those they release.
  EXPECT_THAT(p.Order, ElementsAre("A1/out.0", "C1/out.0", "D1/out.0", "B1/out.0"));
  EXPECT_THAT(p.Transient, IsEmpty());
}

TEST(Build, DisabledPlannedAndOfflineBlocks) {
  Device planned = device("PLAN-00000001", "", {output(0, 3, 1, 30)}, "");
  planned.Planned = true;
  // The device is offline as well as planned, and the reason expected below is the planned one, so
  // that check takes precedence.
  planned.Online = false;
  Device offline = device("O1", "Off", {output(0, 3, 40, 30)});
  offline.Online = false;
  std::vector<Device> fleet = {device("B1", "Brisel", {output(0, 5, 7, 0), output(1, 5, 100, 30)}),
                               planned, offline};
  // The output with no channels keeps its old address and takes no room. Blocked members are still
  // given places, 0/31 and 0/61, so their channels stay reserved until they can be written.
  Plan p = Build(fleet, {},
                 group(0, 0, {0, 1},
                       {member("B1/out.0"), member("B1/out.1"), member("PLAN-00000001/out.0"),
                        member("O1/out.0")}));
  EXPECT_THAT(moves(p),
              ElementsAre("B1/out.0 5/7→5/7", "B1/out.1 5/100→0/1",
                          "PLAN-00000001/out.0 3/1→0/31 (planned — no hardware bound yet)",
                          "O1/out.0 3/40→0/61 (offline)"));
  // The planned and offline blocks cannot be written and the disabled output does not move, which
  // leaves a single write.
  EXPECT_THAT(p.Order, ElementsAre("B1/out.1"));
  // The placeholder borrows the first member's network, so it shares the broadcast scope.
  EXPECT_EQ(p.Scopes.at("PLAN-00000001/out.0"), "broadcast:10.0.0.0/24");
}

TEST(Build, ReconciliationStates) {
  struct Case {
    std::optional<Address> applied;
    Address from;
    const char* state;
  };
  // The plan puts the block at 0/1 in every case.
  const Case cases[] = {
      {std::nullopt, {0, 1}, "unmanaged"},  {Address{0, 1}, {0, 1}, "insync"},
      {Address{0, 50}, {0, 50}, "pending"}, {Address{0, 50}, {0, 1}, "drift"},
      {Address{0, 1}, {0, 50}, "drift"},    {Address{0, 60}, {0, 50}, "contested"},
  };
  for (const auto& c : cases) {
    std::vector<Device> fleet = {
        device("A1", "A", {output(0, c.from.Universe, c.from.Channel, 10)})};
    std::map<std::string, Address> applied;
    // Leaving the ref out of the map is what makes a block unmanaged, and Applied then stays empty
    // in the change.
    if (c.applied) applied["A1/out.0"] = *c.applied;
    Plan p = Build(fleet, applied, group(0, 0, {0, 1}, {member("A1/out.0")}));
    ASSERT_EQ(p.Changes.size(), 1u);
    EXPECT_EQ(p.Changes[0].State, c.state) << c.from.Channel;
    EXPECT_EQ(p.Changes[0].Applied, c.applied);
  }
}

TEST(Build, OverlappingSpansCountOnceInUsed) {
  std::vector<Device> fleet = {device("A1", "A", {output(0, 1, 1, 10)}),
                               device("B1", "B", {output(0, 1, 5, 16)})};
  // The fixed places are 1 to 10 and 5 to 20. Their union is 20 channels, where adding the widths
  // would give 26.
  Plan p =
      Build(fleet, {},
            group(1, 1, {1, 1},
                  {member("A1/out.0", "", Address{1, 1}), member("B1/out.0", "", Address{1, 5})}));
  EXPECT_EQ(p.UsedByScope.at("broadcast:10.0.0.0/24"), (std::map<int64_t, int64_t>{{1, 20}}));
  EXPECT_EQ(p.Used, (std::map<int64_t, int64_t>{{1, 20}}));
  // The allocator's overlap names the devices, not the refs.
  EXPECT_THAT(conflicts(p), ElementsAre("overlap A Output 1: shares channels with B1/out.0"));
  // The pair is reported once, under the first block, with the second in Other.
  EXPECT_EQ(p.Conflicts[0].Other, "B Output 1");
}

TEST(Build, ScopesThatHearEachOtherWarnOfSharedChannels) {
  std::vector<Device> fleet = {device("U1", "Uni", {output(0, 3, 1, 30), output(1, 4, 1, 30)}),
                               device("S1", "Shared", {output(0, 3, 1, 30), output(1, 4, 1, 30)}),
                               device("M1", "Multi", {output(0, 8, 1, 30)}),
                               device("U2", "Other", {output(0, 3, 1, 30)})};
  // On universe 3 the run 10 to 39 of S1 meets 1 to 30 of both U1 and U2, and on universe 4 its 20
  // to 49 meets 1 to 30 of U1. U1 and U2 hold identical channels but are unicast to different
  // devices, so that pair is absent.
  Plan p = Build(
      fleet, {},
      group(3, 4, {3, 1},
            {member("U1/out.0", "unicast", Address{3, 1}),
             member("U1/out.1", "unicast", Address{4, 1}),
             member("S1/out.0", "shared", Address{3, 10}), member("S1/out.1", "", Address{4, 20}),
             member("U2/out.0", "unicast", Address{3, 1})}));
  // Two unicast scopes never hear each other; unicast hears broadcast.
  ASSERT_EQ(p.Conflicts.size(), 3u);
  const Conflict& c = p.Conflicts[0];
  EXPECT_EQ(c.Kind, "overlap");
  EXPECT_TRUE(c.Warning);
  EXPECT_EQ(c.Ref, "Shared out.0");
  EXPECT_EQ(c.Other, "Other out.0");
  EXPECT_EQ(c.Universe, 3);
  EXPECT_EQ(c.Message,
            "Shared out.0 and Other out.0 share channels on U3 in different delivery scopes, and "
            "one can hear the "
            "other: a device receives broadcast on its universe as well as the unicast sent to it. "
            "They collide if "
            "anything transmits there");
  // Pairs are ordered by the names in Ref and then Other, so "Other" precedes "Uni" although U1 is
  // the earlier member.
  EXPECT_EQ(p.Conflicts[1].Ref, "Shared out.0");
  EXPECT_EQ(p.Conflicts[1].Other, "Uni out.0");
  EXPECT_EQ(p.Conflicts[2].Ref, "Shared out.1");
  EXPECT_EQ(p.Conflicts[2].Other, "Uni out.1");
  EXPECT_EQ(p.Conflicts[2].Universe, 4);
  // Sharing across scopes is a warning, so it does not count among the errors.
  EXPECT_TRUE(p.Errors().empty());

  // Multicast is a scope of its own that hears every other, and lists all shared universes.
  fleet.push_back(device("M2", "Multi2", {output(0, 3, 1, 600, 1)}));
  // M2 covers 3/1 to 3/512 and goes on to 4/88. U1 starts at 3/501 and its 30 channels run on to
  // 4/18, so the two meet on both universes and the message must list U3 and U4.
  Group g = group(3, 4, {3, 1},
                  {member("U1/out.0", "unicast", Address{3, 501}),
                   member("M2/out.0", "multicast", Address{3, 1})});
  // Both runs cross the end of a universe, which this rounding mode allows at the price of one
  // warning for each.
  g.Round = "bleed";
  Plan m = Build(fleet, {}, g);
  EXPECT_EQ(m.Scopes.at("M2/out.0"), "multicast");
  ASSERT_EQ(m.Conflicts.size(), 3u);  // each output's bleed warning, then the one cross-scope pair
  EXPECT_EQ(m.Conflicts[0].Kind, "bleed");
  EXPECT_EQ(m.Conflicts[1].Kind, "bleed");
  EXPECT_EQ(m.Conflicts[2].Ref, "Multi2 out.0");
  EXPECT_EQ(m.Conflicts[2].Other, "Uni out.0");
  EXPECT_THAT(m.Conflicts[2].Message, testing::HasSubstr("share channels on U3, U4 in different"));
}

TEST(Build, AppliedPlanIsInSync) {
  std::vector<Device> fleet = {device("A1", "A", {output(0, 9, 1, 10)}),
                               device("B1", "B", {output(0, 9, 50, 10)})};
  Group g = group(0, 0, {0, 1}, {member("A1/out.0"), member("B1/out.0")});
  Plan before = Build(fleet, {}, g);
  std::map<std::string, Address> applied;
  for (auto& c : before.Changes) {
    // The blocks are about to move from universe 9 to 0 and are still unmanaged: without an
    // applied address the current place makes no difference.
    EXPECT_EQ(c.State, "unmanaged");
    applied[c.Ref] = c.To;
  }
  // Moves the blocks to their planned places, as if the writes had been made. at() throws for a
  // ref with no change, so a block the first plan left out would stop the test.
  for (auto& d : fleet) {
    for (auto& b : d.Layout.Blocks) {
      b.Universe = applied.at(Ref(d.MAC, b.Key)).Universe;
      b.Channel = applied.at(Ref(d.MAC, b.Key)).Channel;
    }
  }
  // The same group must give the same targets from the new places, so applied, current and planned
  // addresses all agree and nothing is left to write.
  Plan after = Build(fleet, applied, g);
  for (auto& c : after.Changes) EXPECT_EQ(c.State, "insync") << c.Ref;
  EXPECT_THAT(after.Order, IsEmpty());
}

}  // namespace
}  // namespace corvane::plan
