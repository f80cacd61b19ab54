// The registry writing through the real database, and what a restart reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The clock in these tests starts here and moves only when a test advances it, so expected times
// can be worked out exactly.
const Time kT0 = fromUnix(1'800'000'000);

// Newest first, as Events returns them, and limited to the latest hundred.
std::vector<std::string> kinds(DB& db) {
  std::vector<std::string> out;
  auto events = db.Events(100);
  for (const auto& e : *events) out.push_back(e.Kind);
  return out;
}

TEST(RegistryOverDB, ObservationsSurviveARestart) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  ManualClock clock(kT0);
  discovery::Reply r;
  r.MAC = "AA:BB:CC:00:00:01";
  r.ID = "SXK06";
  r.Fixture = "Kardel";
  r.IP = "10.0.0.7";
  r.From = *parseIPv4("10.0.0.7");
  r.Temp = 40;
  {
    // The scope ends the first run. The registry works on the database it was given, so it is
    // declared after it and destroyed before it.
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    auto reg = device::NewRegistry(**db, clock);
    ASSERT_TRUE(reg);
    (*reg)->Observe(r);
    // The second reply comes 61 seconds later and adds the second telemetry row; it also moves the
    // last-seen time that the restart must read back.
    clock.advance(61s);
    (*reg)->Observe(r);
    ASSERT_TRUE((*reg)->SetAdopted("AA:BB:CC:00:00:01", true));
    EXPECT_THAT(kinds(**db), ElementsAre("device.online", "device.discovered"));
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    // Counted through another connection while the database is still open, so the rows are already
    // committed and do not depend on a clean shutdown.
    EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM telemetry").getInt(), 2);
  }

  // Restarted long after: the record starts over, and the first sweep takes it offline.
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  auto reg = device::NewRegistry(**db, clock);
  ASSERT_TRUE(reg);
  auto d = (*reg)->Get("AA:BB:CC:00:00:01");
  ASSERT_TRUE(d);
  // The device was online when the first run ended, but the state is not restored: it has to
  // answer again.
  EXPECT_EQ(d->State, State::NeverSeen);
  EXPECT_TRUE(d->Adopted);
  EXPECT_EQ(d->FirstSeen, kT0);
  EXPECT_EQ(d->LastSeen, kT0 + 61s);
  // The address comes back from the file, so the device is known by address before it replies.
  EXPECT_EQ((*reg)->KnownAddrs(), std::vector<IPv4>{*parseIPv4("10.0.0.7")});

  (*reg)->Sweep(kT0 + 1h);
  auto events = (*db)->Events(1);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Kind, "device.offline");
  // The last reply was at kT0 + 61s and the sweep is at kT0 + 3600s: 3539 seconds, or 58 minutes
  // and 59 seconds.
  EXPECT_EQ((*events)[0].Msg, "no reply for 58m59s");

  auto removed = (*reg)->Forget("AA:BB:CC:00:00:01");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Telemetry, 2);
  // Discovered, online and offline. Setting the adopted flag added no event.
  EXPECT_EQ(removed->Events, 3);
  EXPECT_TRUE((*db)->LoadDevices()->empty());
}

// Strangers' one-off replies at the fleet's ceiling: a new fixture is still taken, and
// nothing of them reaches the file, so a restart loads none of them and takes none of them
// offline; the devices that answered twice are there and go offline as they should.
TEST(RegistryOverDB, OneOffRepliesLeaveNothingForARestart) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  ManualClock clock(kT0);
  auto reply = [](std::string mac, int n) {
    discovery::Reply r;
    r.MAC = std::move(mac);
    r.ID = "SXK06";
    r.Fixture = "Kardel";
    r.From = IPv4::fromOctets(10, 2, n / 256, n % 256);
    return r;
  };
  const auto first = reply("E8:31:CD:00:00:01", 1), late = reply("E8:31:CD:00:00:02", 2);
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // Low enough that ten strangers overrun it. The first fixture answers twice before they
    // arrive, which is what earns it a place in the file.
    auto reg = device::NewRegistry(**db, clock, Logger(LogLevel::Error), {.maxDevices = 4});
    ASSERT_TRUE(reg);
    (*reg)->Observe(first);
    (*reg)->Observe(first);
    for (int i = 0; i < 10; ++i)
      (*reg)->Observe(reply(fmt::format("06:00:00:00:00:{:02X}", i), 100 + i));
    // Eleven devices have replied by now, but the list stays at the ceiling.
    EXPECT_EQ((*reg)->List().size(), 4u);
    (*reg)->Observe(late);
    ASSERT_TRUE((*reg)->Get(late.MAC)) << "a new fixture is taken at the ceiling";
    // Moves time on so that the late fixture answers a second time, which gets it stored as well.
    clock.advance(15s);
    (*reg)->Observe(late);
    (*reg)->Sweep(kT0 + 5min);
    std::vector<std::string> stored;
    const auto rows = (*db)->LoadDevices().value();
    for (const auto& d : rows) stored.push_back(d.MAC);
    // The order in which rows load is not under test, so it is fixed here.
    std::sort(stored.begin(), stored.end());
    EXPECT_THAT(stored, ElementsAre(first.MAC, late.MAC));
  }

  clock.advance(1h);
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  auto reg = device::NewRegistry(**db, clock, Logger(LogLevel::Error));
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->List().size(), 2u);
  // Counted before the sweep, so the two new events can only be the offline events of the two
  // stored devices.
  const size_t before = (*db)->Events(1000)->size();
  (*reg)->Sweep(clock.now());
  auto events = (*db)->Events(1000).value();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[0].Kind, "device.offline");
  EXPECT_EQ(events[1].Kind, "device.offline");
  // Checks the log too: the strangers have no device rows and must not have left events either.
  for (const auto& e : events) EXPECT_FALSE(e.MAC.starts_with("06:")) << e.Kind << " " << e.MAC;
}

TEST(RegistryOverDB, NeverSetTimesAreTheYearOneSecondsOnDisk) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  ManualClock clock(kT0);
  // Opens a separate connection on each call, so it reads the stored number directly, without the
  // conversion that loading a device applies.
  auto column = [&](const std::string& sql) {
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
  };
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    auto reg = device::NewRegistry(**db, clock);
    ASSERT_TRUE(reg);
    // Added by hand and without a reply, so it has a first-seen time from the clock but no
    // last-seen time.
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
  // AA:01 holds the year-one number and AA:02 holds zero; after loading, both must look the same.
  for (const char* mac : {"AA:01", "AA:02"}) {
    auto d = (*reg)->Get(mac);
    ASSERT_TRUE(d) << mac;
    EXPECT_EQ(nlohmann::json(*d)["last_seen"], "0001-01-01T00:00:00Z") << mac;
    EXPECT_EQ(d->State, State::NeverSeen) << mac;
  }
  // A never-seen device is not aged by the sweep, and its save keeps the number.
  (*reg)->Sweep(kT0 + 1h);
  EXPECT_EQ((*reg)->Get("AA:01")->State, State::NeverSeen);
  // Renaming saves the whole record. AA:02 was inserted with 0 in last_seen, so this save is what
  // turns it into the year-one number checked next.
  ASSERT_TRUE((*reg)->SetName("AA:02", "Left"));
  EXPECT_EQ(column("SELECT last_seen FROM devices WHERE mac = 'AA:02'"), kZeroUnix);
}

}  // namespace
}  // namespace corvane::store
