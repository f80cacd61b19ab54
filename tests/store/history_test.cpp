// The devices and events tools over a real file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <tuple>

#include "commands.hpp"
#include "common/strings.hpp"
#include "store/db.hpp"
#include "store/impl.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace {

using device::Device;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One fixed instant for all rows. Expected cells are built from it with formatTableTime, not
// written out as text, so the tests don't depend on how a time is printed.
const Time kT0 = fromUnix(1'800'000'000);

// Output ends with a newline, which leaves an empty last piece after the split. Only that one is
// dropped, so the blank line before the device count still takes up an index.
std::vector<std::string> lines(const std::string& s) {
  auto out = split(s, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A row's non-empty cells: columns are separated by at least two blanks.
std::vector<std::string> cells(const std::string& row) {
  // A single blank belongs to the cell, so "invalid IP" stays whole. The regex must outlive the
  // token iterators, which point to it; being static, it is also compiled only once.
  static const std::regex gap("  +");
  // -1 picks the text between the gaps. Blank cells inside a row merge into one gap and vanish,
  // but a row that starts with a gap still yields one empty first cell.
  return {std::sregex_token_iterator(row.begin(), row.end(), gap, -1), {}};
}

TEST(DevicesTool, MissingFileIsCreatedAndShownEmpty) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("new.db");
  std::ostringstream out;
  auto r = cli::runDevices({"-db", path}, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.str(),
            "LABEL  FIXTURE  ADDRESS  MODE  FW  FW_BASE  ADOPTED  FIRST SEEN  LAST SEEN  MAC\n"
            "\n0 device(s) on record\n");

  // A read-only open can't create the file, so this also fails if the tool left nothing on disk.
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
  // The names are sorted in the inner query because group_concat promises no order of its own.
  // Tables SQLite makes for itself are left out.
  SQLite::Statement q(raw,
                      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                      "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(),
            "device_groups devices events group_applied group_blocks meta ota_jobs telemetry "
            "telemetry_day telemetry_devices telemetry_hour");
}

TEST(DevicesTool, SortedByLabelWithNeverSeenCells) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // Saved in the reverse of the expected order, so listing by insertion would fail. The three
    // also cover the label's choices: the name wins over the id, the id stands in for a missing
    // name, and with neither it is empty.
    ASSERT_TRUE((*db)->SaveDevice(Device{.MAC = "M3",
                                         .ID = "SXK06",
                                         .Name = "bravo",
                                         .Fixture = "Kardel",
                                         .FW = "2.24.1",
                                         .FWBase = "kardel",
                                         .LastIP = *parseIPv4("10.0.0.7"),
                                         .LastMode = "eth",
                                         .Adopted = true,
                                         .FirstSeen = kT0,
                                         .LastSeen = kT0}));
    ASSERT_TRUE((*db)->SaveDevice(Device{.MAC = "M2", .ID = "alpha", .Fixture = "Brisel"}));
    ASSERT_TRUE((*db)->SaveDevice(Device{.MAC = "M1"}));
  }
  std::ostringstream out;
  ASSERT_TRUE(cli::runDevices({"-db", path}, out));
  auto rows = lines(out.str());
  // Header, three devices, a blank line and the count.
  ASSERT_EQ(rows.size(), 6u);
  // No name and no id: the empty label sorts first.
  EXPECT_THAT(cells(rows[1]), ElementsAre("", "invalid IP", "-", "no", "-", "-", "M1"));
  // Eight cells for ten columns: the empty FW and FW_BASE vanish into the gap. M1 above has seven,
  // as its empty label and fixture also shrink to one leading cell.
  EXPECT_THAT(cells(rows[2]),
              ElementsAre("alpha", "Brisel", "invalid IP", "-", "no", "-", "-", "M2"));
  EXPECT_THAT(cells(rows[3]), ElementsAre("bravo", "Kardel", "10.0.0.7", "eth", "2.24.1", "kardel",
                                          "yes", formatTableTime(kT0), formatTableTime(kT0), "M3"));
  EXPECT_EQ(rows[5], "3 device(s) on record");
}

TEST(EventsTool, NewestFirstWithoutSnapshots) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // Each event is followed by a snapshot, so by insertion every second row is one. Snapshots
    // counted towards the limit in that order would leave fewer than five events to show.
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE((*db)->AppendEvent({.TS = kT0 + std::chrono::seconds(i),
                                      .Level = "info",
                                      .MAC = i == 7 ? "" : "M1",
                                      .Kind = "device.online",
                                      .Msg = fmt::format("event {}", i)}));
      ASSERT_TRUE((*db)->AppendEvent(
          {.TS = kT0, .Level = "info", .MAC = "M1", .Kind = "config.snapshot", .Msg = "{}"}));
    }
  }
  std::ostringstream out;
  ASSERT_TRUE(cli::runEvents({"-db", path, "-n", "5"}, out));
  auto rows = lines(out.str());
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_THAT(rows[0], StartsWith("WHEN "));
  // Event 7 was stored without a MAC, which prints as "-".
  EXPECT_THAT(cells(rows[1]), ElementsAre(formatTableTime(kT0 + std::chrono::seconds(7), true),
                                          "info", "device.online", "-", "event 7"));
  for (int i = 1; i <= 5; ++i) {
    // Row 1 holds event 7 and row 5 holds event 3.
    EXPECT_THAT(rows[i], HasSubstr(fmt::format("event {}", 8 - i)));
    EXPECT_THAT(rows[i], ::testing::Not(HasSubstr("config.snapshot")));
  }
}

// The same filters as the event search of the API; a MAC in any spelling.
TEST(EventsTool, Filters) {
  corvane::testing::TempDir dir;
  const auto path = dir.file("fleet.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // All four share one time, so the order expected below is that of insertion, reversed.
    const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
        {"info", "E8:31:CD:00:00:01", "device.online", "online"},
        {"warn", "E8:31:CD:00:00:01", "device.rebooted", "uptime went backwards"},
        {"error", "E8:31:CD:00:00:02", "device.offline", "no reply for 1m30s"},
        {"info", "", "group.applied", "truss written"},
    };
    for (const auto& [level, mac, kind, msg] : rows)
      ASSERT_TRUE(
          (*db)->AppendEvent({.TS = kT0, .Level = level, .MAC = mac, .Kind = kind, .Msg = msg}));
  }
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> kinds;
  };
  // A level matches exactly: "warn" doesn't bring in the error row. "device." selects by the start
  // of the kind, the text search ignores case, and two filters must both hold.
  const Case cases[] = {
      {{"-level", "warn"}, {"device.rebooted"}},
      {{"-kind", "device."}, {"device.offline", "device.rebooted", "device.online"}},
      {{"-mac", "e8-31-cd-00-00-01"}, {"device.rebooted", "device.online"}},
      {{"-q", "TRUSS"}, {"group.applied"}},
      {{"-kind", "device.", "-level", "error"}, {"device.offline"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-db", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::ostringstream out;
    ASSERT_TRUE(cli::runEvents(args, out));
    std::vector<std::string> kinds;
    auto rows = lines(out.str());
    // Starts past the header. Cell 2 is the kind, since the time and level before it are filled in
    // each row.
    for (size_t i = 1; i < rows.size(); ++i) kinds.push_back(cells(rows[i])[2]);
    EXPECT_EQ(kinds, c.kinds) << c.flags.front();
  }
  std::ostringstream out;
  auto bad = cli::runEvents({"-db", path, "-level", "loud"}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-level must be info, warn or error");
}

TEST(HistoryTools, FlagAndFileErrors) {
  corvane::testing::TempDir dir;
  std::ostringstream out;
  auto bad = cli::runEvents({"-n", "many"}, out);
  ASSERT_FALSE(bad);
  auto newer = dir.file("newer.db");
  {
    // The file has no tables, only a version one above the known one, so the refusal rests on that
    // number. Deriving it from kSchemaVersion keeps the test valid when the schema moves on.
    SQLite::Database raw(newer, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion + 1));
  }
  auto refused = cli::runDevices({"-db", newer}, out);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr(fmt::format("version {} but this build only knows {}", kSchemaVersion + 1,
                                    kSchemaVersion)));
  // Both failed calls wrote to this stream, so neither may print even a header before its error.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corvane::store
