// The schema's history. Append-only: a file from any earlier build is brought forward by
// running exactly the migrations it lacks, so a released entry is never edited.
#include <array>

#include "store/impl.hpp"

namespace corvane::store {

namespace {

// Holds the database schema as an ordered list of SQL scripts and applies those a database still
// lacks. The position in the list is the version: the script at index i takes a database from
// version i to i + 1, and SQLite's user_version records how far it has come. migrations() hands
// out the built-in list, and migrate() works on whatever list it is given, one transaction per
// script. Later scripts build on tables and columns made by earlier ones, so they work only in
// this order.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE devices (
  mac        TEXT PRIMARY KEY,
  device_id  TEXT,
  name       TEXT,
  fixture    TEXT,
  board      TEXT,
  fw         TEXT,
  fw_base    TEXT,
  last_ip    TEXT,
  last_mode  TEXT,
  last_iface TEXT,
  adopted    INTEGER NOT NULL DEFAULT 0,
  expected   INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER,
  last_seen  INTEGER,
  state      TEXT NOT NULL DEFAULT 'never_seen',
  notes      TEXT
);
CREATE INDEX devices_state ON devices(state);
CREATE TABLE telemetry (
  mac        TEXT NOT NULL REFERENCES devices(mac) ON DELETE CASCADE,
  ts         INTEGER NOT NULL,
  temp       REAL,
  rssi       INTEGER,
  fps        INTEGER,
  uptime_sec INTEGER,
  PRIMARY KEY (mac, ts)
);
CREATE TABLE events (
  seq  INTEGER PRIMARY KEY AUTOINCREMENT,
  ts   INTEGER NOT NULL,
  level TEXT NOT NULL,
  mac  TEXT,
  kind TEXT NOT NULL,
  msg  TEXT
);
CREATE INDEX events_ts ON events(ts);
CREATE INDEX events_mac ON events(mac);
)sql";

// group_members lists devices by mac without a reference to devices, so a row may name a mac that
// has no device row. The fifth script drops this table, while device_groups lives on and gains
// columns there.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE device_groups (
  id      TEXT PRIMARY KEY,
  name    TEXT NOT NULL,
  notes   TEXT,
  created INTEGER NOT NULL
);
CREATE TABLE group_members (
  group_id TEXT NOT NULL REFERENCES device_groups(id) ON DELETE CASCADE,
  mac      TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, mac)
);
CREATE INDEX group_members_mac ON group_members(mac);
)sql";

// These tables last only until the fifth script copies their rows into device_groups and
// group_blocks and drops them. The numeric zone id 7 becomes the text id 'z7' there.
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE zones (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name           TEXT NOT NULL,
  start_universe INTEGER NOT NULL DEFAULT 0,
  start_channel  INTEGER NOT NULL DEFAULT 1,
  first_universe INTEGER NOT NULL DEFAULT 0,
  last_universe  INTEGER NOT NULL DEFAULT 0,
  boundary       TEXT NOT NULL DEFAULT 'block',
  align          INTEGER NOT NULL DEFAULT 0,
  budget         INTEGER NOT NULL DEFAULT 512,
  reserved       TEXT NOT NULL DEFAULT '[]',
  created        INTEGER NOT NULL
);
CREATE TABLE zone_members (
  zone_id      INTEGER NOT NULL REFERENCES zones(id) ON DELETE CASCADE,
  ref          TEXT NOT NULL,
  position     INTEGER NOT NULL DEFAULT 0,
  pin_universe INTEGER,
  pin_channel  INTEGER,
  PRIMARY KEY (zone_id, ref)
);
CREATE INDEX zone_members_ref ON zone_members(ref);
)sql";

// SQLite accepts a NOT NULL column in ALTER TABLE only with a default that is not null. Devices
// already stored therefore read 0 in both new columns. zone_applied is later copied into
// group_applied and dropped by the fifth script.
constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE devices ADD COLUMN cfg_rev INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN cfg_hash INTEGER NOT NULL DEFAULT 0;
CREATE TABLE zone_applied (
  zone_id  INTEGER NOT NULL REFERENCES zones(id) ON DELETE CASCADE,
  ref      TEXT NOT NULL,
  universe INTEGER NOT NULL,
  channel  INTEGER NOT NULL,
  at       INTEGER NOT NULL,
  PRIMARY KEY (zone_id, ref)
);
)sql";

// Zones become groups under prefixed ids ("z7"): renumbering could collide with an
// existing group and merge two unrelated things. Device-level membership ends here; which
// blocks a device has can only be learned by reading the device.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE device_groups ADD COLUMN start_universe INTEGER NOT NULL DEFAULT 0;
ALTER TABLE device_groups ADD COLUMN start_channel INTEGER NOT NULL DEFAULT 1;
ALTER TABLE device_groups ADD COLUMN first_universe INTEGER NOT NULL DEFAULT 0;
ALTER TABLE device_groups ADD COLUMN last_universe INTEGER NOT NULL DEFAULT 3;
ALTER TABLE device_groups ADD COLUMN boundary TEXT NOT NULL DEFAULT 'block';
ALTER TABLE device_groups ADD COLUMN align INTEGER NOT NULL DEFAULT 0;
ALTER TABLE device_groups ADD COLUMN budget INTEGER NOT NULL DEFAULT 512;
ALTER TABLE device_groups ADD COLUMN reserved TEXT NOT NULL DEFAULT '[]';
CREATE TABLE group_blocks (
  group_id     TEXT NOT NULL REFERENCES device_groups(id) ON DELETE CASCADE,
  ref          TEXT NOT NULL,
  position     INTEGER NOT NULL DEFAULT 0,
  pin_universe INTEGER,
  pin_channel  INTEGER,
  PRIMARY KEY (group_id, ref)
);
CREATE INDEX group_blocks_ref ON group_blocks(ref);
CREATE TABLE group_applied (
  group_id TEXT NOT NULL REFERENCES device_groups(id) ON DELETE CASCADE,
  ref      TEXT NOT NULL,
  universe INTEGER NOT NULL,
  channel  INTEGER NOT NULL,
  at       INTEGER NOT NULL,
  PRIMARY KEY (group_id, ref)
);
INSERT INTO device_groups (id, name, notes, created, start_universe, start_channel,
                           first_universe, last_universe, boundary, align, budget, reserved)
  SELECT 'z' || id, name, NULL, created, start_universe, start_channel,
         first_universe, last_universe, boundary, align, budget, reserved
  FROM zones;
INSERT INTO group_blocks (group_id, ref, position, pin_universe, pin_channel)
  SELECT 'z' || zone_id, ref, position, pin_universe, pin_channel FROM zone_members;
INSERT INTO group_applied (group_id, ref, universe, channel, at)
  SELECT 'z' || zone_id, ref, universe, channel, at FROM zone_applied;
DROP TABLE zone_applied;
DROP TABLE zone_members;
DROP TABLE zones;
DROP TABLE group_members;
)sql";

// Block rows already stored, including those the fifth script copied from zone_members, read
// 'shared' once this has run.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE group_blocks ADD COLUMN delivery TEXT NOT NULL DEFAULT 'shared';
)sql";

// Groups made before this script take an ip_step of 1, as does an insert that names no step.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE device_groups ADD COLUMN ip_base TEXT NOT NULL DEFAULT '';
ALTER TABLE device_groups ADD COLUMN ip_step INTEGER NOT NULL DEFAULT 1;
ALTER TABLE device_groups ADD COLUMN id_pattern TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE device_groups ADD COLUMN ip_gateway TEXT NOT NULL DEFAULT '';
)sql";

// Devices already in the table get planned = 0, so this script by itself marks none of them as
// planned.
constexpr std::string_view kMigration9 = R"sql(
ALTER TABLE devices ADD COLUMN planned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN plan_config TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN plan_personalities TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration10 = R"sql(
ALTER TABLE devices ADD COLUMN mdns TEXT NOT NULL DEFAULT '';
)sql";

// config_read_at is 0 for a device stored before this script, until something writes another
// value.
constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE devices ADD COLUMN config_json TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN config_pers_json TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN config_read_at INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration12 = R"sql(
ALTER TABLE device_groups ADD COLUMN ip_subnet TEXT NOT NULL DEFAULT '';
)sql";

// The primary key allows one row per key, so a writer that changes a value has to update or
// replace the row; a second plain insert fails.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Firmware rollouts: each job's view as it last changed, so a restart can report it.
constexpr std::string_view kMigration14 = R"sql(
CREATE TABLE ota_jobs (
  id      TEXT PRIMARY KEY,
  started INTEGER NOT NULL,
  view    TEXT NOT NULL
);
)sql";

// Who caused an event through the API ("local", "operator from <address>", "token <name>").
constexpr std::string_view kMigration15 = R"sql(
ALTER TABLE events ADD COLUMN actor TEXT NOT NULL DEFAULT '';
)sql";

// Telemetry that fits on the disk: samples keyed by a small number per device instead of
// its MAC, temperatures in tenths of a degree, clustered by device and time (a device's
// range is read in one sweep); hourly and daily summaries beside them, the hours of one
// device and day packed in one row (store/history.cpp has their form), which is less than
// half the size of a row an hour. Sums rather than averages, so summaries merge exactly
// (a day is the sum of its hours). The log gains an index by kind, for finding a kind that is
// seldom in it. The watermarks say
// how far the old samples have been summarised: from their first hour, so nothing of a file
// from an earlier build is lost.
constexpr std::string_view kMigration16 = R"sql(
CREATE INDEX events_kind ON events(kind);
CREATE TABLE telemetry_devices (
  id  INTEGER PRIMARY KEY,
  mac TEXT NOT NULL UNIQUE REFERENCES devices(mac) ON DELETE CASCADE
);
INSERT INTO telemetry_devices (mac) SELECT DISTINCT mac FROM telemetry ORDER BY mac;
CREATE TABLE telemetry_minute (
  dev        INTEGER NOT NULL REFERENCES telemetry_devices(id) ON DELETE CASCADE,
  ts         INTEGER NOT NULL,
  temp       INTEGER,
  rssi       INTEGER,
  fps        INTEGER,
  uptime_sec INTEGER,
  PRIMARY KEY (dev, ts)
) WITHOUT ROWID;
INSERT INTO telemetry_minute (dev, ts, temp, rssi, fps, uptime_sec)
  SELECT d.id, t.ts, CAST(round(t.temp * 10) AS INTEGER), t.rssi, t.fps, t.uptime_sec
  FROM telemetry t JOIN telemetry_devices d ON d.mac = t.mac;
INSERT INTO meta (key, value)
  SELECT 'history.hours_done', CAST((min(ts) / 3600) * 3600 AS TEXT) FROM telemetry
  HAVING count(*) > 0;
INSERT INTO meta (key, value)
  SELECT 'history.days_done', CAST((min(ts) / 86400) * 86400 AS TEXT) FROM telemetry
  HAVING count(*) > 0;
DROP TABLE telemetry;
ALTER TABLE telemetry_minute RENAME TO telemetry;
CREATE TABLE telemetry_hour (
  dev   INTEGER NOT NULL REFERENCES telemetry_devices(id) ON DELETE CASCADE,
  day   INTEGER NOT NULL,
  hours BLOB NOT NULL,
  PRIMARY KEY (dev, day)
) WITHOUT ROWID;
CREATE TABLE telemetry_day (
  dev      INTEGER NOT NULL REFERENCES telemetry_devices(id) ON DELETE CASCADE,
  ts       INTEGER NOT NULL,
  samples  INTEGER NOT NULL,
  temp_min INTEGER, temp_sum INTEGER, temp_max INTEGER,
  rssi_min INTEGER, rssi_sum INTEGER, rssi_max INTEGER,
  fps_min  INTEGER, fps_sum  INTEGER, fps_max  INTEGER,
  PRIMARY KEY (dev, ts)
) WITHOUT ROWID;
)sql";

constexpr std::array kMigrations{kMigration1,  kMigration2,  kMigration3,  kMigration4,
                                 kMigration5,  kMigration6,  kMigration7,  kMigration8,
                                 kMigration9,  kMigration10, kMigration11, kMigration12,
                                 kMigration13, kMigration14, kMigration15, kMigration16};
// Adding a script without raising kSchemaVersion, or the reverse, stops the build here.
static_assert(kMigrations.size() == kSchemaVersion);

// Keeps only the exception's text; the callers add which step failed by wrapping the result.
Error sqlError(const std::exception& e) {
  return Error(e.what());
}

}  // namespace

// The span points into a constant with static storage, so it stays valid for the life of the
// program and is cheap to copy.
std::span<const std::string_view> migrations() {
  return kMigrations;
}

Result<> migrate(SQLite::Database& db, std::span<const std::string_view> list) {
  const int known = static_cast<int>(list.size());
  int version = 0;
  try {
    version = db.execAndGet("PRAGMA user_version").getInt();
  } catch (const std::exception& e) {
    return fail(wrap(sqlError(e), "read schema version"));
  }
  if (version > known) {
    return fail(ErrNewerSchema.retold(fmt::format(
        "database schema is version {} but this build only knows {} — it was written by a "
        "newer Corvane",
        version, known)));
  }
  for (int n = version + 1; n <= known; ++n) {
    try {
      // Rolled back by its destructor on every early return below.
      SQLite::Transaction tx(db);
      try {
        db.exec(std::string(list[n - 1]));
      } catch (const std::exception& e) {
        return fail(wrap(sqlError(e), "migration {}", n));
      }
      try {
        // PRAGMA takes no bound parameters; n is this build's own migration number.
        db.exec(fmt::format("PRAGMA user_version = {}", n));
      } catch (const std::exception& e) {
        return fail(wrap(sqlError(e), "migration {}: set version", n));
      }
      tx.commit();
    } catch (const std::exception& e) {
      return fail(sqlError(e));
    }
  }
  return {};
}

}  // namespace corvane::store
