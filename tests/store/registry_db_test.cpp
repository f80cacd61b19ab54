// The registry writing through the real database, and what a restart reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"
#include "store/impl.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace {

using namespace std::chrono_literals;
using device::State;
using ::testing::ElementsAre;

const Time kT0 = fromUnix(1'800'000'000);

// Kinds come newest first, the order Events returns, and cover at most the latest 100 events.
std::vector<std::string> kinds(DB& db) {
  std::vector<std::string> out;
  auto events = db.Events(100);
  for (const auto& e : *events) out.push_back(e.Kind);
  return out;
}

TEST(RegistryOverDB, ObservationsSurviveARestart) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  // The clock outlives both registries, so the second one starts at kT0 + 61s and not back at kT0.
  ManualClock clock(kT0);
  discovery::Reply r;
  r.MAC = "AA:BB:CC:00:00:01";
  r.ID = "SXK06";
  r.Fixture = "Kardel";
  r.IP = "10.0.0.7";
  r.From = *parseIPv4("10.0.0.7");
  r.Temp = 40;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // Declared after db, so it is destroyed first, while the database it writes to still exists.
    auto reg = device::NewRegistry(**db, clock);
    ASSERT_TRUE(reg);
    (*reg)->Observe(r);
    // Moves the second reply to a later second, which gives it a telemetry row of its own and puts
    // LastSeen at kT0 + 61s.
    clock.advance(61s);
    (*reg)->Observe(r);
    ASSERT_TRUE((*reg)->SetAdopted("AA:BB:CC:00:00:01", true));
    // Newest first, so the discovery was logged before the device went online. The second reply
    // and the adoption add no events.
    EXPECT_THAT(kinds(**db), ElementsAre("device.online", "device.discovered"));
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM telemetry").getInt(), 2);
  }

  // Restarted long after: the record starts over, and the first sweep takes it offline.
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  auto reg = device::NewRegistry(**db, clock);
  ASSERT_TRUE(reg);
  auto d = (*reg)->Get("AA:BB:CC:00:00:01");
  ASSERT_TRUE(d);
  // The device was online when the first registry went away, but the state is not restored: it has
  // to be seen again.
  EXPECT_EQ(d->State, State::NeverSeen);
  EXPECT_TRUE(d->Adopted);
  EXPECT_EQ(d->FirstSeen, kT0);
  EXPECT_EQ(d->LastSeen, kT0 + 61s);
  EXPECT_EQ((*reg)->KnownAddrs(), std::vector<IPv4>{*parseIPv4("10.0.0.7")});

  (*reg)->Sweep(kT0 + 1h);
  auto events = (*db)->Events(1);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Kind, "device.offline");
  // The gap runs from the last reply, not from the restart: 3600 s less 61 s is 3539 s, or 58m59s.
  EXPECT_EQ((*events)[0].Msg, "no reply for 58m59s");

  auto removed = (*reg)->Forget("AA:BB:CC:00:00:01");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Telemetry, 2);
  // The events are discovered, online and the offline one from the sweep.
  EXPECT_EQ(removed->Events, 3);
  EXPECT_TRUE((*db)->LoadDevices()->empty());
}

TEST(RegistryOverDB, NeverSetTimesAreTheYearOneSecondsOnDisk) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  ManualClock clock(kT0);
  // Opens a new connection for each call, so it can be used both while a registry is running and
  // after it is gone.
  auto column = [&](const std::string& sql) {
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
  };
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    auto reg = device::NewRegistry(**db, clock);
    ASSERT_TRUE(reg);
    // Adding a device by hand sets its first-seen time from the clock, but it has not replied yet,
    // so last_seen stays never.
    ASSERT_TRUE((*reg)->AddKnown(device::Device{.MAC = "AA:01", .ID = "SXK06"}));
  }
  EXPECT_EQ(column("SELECT last_seen FROM devices WHERE mac = 'AA:01'"), kZeroUnix);
  EXPECT_EQ(column("SELECT first_seen FROM devices WHERE mac = 'AA:01'"), 1'800'000'000);

  // Files of other builds hold the same number, older rows of this one 0: both are never.
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec(
        "INSERT INTO devices (mac, device_id, first_seen, last_seen) VALUES ('AA:02', 'SXK07', 0, "
        "0)");
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  auto reg = device::NewRegistry(**db, clock);
  ASSERT_TRUE(reg);
  for (const char* mac : {"AA:01", "AA:02"}) {
    auto d = (*reg)->Get(mac);
    ASSERT_TRUE(d) << mac;
    EXPECT_EQ(nlohmann::json(*d)["last_seen"], "0001-01-01T00:00:00Z") << mac;
    EXPECT_EQ(d->State, State::NeverSeen) << mac;
  }
  // A never-seen device is not aged by the sweep, and its save keeps the number.
  (*reg)->Sweep(kT0 + 1h);
  EXPECT_EQ((*reg)->Get("AA:01")->State, State::NeverSeen);
  ASSERT_TRUE((*reg)->SetName("AA:02", "Left"));
  // The row was inserted with 0, so saving the new name has also rewritten never in its year-one
  // form.
  EXPECT_EQ(column("SELECT last_seen FROM devices WHERE mac = 'AA:02'"), kZeroUnix);
}

}  // namespace
}  // namespace corvane::store
