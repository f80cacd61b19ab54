// Fleet records on a real file: devices, events, telemetry, forgetting, stored
// configurations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/json.hpp"
#include "store/db.hpp"
#include "store/impl.hpp"
#include "temp_dir.hpp"

namespace corvane::device {
// Readable failures: the JSON form plus the fields JSON leaves out.
void PrintTo(const Device& d, std::ostream* os) {
  *os << nlohmann::json(d).dump() << " plan_config=" << d.PlanConfig
      << " plan_personalities=" << d.PlanPersonalities;
}
}  // namespace corvane::device

namespace corvane::store {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::Event;
using device::Sample;
using device::State;
using ::testing::ElementsAre;

// A fixed whole second, so stored values can be compared exactly and offsets below a second can be
// tested on purpose.
const Time kT0 = fromUnix(1'800'000'000);

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and an empty, fully migrated file. Tests act through db_ and check through query,
// which keeps a mistake in the read methods from hiding one in the writes.
class RecordsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use db_ without
  // checking it.
  void SetUp() override {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Looks at the file through a second connection, as another process would.
  int64_t query(const std::string& sql) {
    // Opened anew on each call, so it sees only committed data. The SQL must yield a row, as
    // count(*) does even when nothing matches; with no row, reading the column throws.
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
  }
  void exec(const std::string& sql) {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    // Enforcement is off on a new connection unless asked for, so without this the raw inserts
    // could leave rows that point at nothing.
    raw.exec("PRAGMA foreign_keys = ON");
    raw.exec(sql);
  }
  Device load(const std::string& mac) {
    auto all = db_->LoadDevices();
    EXPECT_TRUE(all) << all.error().message();
    for (auto& d : *all) {
      if (d.MAC == mac) return d;
    }
    // A missing device fails the test without stopping it; the caller goes on with a default
    // Device.
    ADD_FAILURE() << "no device " << mac;
    return {};
  }
  void event(const std::string& mac, const std::string& kind, const std::string& msg = "",
             Time ts = kT0) {
    // The assertion is fatal only to this helper, so a failed append is reported while the test
    // itself continues.
    ASSERT_TRUE(
        db_->AppendEvent(Event{.TS = ts, .Level = "info", .MAC = mac, .Kind = kind, .Msg = msg}));
  }

  // The order of these members matters. path_ is built from dir_, so dir_ must come first, and
  // destruction runs in reverse, which closes the database before its directory goes.
  corvane::testing::TempDir dir_;
  std::string path_ = dir_.file("fleet.db");
  std::unique_ptr<DB> db_;
};

TEST_F(RecordsTest, DeviceRoundTripAndFirstSeenKeptFromTheFirstSave) {
  // Every field gets a value different from its default, so a column left out of the save or the
  // load shows up in the comparison. CfgRev and CfgHash lie above 2147483647, the largest signed
  // 32-bit value, and would come back changed if read as a plain int.
  Device d{.MAC = "AA:01",
           .ID = "SXK06",
           .Name = "Left",
           .Fixture = "Kardel",
           .Board = "B1",
           .FW = "2.24.1",
           .FWBase = "kardel",
           .LastIP = *parseIPv4("10.0.0.7"),
           .LastMode = "eth",
           .LastIface = "eth0",
           .MDNS = "k1",
           .Adopted = true,
           .Expected = true,
           .FirstSeen = kT0,
           .LastSeen = kT0 + 5s,
           .State = State::Online,
           .CfgRev = 4000000000u,
           .CfgHash = 0xFFFFFFFFu,
           .Notes = "rig",
           .Planned = true,
           .PlanConfig = R"({"a":1})",
           .PlanPersonalities = "[]"};
  ASSERT_TRUE(db_->SaveDevice(d));
  d.State = State::NeverSeen;  // the stored state is not read back
  EXPECT_EQ(load("AA:01"), d);
  // The state column is still written, even though loading ignores it.
  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE state = 'online'"), 1);

  Device later = d;
  // An hour later than the stored value. The second save updates the row but must keep the
  // original first_seen, while the other columns take their new values.
  later.FirstSeen = kT0 + 1h;
  later.Name = "Right";
  later.LastIP = IPv4();
  ASSERT_TRUE(db_->SaveDevice(later));
  auto got = load("AA:01");
  EXPECT_EQ(got.FirstSeen, kT0);
  EXPECT_EQ(got.Name, "Right");
  EXPECT_FALSE(got.LastIP.valid());
  // An unset address is written as empty text, not as NULL.
  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE last_ip = ''"), 1);
}

TEST_F(RecordsTest, NeverAndUnparsableValuesLoadAsUnset) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
  // A never-set time is written as the seconds from year 1 to 1970, as other builds do.
  EXPECT_EQ(query("SELECT first_seen FROM devices WHERE mac = 'AA:01'"), kZeroUnix);
  EXPECT_EQ(query("SELECT last_seen FROM devices WHERE mac = 'AA:01'"), kZeroUnix);
  // AA:02 has an octet above 255, the year-one number and a NULL; AA:03 has empty text and zeros.
  // With AA:01 from SaveDevice, these are the different ways a file can say that a value is unset.
  exec(
      "INSERT INTO devices (mac, last_ip, first_seen, last_seen) VALUES "
      "('AA:02', '10.0.0.300', -62135596800, NULL), ('AA:03', '', 0, 0)");
  for (const char* mac : {"AA:01", "AA:02", "AA:03"}) {
    auto d = load(mac);
    EXPECT_FALSE(d.LastIP.valid()) << mac;
    EXPECT_TRUE(isZero(d.FirstSeen)) << mac;
    EXPECT_TRUE(isZero(d.LastSeen)) << mac;
    // The raw inserts leave the id out, and it has to load as empty text.
    EXPECT_EQ(d.ID, "") << mac;
  }
}

TEST_F(RecordsTest, SaveStateWritesPresenceOnly) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01", .Name = "Left"}));
  ASSERT_TRUE(db_->SaveState("AA:01", State::Offline, kT0));
  // One row must meet all three conditions at once, so the count proves both that the presence was
  // written and that the name survived.
  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE state = 'offline' AND last_seen = 1800000000 "
                  "AND name = 'Left'"),
            1);
}

TEST_F(RecordsTest, EventsNewestFirstWithoutSnapshots) {
  // Odd numbers belong to AA:01 and even ones to no device, 75 of each. All share one timestamp,
  // so the order checked below can only come from the sequence number.
  for (int i = 0; i < 150; ++i) event(i % 2 ? "AA:01" : "", "device.online", std::to_string(i));
  // These are the newest rows in the log. If they counted towards the limit, the default 100 would
  // hold only 70 listed events.
  for (int i = 0; i < 30; ++i) event("AA:01", "config.snapshot", "{}");

  // Zero and negative counts both mean the default of 100, which here runs from message 149 down
  // to 50.
  for (int n : {0, -5}) {
    auto got = db_->Events(n);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 100u) << n;
    EXPECT_EQ(got->front().Msg, "149");
    EXPECT_EQ(got->back().Msg, "50");
  }
  auto five = db_->Events(5);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_GT((*five)[0].Seq, (*five)[1].Seq);
  EXPECT_EQ((*five)[0].MAC, "AA:01");
  EXPECT_EQ((*five)[1].MAC, "");  // stored as NULL
  EXPECT_EQ((*five)[0].TS, kT0);
  // The 75 even-numbered events have no device and are stored as NULL, yet load as an empty MAC.
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE mac IS NULL"), 75);
  auto all = db_->Events(1000);
  ASSERT_EQ(all->size(), 150u);
  for (const auto& e : *all) EXPECT_NE(e.Kind, "config.snapshot");
}

TEST_F(RecordsTest, LastConfigSnapshotIsTheNewestOfThatDevice) {
  // Having no snapshot at all is reported as ErrNoRows, not as an empty result.
  EXPECT_TRUE(is(db_->LastConfigSnapshot("AA:01").error(), ErrNoRows));
  event("AA:01", "config.snapshot", R"({"v":1})", kT0);
  event("AA:01", "config.snapshot", R"({"v":2})", kT0 + 1s);
  event("AA:02", "config.snapshot", R"({"v":3})", kT0 + 2s);
  event("AA:01", "device.online");
  // Two newer rows must be passed over: the snapshot of AA:02 and the online event of AA:01
  // itself.
  auto s = db_->LastConfigSnapshot("AA:01");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->JSON, R"({"v":2})");
  EXPECT_EQ(s->TS, kT0 + 1s);
}

TEST_F(RecordsTest, SamplesInOneSecondLeaveTheLater) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
  ASSERT_TRUE(db_->AppendSample(Sample{.MAC = "AA:01", .TS = kT0, .Temp = 40}));
  // Times are stored in whole seconds, so this sample falls on the same device and second as the
  // one before and replaces it.
  ASSERT_TRUE(db_->AppendSample(Sample{.MAC = "AA:01", .TS = kT0 + 300ms, .Temp = 41}));
  EXPECT_EQ(query("SELECT count(*) FROM telemetry"), 1);
  EXPECT_EQ(query("SELECT temp FROM telemetry"), 410);  // tenths of a degree
  // The row must exist first: the foreign key is enforced.
  EXPECT_FALSE(db_->AppendSample(Sample{.MAC = "AA:99", .TS = kT0}));
  // The failed statement is reused cleanly by the next sample.
  ASSERT_TRUE(db_->AppendSample(Sample{.MAC = "AA:01", .TS = kT0 + 1s, .Temp = 42}));
  // The rows are AA:01 at kT0 and at kT0 + 1s; the rejected sample of AA:99 left nothing.
  EXPECT_EQ(query("SELECT count(*) FROM telemetry"), 2);
}

class ForgetTest : public RecordsTest {
 protected:
  void SetUp() override {
    // Opens the database that the rest of this method writes to, so it has to come first.
    RecordsTest::SetUp();
    // Devices go in before their samples, because the foreign key rejects telemetry of an unknown
    // device.
    ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
    ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:02"}));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db_->AppendSample(Sample{.MAC = "AA:01", .TS = kT0 + std::chrono::minutes(i)}));
    }
    ASSERT_TRUE(db_->AppendSample(Sample{.MAC = "AA:02", .TS = kT0}));
    event("AA:01", "device.online");
    event("AA:01", "device.offline");
    // One ref is written in lower case on purpose, and the group 'g1' holds blocks of both
    // devices, so a removal that is too narrow or too wide changes the counts.
    exec(R"sql(
      INSERT INTO device_groups (id, name, created) VALUES ('g1', 'Truss', 1), ('g2', 'Apron', 1);
      INSERT INTO group_blocks (group_id, ref, position) VALUES
        ('g1', 'aa:01/kardel.strip', 0), ('g1', 'AA:02/kardel.strip', 1),
        ('g2', 'AA:01/kardel.aux', 0);
      INSERT INTO group_applied (group_id, ref, universe, channel, at) VALUES
        ('g1', 'aa:01/kardel.strip', 0, 1, 1), ('g1', 'AA:02/kardel.strip', 0, 100, 1),
        ('g2', 'AA:01/kardel.aux', 1, 1, 1);
    )sql");
  }
};

TEST_F(ForgetTest, RemovesTheDeviceEverywhereButTheLog) {
  auto r = db_->ForgetDevice("AA:01");
  ASSERT_TRUE(r) << r.error().message();
  // Sorted by name, not by id: 'Apron' is g2 and 'Truss' is g1. Truss is listed only if the
  // lower-case ref matched the upper-case MAC.
  EXPECT_THAT(r->Groups, ElementsAre("Apron", "Truss"));
  EXPECT_EQ(r->Telemetry, 3);
  // The events are counted for the report but stay in the log, as the query below confirms.
  EXPECT_EQ(r->Events, 2);

  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE mac = 'AA:01'"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM telemetry"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE mac = 'AA:01'"), 2);
  // Two of the three blocks belonged to AA:01. The groups themselves are not deleted for losing a
  // block.
  EXPECT_EQ(query("SELECT count(*) FROM group_blocks"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM group_applied"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM group_blocks WHERE ref = 'AA:02/kardel.strip'"), 1);
}

TEST_F(ForgetTest, AnUnknownDeviceChangesNothing) {
  // A block whose device has no row. A removal that deleted by MAC before finding out that the
  // device is unknown would take it away.
  exec("INSERT INTO group_blocks (group_id, ref) VALUES ('g2', 'AA:77/x')");
  auto r = db_->ForgetDevice("AA:77");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNoSuchDevice));
  EXPECT_EQ(query("SELECT count(*) FROM group_blocks WHERE ref = 'AA:77/x'"), 1);
}

// A MAC comes from the network: its LIKE wildcards must not reach other devices' rows.
TEST_F(ForgetTest, WildcardsInAMACMatchOnlyThemselves) {
  // In LIKE an underscore stands for any one character, so used as a pattern this MAC would match
  // the refs of both AA:01 and AA:02; the percent sign below would match every ref.
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:0_"}));
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "%"}));
  auto r = db_->ForgetDevice("AA:0_");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Groups.empty());
  ASSERT_TRUE(db_->ForgetDevice("%"));
  // All three blocks from the setup are still there after both removals.
  EXPECT_EQ(query("SELECT count(*) FROM group_blocks"), 3);
  EXPECT_EQ(query("SELECT count(*) FROM group_applied"), 3);
}

TEST_F(RecordsTest, StoredConfiguration) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01", .ID = "SXK06"}));
  // A device row alone is not enough; this fails until a document has been stored.
  EXPECT_FALSE(db_->LastConfig("AA:01"));

  // Personalities alone are not a configuration.
  ASSERT_TRUE(db_->SavePersonalities("AA:01", "[1]"));
  EXPECT_FALSE(db_->LastConfig("AA:01"));

  // Wanted before any read: the read time is the epoch, which is "never" here.
  ASSERT_TRUE(db_->SaveWantedConfig("AA:01", R"({"w":1})"));
  auto wanted = db_->LastConfig("AA:01");
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->JSON, R"({"w":1})");
  // Saving a wanted configuration leaves the personalities stored earlier in place.
  EXPECT_EQ(wanted->Personalities, "[1]");
  EXPECT_TRUE(isZero(wanted->ReadAt));
  // The other way to write an unset time, the year-one number, must load the same as zero does.
  exec("UPDATE devices SET config_read_at = -62135596800 WHERE mac = 'AA:01'");
  EXPECT_TRUE(isZero(db_->LastConfig("AA:01")->ReadAt));

  // The margin of a second is needed because the read time is stored in whole seconds and can fall
  // slightly before the current moment.
  const auto before = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(db_->SaveLastConfig("AA:01", R"({"r":1})", "[2]"));
  auto read = db_->LastConfig("AA:01");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Personalities, "[2]");
  EXPECT_GE(read->ReadAt, before);

  ASSERT_TRUE(db_->SaveWantedConfig("AA:01", R"({"w":2})"));
  // Saving a wanted document replaces the JSON but not the time of the last real read.
  EXPECT_EQ(db_->LastConfig("AA:01")->ReadAt, read->ReadAt);

  // SaveDevice never touches the stored document.
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01", .ID = "SXK07"}));
  EXPECT_EQ(db_->LastConfig("AA:01")->JSON, R"({"w":2})");

  // Unknown devices: nothing changes, nothing fails.
  EXPECT_TRUE(db_->SaveLastConfig("AA:99", "{}", "[]"));
  EXPECT_TRUE(db_->SaveWantedConfig("AA:99", "{}"));
  // The two saves above succeeded without creating a row, so there is still nothing to load.
  EXPECT_FALSE(db_->LastConfig("AA:99"));
}

TEST_F(RecordsTest, DeviceLabel) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "A", .ID = "SXK06", .Name = "Left"}));
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "B", .ID = "SXK07"}));
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "C"}));
  SQLite::Database raw(path_, SQLite::OPEN_READONLY);
  // The label is the name if there is one, otherwise the id. A device with neither and a MAC with
  // no row both give nullopt, so callers cannot tell those two apart.
  EXPECT_EQ(deviceLabel(raw, "A"), "Left");
  EXPECT_EQ(deviceLabel(raw, "B"), "SXK07");
  EXPECT_EQ(deviceLabel(raw, "C"), std::nullopt);
  EXPECT_EQ(deviceLabel(raw, "D"), std::nullopt);
}

TEST_F(RecordsTest, MetaAndClose) {
  EXPECT_EQ(db_->Meta("project.name"), "");
  ASSERT_TRUE(db_->SetMeta("project.name", "Friday"));
  // A second write to the same key replaces the value.
  ASSERT_TRUE(db_->SetMeta("project.name", "Saturday"));
  EXPECT_EQ(db_->Meta("project.name"), "Saturday");

  ASSERT_TRUE(db_->Close());
  // Closing twice is allowed, and the second call succeeds too.
  ASSERT_TRUE(db_->Close());
  auto after = db_->SaveDevice(Device{.MAC = "A"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "database is closed");
  // Reading a key on a closed database gives empty text, the same answer as for a key that was not
  // set, whereas a save reports an error.
  EXPECT_EQ(db_->Meta("project.name"), "");
}

}  // namespace
}  // namespace corvane::store
