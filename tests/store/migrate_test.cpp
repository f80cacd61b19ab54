// Opening and migrating the fleet file: new files, old files, newer files, and a migration
// that fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/db.hpp"
#include "store/impl.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace {

using corvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the version through a connection of its own, so the answer comes from the file and not
// from an open DB object. The file must already exist: without the create flag SQLite refuses a
// missing path and the constructor throws.
int userVersion(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA user_version").getInt();
}

// The name filter drops SQLite's internal tables, and the sort gives a fixed order, so a caller
// can compare the whole list with ElementsAre and catch a leftover table as well as a missing one.
std::vector<std::string> tables(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement q(db,
                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (q.executeStep()) out.push_back(q.getColumn(0).getText());
  return out;
}

// Binary mode keeps the bytes exactly as stored on every platform. A path that cannot be opened
// gives an empty string rather than an error.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file as an earlier build left it: the first `version` migrations, then setup.
void makeOldFile(const std::string& path, size_t version, const std::string& setup = "") {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA foreign_keys = ON");
  // A version of 4 runs migrations 1 to 4 and leaves user_version at 4. The count must not exceed
  // the number of migrations.
  auto r = migrate(db, migrations().first(version));
  // A fatal assertion returns from this helper only; the calling test carries on and fails at its
  // own later checks.
  ASSERT_TRUE(r) << r.error().message();
  // Runs last, so it can fill the tables of that version or overwrite the version number itself.
  // The connection closes on return, before the test opens the same path.
  if (!setup.empty()) db.exec(setup);
}

TEST(Open, NewFileEndsAtTheLatestVersionWithTheFinalTables) {
  TempDir dir;
  const auto path = dir.file("new.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  // Closed before the raw connection looks, so the checks see only what was left on disk.
  ASSERT_TRUE((*db)->Close());

  EXPECT_EQ(userVersion(path), kSchemaVersion);
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  // The exact list also proves that tables from intermediate versions, such as zones and
  // group_members, are gone by the end.
  EXPECT_THAT(tables(raw), ElementsAre("device_groups", "devices", "events", "group_applied",
                                       "group_blocks", "meta", "ota_jobs", "telemetry",
                                       "telemetry_day", "telemetry_devices", "telemetry_hour"));
  // WAL mode is recorded in the file itself, so a fresh connection that never set it still reports
  // it.
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(Open, ReopeningChangesNothing) {
  TempDir dir;
  const auto path = dir.file("fleet.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->SetMeta("project.name", "Friday"));
  }
  // Two rounds, because the first reopening could itself leave something behind that only the next
  // one trips over.
  for (int i = 0; i < 2; ++i) {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ((*db)->Meta("project.name"), "Friday");
  }
  EXPECT_EQ(userVersion(path), kSchemaVersion);
}

TEST(Open, FileFromANewerBuildIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const auto path = dir.file("newer.db");
  // Only the number is ahead; the tables are those of the current schema. The refusal therefore
  // has to come from the version check and not from a statement that fails.
  const int newer = kSchemaVersion + 1;
  makeOldFile(path, kSchemaVersion, fmt::format("PRAGMA user_version = {}", newer));
  // Taken after makeOldFile has closed its connection, so the baseline holds everything written
  // during setup.
  const auto before = fileBytes(path);

  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            fmt::format("database schema is version {} but this build only knows {} — it was "
                        "written by a newer Corvane",
                        newer, kSchemaVersion));
  // Callers can recognise this case by the error's identity, without matching the text.
  EXPECT_TRUE(is(db.error(), ErrNewerSchema));
  EXPECT_EQ(userVersion(path), newer);
  // Stricter than the version check above: switching the journal mode to WAL, for example, would
  // change header bytes while user_version stayed the same.
  EXPECT_EQ(fileBytes(path), before);
}

TEST(Open, SomethingElseIsNotOpened) {
  TempDir dir;
  const auto path = dir.file("notes.txt");
  // The content must not be empty, since SQLite takes a zero-length file for a new database. The
  // temporary stream is flushed and closed at the end of this statement.
  std::ofstream(path) << std::string(4096, 'x');
  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), HasSubstr("open " + path + ": "));
  EXPECT_THAT(db.error().message(), HasSubstr("not a database"));
}

TEST(Open, ZonesBecomeGroups) {
  TempDir dir;
  const auto path = dir.file("v4.db");
  // One group with an old-style member, and zone 7 with a free member, a pinned member and one
  // applied address. Together they cover both the rows that are carried over and those that are
  // dropped.
  makeOldFile(path, 4, R"sql(
    INSERT INTO device_groups (id, name, created) VALUES ('g1', 'Old devices', 100);
    INSERT INTO group_members (group_id, mac) VALUES ('g1', 'AA:01');
    INSERT INTO zones (id, name, start_universe, start_channel, first_universe, last_universe,
                       boundary, align, budget, reserved, created)
      VALUES (7, 'Truss', 1, 10, 1, 2, 'universe', 4, 480, '[{"u":1}]', 1700000000);
    INSERT INTO zone_members (zone_id, ref, position, pin_universe, pin_channel)
      VALUES (7, 'AA:01/kardel.strip', 0, NULL, NULL), (7, 'AA:02/kardel.strip', 1, 2, 5);
    INSERT INTO zone_applied (zone_id, ref, universe, channel, at)
      VALUES (7, 'AA:01/kardel.strip', 1, 10, 1700000100);
  )sql");

  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(userVersion(path), kSchemaVersion);

  // Opened for writing because the last check inserts a group.
  SQLite::Database raw(path, SQLite::OPEN_READWRITE);
  SQLite::Statement g(raw,
                      "SELECT name, notes IS NULL, created, start_universe, start_channel, "
                      "first_universe, last_universe, boundary, align, budget, reserved "
                      "FROM device_groups WHERE id = 'z7'");
  // Zone 7 becomes group 'z7': the letter keeps converted ids apart from group ids such as 'g1'.
  ASSERT_TRUE(g.executeStep());
  EXPECT_EQ(g.getColumn(0).getString(), "Truss");
  EXPECT_EQ(g.getColumn(1).getInt(), 1);
  EXPECT_EQ(g.getColumn(2).getInt64(), 1700000000);
  EXPECT_EQ(g.getColumn(3).getInt(), 1);
  EXPECT_EQ(g.getColumn(4).getInt(), 10);
  EXPECT_EQ(g.getColumn(5).getInt(), 1);
  EXPECT_EQ(g.getColumn(6).getInt(), 2);  // the zone's own range, not the new default
  EXPECT_EQ(g.getColumn(7).getString(), "universe");
  EXPECT_EQ(g.getColumn(8).getInt(), 4);
  EXPECT_EQ(g.getColumn(9).getInt(), 480);
  EXPECT_EQ(g.getColumn(10).getString(), R"([{"u":1}])");

  SQLite::Statement b(raw,
                      "SELECT ref, position, pin_universe, pin_channel, delivery "
                      "FROM group_blocks WHERE group_id = 'z7' ORDER BY position");
  std::vector<std::string> blocks;
  while (b.executeStep()) {
    blocks.push_back(fmt::format("{} {} {} {} {}", b.getColumn(0).getString(),
                                 b.getColumn(1).getInt(), b.getColumn(2).getString(),
                                 b.getColumn(3).getString(), b.getColumn(4).getString()));
  }
  // A NULL pin reads as empty text, which leaves three spaces between the position and the
  // delivery in the first entry. The old rows had no delivery; 'shared' is what they get.
  EXPECT_THAT(blocks,
              ElementsAre("AA:01/kardel.strip 0   shared", "AA:02/kardel.strip 1 2 5 shared"));

  SQLite::Statement a(raw, "SELECT group_id, ref, universe, channel, at FROM group_applied");
  ASSERT_TRUE(a.executeStep());
  EXPECT_EQ(
      fmt::format("{} {} {} {} {}", a.getColumn(0).getString(), a.getColumn(1).getString(),
                  a.getColumn(2).getInt(), a.getColumn(3).getInt(), a.getColumn(4).getInt64()),
      "z7 AA:01/kardel.strip 1 10 1700000100");
  EXPECT_FALSE(a.executeStep());

  // The group of device members keeps its name and loses its members.
  EXPECT_EQ(raw.execAndGet("SELECT name FROM device_groups WHERE id = 'g1'").getString(),
            "Old devices");
  // The old member 'AA:01' names a whole device, while blocks refer to refs such as
  // 'AA:01/kardel.strip', so it is not turned into a block.
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM group_blocks WHERE group_id = 'g1'").getInt(), 0);
  EXPECT_THAT(tables(raw), ElementsAre("device_groups", "devices", "events", "group_applied",
                                       "group_blocks", "meta", "ota_jobs", "telemetry",
                                       "telemetry_day", "telemetry_devices", "telemetry_hour"));

  // A group made afterwards without a range gets the new default.
  raw.exec("INSERT INTO device_groups (id, name, created) VALUES ('g2', 'New', 1)");
  EXPECT_EQ(raw.execAndGet("SELECT last_universe FROM device_groups WHERE id = 'g2'").getInt(), 3);
}

TEST(Open, FailedMigrationLeavesThePreviousWholeVersion) {
  TempDir dir;
  const auto path = dir.file("v4.db");
  // A group already holding the id zone 7 would get: migration 5 fails on its copy step,
  // after its ALTERs and CREATEs have run.
  makeOldFile(path, 4, R"sql(
    INSERT INTO device_groups (id, name, created) VALUES ('z7', 'Clash', 1);
    INSERT INTO zones (id, name, created) VALUES (7, 'Truss', 1);
  )sql");

  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), HasSubstr("migration 5: UNIQUE constraint failed"));
  // Migrations 1 to 4 were complete before this open, so the file stays usable at version 4.
  EXPECT_EQ(userVersion(path), 4);
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  EXPECT_TRUE(raw.tableExists("zones"));
  EXPECT_FALSE(raw.tableExists("group_blocks"));
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pragma_table_info('device_groups')").getInt(), 4);
}

TEST(Migrate, StatementsBeforeTheFailingOneAreRolledBack) {
  TempDir dir;
  const auto path = dir.file("x.db");
  std::vector<std::string_view> list(migrations().begin(), migrations().begin() + 2);
  // The first statement succeeds and the second names a missing table, so 'half' can only be
  // absent afterwards if the whole entry was undone.
  list.push_back("CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);");
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);

  auto r = migrate(db, list);
  ASSERT_FALSE(r);
  // Migrations are numbered from 1 in messages: the entry at index 2 is migration 3.
  EXPECT_EQ(r.error().message(), "migration 3: no such table: nowhere");
  // Each migration stands by itself: the two that succeeded keep their tables and their version
  // number, and only the third is undone.
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2);
  EXPECT_FALSE(db.tableExists("half"));
  EXPECT_TRUE(db.tableExists("group_members"));
}

}  // namespace
}  // namespace corvane::store
