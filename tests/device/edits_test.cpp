// Subscribers, the API's edits (adoption, names, configuration notes, placeholders) and
// forgetting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "device/registry.hpp"
#include "fake_store.hpp"

namespace corvane::device {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;

const Time kT0 = fromUnix(1'800'000'000);

// Each test starts with one real device, M1, which has an ID and an address, and one placeholder
// row, which has neither.
class EditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows must be in place before NewRegistry runs, because it reads them from the store
    // while it builds the registry.
    store_.loaded = {Device{.MAC = "M1", .ID = "SXK06", .LastIP = *parseIPv4("10.0.0.7")},
                     Device{.MAC = "PLAN-0000abcd", .Planned = true}};
    reg_ = std::move(*NewRegistry(store_, clock_, Logger(logs_, LogLevel::Debug)));
  }

  ManualClock clock_{kT0};
  FakeStore store_;
  std::ostringstream logs_;
  // Declared last so that it is destroyed first: the registry goes on using clock_, store_ and
  // logs_ and must not outlive them.
  std::unique_ptr<Registry> reg_;
};

TEST_F(EditsTest, ASlowSubscriberGetsTheLatestStateAndUsersChangesFirst) {
  auto slow = reg_->Subscribe();
  auto fast = reg_->Subscribe();
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // fast is drained after each rename and so sees all 100 states. slow is not read, so its
    // waiting entry for M1 is replaced each time.
    ASSERT_TRUE(reg_->SetName("M1", fmt::format("name {}", i)));
    while (auto u = fast.updates().tryPop()) seen.push_back((*u)->Name);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.back(), "name 99");
  // One entry per device, holding its latest state: nothing lost, nothing piled up.
  ASSERT_EQ(slow.updates().size(), 1u);
  EXPECT_EQ((*slow.updates().tryPop())->Name, "name 99");

  // Replies (plain) queue behind a rename (urgent), which keeps its place when a newer
  // plain state of the same device replaces it.
  for (int i = 0; i < 300; ++i) {
    // Two octets give every i its own MAC: 299 becomes 01:2B. The replies set no From, and the 300
    // entries expected below rely on the per-address limit on new devices not holding them back.
    discovery::Reply r{.ID = "X",
                       .MAC = fmt::format("02:00:00:00:{:02X}:{:02X}", i / 256, i % 256)};
    reg_->Observe(r);
  }
  // This is the device of i = 5, whose plain entry is already waiting; the rename has to move it
  // ahead of the other 299.
  ASSERT_TRUE(reg_->SetName("02:00:00:00:00:05", "Truss 5"));
  // The reply carries no name, so the merged state must show the user's name together with the new
  // FPS.
  reg_->Observe(discovery::Reply{.ID = "X", .MAC = "02:00:00:00:00:05", .FPS = 44});
  // Still 300: M1's entry was popped above, and the rename and the last reply replaced an entry
  // instead of adding one.
  ASSERT_EQ(slow.updates().size(), 300u);
  auto first = slow.updates().take(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Name, "Truss 5");
  EXPECT_EQ(first[0]->FPS, 44);
  // Asking for more than is waiting returns what there is.
  EXPECT_EQ(slow.updates().take(1000).size(), 299u);
}

TEST_F(EditsTest, CancellingClosesTheQueueAndStopsDelivery) {
  auto sub = reg_->Subscribe();
  ASSERT_TRUE(reg_->SetAdopted("M1", true));
  sub.cancel();
  sub.cancel();  // again: nothing happens
  ASSERT_TRUE(reg_->SetAdopted("M1", false));
  // The state queued before the cancel can still be read, and the later SetAdopted(false) never
  // arrives, so Adopted is true in it.
  EXPECT_EQ(sub.updates().size(), 1u);
  EXPECT_TRUE((*sub.updates().tryPop())->Adopted);
  // Checked after the pop, when the queue is both closed and empty.
  EXPECT_TRUE(sub.updates().finished());

  // A waiting consumer wakes when its subscription ends.
  auto waiting = reg_->Subscribe();
  // The result is the same whether the cancel comes before or during the pop, so the threads need
  // no further ordering. The join below must come before waiting leaves scope, as the lambda holds
  // it by reference.
  std::thread consumer([&] { EXPECT_FALSE(waiting.updates().pop(10s)); });
  waiting.cancel();
  consumer.join();
}

TEST_F(EditsTest, SubscriptionEndsByScopeAndOutlivesTheRegistry) {
  { auto scoped = reg_->Subscribe(); }
  auto late = reg_->Subscribe();
  ASSERT_TRUE(reg_->SetName("M1", "x"));
  EXPECT_EQ(late.updates().size(), 1u);
  // The subscription is now older than its registry, and cancelling it must work without one.
  reg_.reset();
  late.cancel();
  EXPECT_TRUE(late.updates().closed());
}

TEST_F(EditsTest, EditsSaveAndPublish) {
  auto sub = reg_->Subscribe();
  ASSERT_TRUE(reg_->SetAdopted("M1", true));
  ASSERT_TRUE(reg_->SetName("M1", "Stage left"));
  ASSERT_TRUE(reg_->NoteConfig("M1", 7, 0xBEEF));
  // Each edit writes the whole row once, so the last row holds the sum of all three.
  ASSERT_EQ(store_.saved.size(), 3u);
  const auto& last = store_.saved.back();
  EXPECT_TRUE(last.Adopted);
  EXPECT_EQ(last.Label(), "Stage left");
  EXPECT_EQ(last.CfgRev, 7u);
  EXPECT_EQ(last.CfgHash, 0xBEEFu);
  // One device, so one waiting state: the latest, with all three edits.
  ASSERT_EQ(sub.updates().size(), 1u);
  EXPECT_EQ(**sub.updates().tryPop(), last);
  // The placeholder has no address and adds nothing to the list.
  EXPECT_EQ(reg_->KnownAddrs(), std::vector<IPv4>{*parseIPv4("10.0.0.7")});
}

TEST_F(EditsTest, EditsThatChangeNothing) {
  auto sub = reg_->Subscribe();
  // A hash of 0 makes the note void: revision 9 is not taken either, as the last check shows.
  EXPECT_TRUE(reg_->NoteConfig("M1", 9, 0));
  // Editing an unknown MAC succeeds without effect, unlike UpdatePlanned and Forget, which answer
  // ErrNoSuchDevice.
  EXPECT_TRUE(reg_->SetAdopted("unknown", true));
  EXPECT_TRUE(reg_->SetName("unknown", "x"));
  EXPECT_TRUE(store_.saved.empty());
  EXPECT_EQ(sub.updates().size(), 0u);
  EXPECT_EQ(reg_->Get("M1")->CfgRev, 0u);
}

TEST_F(EditsTest, StoreErrorOfAnEditIsReturnedAfterTheChange) {
  store_.failWrites = true;
  auto r = reg_->SetName("M1", "Stage left");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The change is not rolled back, so a caller that gets the error must not assume the old name is
  // still in place.
  EXPECT_EQ(reg_->Get("M1")->Name, "Stage left");
}

TEST_F(EditsTest, ForgetAsksTheStoreFirst) {
  auto sub = reg_->Subscribe();
  // Nothing is in forgettable yet, so the store refuses, and the registry must then keep its
  // record and tell no one.
  auto refused = reg_->Forget("M1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrNoSuchDevice));
  EXPECT_TRUE(reg_->Get("M1"));
  EXPECT_EQ(sub.updates().size(), 0u);

  store_.forgettable["M1"] = Removed{.Groups = {"Truss"}, .Telemetry = 3, .Events = 4};
  store_.forgettable["GHOST"] = Removed{};
  auto removed = reg_->Forget("M1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Groups, std::vector<std::string>{"Truss"});
  EXPECT_FALSE(reg_->Get("M1"));
  auto gone = *sub.updates().tryPop();
  EXPECT_TRUE(gone->Removed);
  // The farewell state is the full last record with Removed set, not only its MAC.
  EXPECT_EQ(gone->ID, "SXK06");

  // Held by the store only: subscribers still hear of it, as a bare MAC.
  ASSERT_TRUE(reg_->Forget("GHOST"));
  gone = *sub.updates().tryPop();
  EXPECT_EQ(gone->MAC, "GHOST");
  EXPECT_TRUE(gone->Removed);
}

TEST_F(EditsTest, AddingKnownAndPlannedDevices) {
  clock_.set(kT0 + 5s);
  // State and Planned are passed in wrong on purpose: AddKnown sets both itself and takes
  // FirstSeen from the clock, which was moved so that it differs from kT0.
  ASSERT_TRUE(reg_->AddKnown(Device{.MAC = "M9", .State = State::Online, .Planned = true}));
  auto known = reg_->Get("M9");
  EXPECT_EQ(known->State, State::NeverSeen);
  EXPECT_FALSE(known->Planned);
  EXPECT_EQ(known->FirstSeen, kT0 + 5s);

  const auto key = PlannedKey();
  ASSERT_TRUE(reg_->AddPlanned(Device{.MAC = key, .Fixture = "Brisel"}));
  EXPECT_EQ(reg_->Get(key)->State, State::Planned);
  EXPECT_TRUE(store_.saved.back().Planned);
  ASSERT_TRUE(reg_->UpdatePlanned(key, R"({"a":1})"));
  EXPECT_EQ(reg_->Get(key)->PlanConfig, R"({"a":1})");
  EXPECT_FALSE(reg_->Get(key)->Reachable());

  // The calls run in order while the table is being built, so every result is fixed before the
  // loop looks at it.
  struct Case {
    Result<> got;
    std::string want;
  } cases[] = {
      {reg_->AddKnown(Device{}), "a device needs a MAC"},
      {reg_->AddKnown(Device{.MAC = "M1"}), "a device already exists under M1"},
      {reg_->AddPlanned(Device{.MAC = key}), "a device already exists under " + key},
      {reg_->UpdatePlanned("nope", "{}"), "no such device: nope"},
      {reg_->UpdatePlanned("M1", "{}"), "SXK06 is a real device, not a placeholder"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // Index 3 is the "nope" row; keep it in step when adding cases. Callers can test for the error's
  // kind as well as its text.
  EXPECT_TRUE(is(cases[3].got.error(), ErrNoSuchDevice));
}

TEST(PlannedKey, IsFreshEightHexDigits) {
  const std::regex shape("PLAN-[0-9a-f]{8}");
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    auto k = PlannedKey();
    EXPECT_TRUE(std::regex_match(k, shape)) << k;
    keys.insert(k);
  }
  // Eight hex digits allow about four billion keys, so repeats among 50 are very unlikely; the
  // bound still tolerates four.
  EXPECT_GT(keys.size(), 45u);
}

}  // namespace
}  // namespace corvane::device
