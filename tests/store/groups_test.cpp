// Group records on a real file: saving with its checks and normalising, members in order,
// the one-group-per-block rule, applied addresses, and moving refs onto another device.
#include <gtest/gtest.h>

#include "store/db.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace {

using plan::Group;
using plan::Member;

// Gives each test its own database file in a temporary directory, opened before the body runs. The
// helpers build a group that passes the save checks and store a device row, so a test changes just
// the part it is about.
class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(path_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // The start 0/1 lies inside the range 0-3 and there is no ID, so saving the result creates a new
  // group. Members have no pin and an empty delivery.
  static Group group(std::string name, std::vector<std::string> refs = {}) {
    Group g;
    g.Name = std::move(name);
    g.Start = {0, 1};
    g.First = 0;
    g.Last = 3;
    for (auto& r : refs) g.Members.push_back(Member{std::move(r), std::nullopt, ""});
    return g;
  }
  void device(const std::string& mac, const std::string& id) {
    device::Device d;
    d.MAC = mac;
    d.ID = id;
    // ASSERT_TRUE returns from this helper alone, which is why it returns void; the calling test
    // records the failure and carries on.
    ASSERT_TRUE(db_->SaveDevice(d));
  }

  // The order of these members matters: path_ is built from dir_, and since destruction runs in
  // reverse, db_ is released before the directory it lives in.
  corvane::testing::TempDir dir_;
  std::string path_ = dir_.file("fleet.db");
  std::unique_ptr<DB> db_;
};

TEST_F(GroupsTest, SaveChecksNormalisesAndKeepsMembersInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one is applied
    // to a fresh group that is otherwise valid, so the refusal can come from that change alone.
    void (*change)(Group&);
    const char* message;  // empty: saved
  } cases[] = {
      {"blank name", [](Group& g) { g.Name = "   "; }, "a group needs a name"},
      {"backwards", [](Group& g) { g.First = 4, g.Last = 2; }, "universe range 4-2 runs backwards"},
      {"start outside", [](Group& g) { g.Start.Universe = 5; },
       "the start address is in universe 5, outside the group's range 0-3"},
      {"unbounded range", [](Group& g) { g.Last = 1'000'000; },
       "the last universe 1000000 is out of range"},
      {"start channel", [](Group& g) { g.Start.Channel = 513; },
       "the start channel 513 is out of range"},
      {"pin",
       [](Group& g) {
         // 513 is one past the 512 channels of a DMX universe. The universe itself is within the
         // group's range, so the channel is what gets refused.
         g.Members[0].Pin = plan::Address{1, 513};
       },
       "A/x is pinned at 1/513, which is out of range"},
      {"reserved",
       [](Group& g) {
         g.Reserved.push_back({1, 600, 700, "", ""});
       },
       "the reserved range 1/600-700 is out of range"},
      {"reserved backwards",
       [](Group& g) {
         // Both ends are valid channels here, which leaves their order as the sole fault.
         g.Reserved.push_back({1, 20, 10, "", ""});
       },
       "the reserved range 1/20-10 runs backwards"},
  };
  for (const auto& c : cases) {
    Group g = group("Truss", {"A/x"});
    c.change(g);
    auto r = db_->SaveGroup(g);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.what << ": " << r.error().message();
  }
  // None of the refused saves may leave a row behind.
  EXPECT_TRUE(db_->ListGroups()->empty());

  // The padded name is trimmed, and the repeated "A/x" and the empty ref are dropped, leaving two
  // members in their first order. The edits to Members[1] below happen before saving, while index
  // 1 is already B/y.
  Group g = group("  Truss ", {"A/x", "B/y", "A/x", ""});
  g.Start.Channel = 0;  // absent from a body: channel 1
  // Saving brings values into range instead of refusing them: a budget of 600 becomes 512 and a
  // step of 0 becomes 1.
  g.Budget = 600;
  g.IPStep = 0;
  g.Members[1].Delivery = "multicast";
  g.Members[1].Pin = plan::Address{2, 100};
  g.Reserved.push_back({1, 1, 10, "desk", ""});
  ASSERT_TRUE(db_->SaveGroup(g));
  // Saving writes the new ID back into g: the letter g and 16 more characters.
  EXPECT_EQ(g.ID.size(), 17u);
  EXPECT_EQ(g.ID[0], 'g');
  auto back = db_->GetGroup(g.ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "Truss");
  EXPECT_EQ(back->Budget, 512);
  EXPECT_EQ(back->Round, "block");
  EXPECT_EQ(back->IPStep, 1);
  EXPECT_EQ(back->Start, (plan::Address{0, 1}));
  EXPECT_EQ(back->Reserved, g.Reserved);
  ASSERT_EQ(back->Members.size(), 2u);
  // An empty delivery is stored as "shared", while the explicit "multicast" of the second member
  // is kept.
  EXPECT_EQ(back->Members[0], (Member{"A/x", std::nullopt, "shared"}));
  EXPECT_EQ(back->Members[1], (Member{"B/y", plan::Address{2, 100}, "multicast"}));
  EXPECT_FALSE(isZero(back->Created));

  // With a known ID, saving updates the record in place.
  back->Budget = 300;
  ASSERT_TRUE(db_->SaveGroup(*back));
  EXPECT_EQ(db_->GetGroup(g.ID)->Budget, 300);
  Group gone = *back;
  gone.ID = "g0000000000000000";
  // The saved group still holds these blocks. Without clearing the members, the
  // one-group-per-block check could refuse the save and hide the missing-ID error.
  gone.Members.clear();
  EXPECT_TRUE(is(db_->SaveGroup(gone).error(), ErrNoSuchGroup));
  EXPECT_TRUE(is(db_->GetGroup("nope").error(), ErrNoSuchGroup));
}

TEST_F(GroupsTest, ABlockBelongsToOneGroupAndAppliedFollowsMembers) {
  device("AA:01", "SXK01");
  Group one = group("One", {"AA:01/kardel.strip", "AA:01/kardel.accent"});
  ASSERT_TRUE(db_->SaveGroup(one));
  Group two = group("Two", {"AA:01/kardel.accent"});
  auto clash = db_->SaveGroup(two);
  ASSERT_FALSE(clash);
  // The message names the device by its ID, SXK01, which is why the device row is stored first;
  // the ref itself holds just the MAC.
  EXPECT_EQ(clash.error().message(),
            "SXK01 (kardel.accent) is already a member of the group \"One\" — a block can only be "
            "addressed by one "
            "group, or the two would each move it whenever the other was applied");
  // A group's own members must not count as a clash, or no group with members could be saved
  // twice.
  ASSERT_TRUE(db_->SaveGroup(one)) << "saving the holder again";

  ASSERT_TRUE(db_->RecordApplied(
      one.ID, {{"AA:01/kardel.strip", {1, 1}}, {"AA:01/kardel.accent", {1, 121}}}));
  // Recording the same ref again replaces its address, so the strip goes from 1/1 to 2/5.
  ASSERT_TRUE(db_->RecordApplied(one.ID, {{"AA:01/kardel.strip", {2, 5}}}));
  // Drops the accent block. Its applied address 1/121 has to go with it, or the map below would
  // still hold two entries.
  one.Members.pop_back();
  ASSERT_TRUE(db_->SaveGroup(one));
  auto applied = db_->GroupApplied(one.ID);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (std::map<std::string, plan::Address>{{"AA:01/kardel.strip", {2, 5}}}));
  EXPECT_EQ(db_->GroupIDsOf("AA:01"), std::vector<std::string>{one.ID});
  // The MAC has to match in full up to the slash: "AA:0" is a mere prefix of "AA:01", and % must
  // be taken literally and not as a LIKE wildcard.
  EXPECT_TRUE(db_->GroupIDsOf("AA:0").empty());
  EXPECT_TRUE(db_->GroupIDsOf("AA%").empty()) << "a MAC never widens the match";

  ASSERT_TRUE(db_->DeleteGroup(one.ID));
  EXPECT_TRUE(is(db_->DeleteGroup(one.ID).error(), ErrNoSuchGroup));
  // Applied addresses go away with their group, and asking for an unknown group gives an empty map
  // rather than an error.
  EXPECT_TRUE(db_->GroupApplied(one.ID)->empty());
}

TEST_F(GroupsTest, RebindMovesRefsAndRefusesAPatchedTarget) {
  device("PLAN-1", "");
  device("AA:02", "SXB02");
  device("AA:03", "SXB03");
  Group g = group("Rig", {"PLAN-1/out.0", "PLAN-1/out.1"});
  ASSERT_TRUE(db_->SaveGroup(g));
  ASSERT_TRUE(db_->RecordApplied(g.ID, {{"PLAN-1/out.0", {0, 1}}}));
  Group h = group("Other", {"AA:03/out.0"});
  ASSERT_TRUE(db_->SaveGroup(h));

  // AA:03 already has a block in "Other", so the move is refused as a whole. The later move still
  // finds all refs under PLAN-1, which shows that nothing was shifted here.
  auto refused = db_->RebindRefs("PLAN-1", "AA:03");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrAlreadyPatched));
  EXPECT_TRUE(refused.error().message().starts_with(
      "already patched: SXB03 (out.0) is already patched by the group \"Other\""))
      << refused.error().message();

  auto moved = db_->RebindRefs("PLAN-1", "AA:02");
  ASSERT_TRUE(moved) << moved.error().message();
  // Two member refs and one applied address make three moved rows.
  EXPECT_EQ(*moved, 3);
  auto back = db_->GetGroup(g.ID);
  EXPECT_EQ(back->Members[0].Ref, "AA:02/out.0");
  EXPECT_EQ(back->Members[1].Ref, "AA:02/out.1");
  EXPECT_EQ(db_->GroupApplied(g.ID)->count("AA:02/out.0"), 1u);
  // Rebinding a device onto itself is refused.
  EXPECT_FALSE(db_->RebindRefs("AA:02", "AA:02"));
}

TEST_F(GroupsTest, OpeningAProjectIsAllOrNothing) {
  device("AA:01", "SXB01");
  Group old1 = group("Old one", {"AA:01/out.0"});
  Group old2 = group("Old two");
  ASSERT_TRUE(db_->SaveGroup(old1));
  ASSERT_TRUE(db_->SaveGroup(old2));
  DB::ProjectDevice placeholder;
  placeholder.device.MAC = "PLAN-0000000a";
  placeholder.device.ID = "PLAN01";
  placeholder.device.Planned = true;
  placeholder.device.State = device::State::Planned;
  DB::ProjectDevice expected;
  expected.device.MAC = "AA:09";
  expected.device.ID = "SXB09";
  // Both JSON texts are compared as strings further down, so they must be stored as given, without
  // reformatting.
  expected.wanted = R"({"dmx":{"universe":4}})";
  expected.personalities = R"([{"idx":1,"name":"A","footprint":3}])";

  // Reads the list from the database on each call, so the checks see what is stored and not a copy
  // held by the test.
  auto names = [&] {
    std::vector<std::string> out;
    auto groups = db_->ListGroups();
    for (const auto& g : *groups) out.push_back(g.Name);
    return out;
  };
  // A bad third group, and a fourth that takes a block the first holds: refused before or
  // inside the transaction, and either way nothing changes.
  for (auto bad : {std::vector<Group>{group("A", {"PLAN-0000000a/x"}), group("B"), group("   ")},
                   std::vector<Group>{group("A", {"AA:09/out.0"}), group("B"), group("C"),
                                      group("D", {"AA:09/out.0"})}}) {
    // OpenProject writes new IDs into the groups it is given, so the loop takes each vector by
    // value to have one it may change.
    auto r = db_->OpenProject({placeholder, expected}, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrGroupRefused));
    // The size tells the two cases apart. A group with a blank name can be named just by its
    // position, #3, while the clash in the longer list is reported by name, D.
    EXPECT_TRUE(r.error().message().starts_with(bad.size() == 3 ? "group #3: a group needs a name"
                                                                : "group D: "))
        << r.error().message();
    // The old groups are still there, so clearing them and adding the new ones has to succeed or
    // fail together.
    EXPECT_EQ(names(), (std::vector<std::string>{"Old one", "Old two"}));
    EXPECT_FALSE(db_->LastConfig("AA:09")) << "no device row was added";
  }

  std::vector<Group> good = {group("New", {"PLAN-0000000a/x", "AA:09/out.0"})};
  // An ID brought along from elsewhere must not be kept, since it need not exist in this database.
  good[0].ID = "g-from-another-manager";
  ASSERT_TRUE(db_->OpenProject({placeholder, expected}, good));
  EXPECT_EQ(names(), (std::vector<std::string>{"New"}));
  EXPECT_NE(good[0].ID, "g-from-another-manager") << "every opened group gets a new id";
  auto held = db_->LastConfig("AA:09");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->JSON, expected.wanted);
  EXPECT_EQ(held->Personalities, expected.personalities);
  auto loaded = db_->LoadDevices();
  ASSERT_TRUE(loaded);
  // Opening replaces the groups but keeps the known devices: AA:01 is still there beside the two
  // from the project.
  EXPECT_EQ(loaded->size(), 3u);
}

}  // namespace
}  // namespace corvane::store
