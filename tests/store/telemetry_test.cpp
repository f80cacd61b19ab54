// Telemetry over time on a real file: summaries, limits, a file of the previous schema
// brought forward with its samples kept, the event log's trim and search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "store/db.hpp"
#include "store/impl.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::Event;
using device::Sample;
using testing::TempDir;

// Midnight UTC, so hours and days of the fixture start on their boundaries.
const Time kDay0 = fromUnix(1'800'057'600);
const HistoryLimits kLimits;

// Runs the keeper at now until it has nothing more to do.
void keepAll(DB& db, Time now, const HistoryLimits& lim = kLimits) {
  for (int i = 0; i < 100000; ++i) {
    auto more = db.KeepHistory(lim, now, 20ms);
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) return;
  }
  FAIL() << "the keeper never finished";
}

// A sample a minute for each device over [from, from + minutes): temperatures that climb by
// a tenth a minute from 30.0 so averages are easy to know.
void sampleMinutes(DB& db, const std::vector<std::string>& macs, Time from, int minutes) {
  device::Writes w;
  for (int m = 0; m < minutes; ++m)
    for (const auto& mac : macs)
      w.Samples.push_back(Sample{.MAC = mac,
                                 .TS = from + std::chrono::minutes(m),
                                 .Temp = 30.0 + m * 0.1,
                                 .RSSI = -60 - (m % 2),
                                 .FPS = 44});
  ASSERT_TRUE(db.Write(w).empty());
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open(); }
  std::unique_ptr<DB> open() {
    auto db = DB::Open(path_);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  int64_t query(const std::string& sql) {
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
  }
  TempDir dir_;
  std::string path_ = dir_.file("corvane.db");
  std::unique_ptr<DB> db_;
};

TEST_F(TelemetryTest, CompleteHoursAndDaysAreSummarisedAndOldRowsGo) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:02"}));
  keepAll(*db_, kDay0);  // a new file: marks at its start, nothing older to do
  sampleMinutes(*db_, {"AA:01", "AA:02"}, kDay0, 3 * 1440);
  const Time now = kDay0 + 72h + 30min;
  keepAll(*db_, now);

  // Minutes of the last 24 hours stay (whole hours), the rest is in the summaries.
  EXPECT_EQ(query("SELECT min(ts) FROM telemetry"), toUnix(kDay0 + 48h));
  EXPECT_EQ(query("SELECT count(*) FROM telemetry_hour"), 2 * 3);  // a row per device-day
  EXPECT_EQ(query("SELECT count(*) FROM telemetry_day"), 2 * 3);

  // Hour by hour over all three days: the mean of each hour's sixty samples.
  auto hours = db_->Telemetry("AA:01", Resolution::Hour, kDay0, kDay0 + 72h);
  ASSERT_TRUE(hours) << hours.error().message();
  ASSERT_EQ(hours->size(), 72u);
  for (int h : {0, 30, 47, 48, 71}) {
    const auto& p = (*hours)[size_t(h)];
    EXPECT_EQ(p.ts, toUnix(kDay0) + h * 3600);
    EXPECT_EQ(p.samples, 60);
    // Minutes 60h .. 60h+59 of tenths from 300: mean 300 + 60h + 29.5.
    EXPECT_DOUBLE_EQ(double(p.tempSum) / 60, 300 + 60.0 * h + 29.5) << "hour " << h;
    EXPECT_EQ(p.tempMin, 300 + 60 * h);
    EXPECT_EQ(p.tempMax, 300 + 60 * h + 59);
    EXPECT_EQ(p.rssiMin, -61);
    EXPECT_EQ(p.rssiMax, -60);
  }
  // Days agree with their hours.
  auto days = db_->Telemetry("AA:01", Resolution::Day, kDay0, now);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[1].samples, 1440);
  EXPECT_EQ((*days)[1].tempMin, 300 + 1440);
  // Minutes straight from the rows.
  auto minutes = db_->Telemetry("AA:02", Resolution::Minute, now - 2h, now);
  ASSERT_TRUE(minutes);
  EXPECT_EQ(minutes->size(), 90u);  // samples end at 72h
  EXPECT_EQ(minutes->back().tempMax, 300 + 3 * 1440 - 1);

  // Running again at the same time changes nothing; a device forgotten takes its history.
  // A pass cut short by a stop is done again from its start: the same summaries come out,
  // the older ones (whose minutes are gone) untouched.
  ASSERT_TRUE(db_->SetMeta("history.hours_done", std::to_string(toUnix(kDay0))));
  ASSERT_TRUE(db_->SetMeta("history.days_done", std::to_string(toUnix(kDay0))));
  keepAll(*db_, now + 1h);
  EXPECT_EQ(query("SELECT count(*) FROM telemetry_hour"), 2 * 3);
  auto same = db_->Telemetry("AA:01", Resolution::Hour, kDay0, kDay0 + 72h);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 72u);
  for (size_t h = 0; h < 72; ++h) EXPECT_EQ((*same)[h].tempSum, (*hours)[h].tempSum) << h;
  auto sameDays = db_->Telemetry("AA:01", Resolution::Day, kDay0, now);
  ASSERT_TRUE(sameDays);
  ASSERT_EQ(sameDays->size(), 3u);
  EXPECT_EQ((*sameDays)[0].samples, 1440);
  auto removed = db_->ForgetDevice("AA:02");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Telemetry, 23 * 60);  // the minutes of its last 23 hours at now + 1h
  EXPECT_EQ(query("SELECT count(*) FROM telemetry_hour"), 3);
  EXPECT_EQ(query("SELECT count(*) FROM telemetry_day"), 3);
}

TEST_F(TelemetryTest, TheNewestHourIsReadFromMinutesBeforeItIsSummarised) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
  keepAll(*db_, kDay0);
  sampleMinutes(*db_, {"AA:01"}, kDay0, 90);
  // No keeper run since: the hour and the day come from minutes alone.
  auto hours = db_->Telemetry("AA:01", Resolution::Hour, kDay0, kDay0 + 2h);
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->size(), 2u);
  EXPECT_EQ((*hours)[0].samples, 60);
  EXPECT_EQ((*hours)[1].samples, 30);
  auto days = db_->Telemetry("AA:01", Resolution::Day, kDay0, kDay0 + 2h);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ((*days)[0].samples, 90);
  // Once summarised, the same answer from the summaries.
  keepAll(*db_, kDay0 + 90min);
  auto again = db_->Telemetry("AA:01", Resolution::Hour, kDay0, kDay0 + 2h);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].tempSum, (*hours)[0].tempSum);
  EXPECT_EQ((*again)[1].samples, 30);
}

TEST_F(TelemetryTest, LimitsAreSettingsAndTheFileGivesSpaceBack) {
  ASSERT_TRUE(db_->SaveDevice(Device{.MAC = "AA:01"}));
  keepAll(*db_, kDay0);
  std::vector<std::string> macs;
  for (int i = 0; i < 20; ++i) {
    macs.push_back(fmt::format("AA:{:02}", i + 10));
    ASSERT_TRUE(db_->SaveDevice(Device{.MAC = macs.back()}));
  }
  sampleMinutes(*db_, macs, kDay0, 2 * 1440);
  ASSERT_TRUE(db_->KeepHistory(kLimits, kDay0 + 1min, 20ms));  // the page count settles
  auto before = db_->Size();
  ASSERT_TRUE(before);
  HistoryLimits tight{.minutes = 1h, .hours = 24h, .days = 24h};
  keepAll(*db_, kDay0 + 48h, tight);
  EXPECT_EQ(query("SELECT min(ts) FROM telemetry"), toUnix(kDay0 + 47h));
  EXPECT_EQ(query("SELECT min(day) FROM telemetry_hour"), toUnix(kDay0 + 24h));
  auto after = db_->Size();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->freePages, 0);
  EXPECT_LT(after->bytes, before->bytes / 2);
}

// A file from the build before: samples keyed by MAC with temperatures as REAL, and a
// year-old log. Opening brings it forward; the keeper then summarises the old samples.
TEST_F(TelemetryTest, AFileOfThePreviousSchemaKeepsItsSamples) {
  db_.reset();
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + end);
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("PRAGMA foreign_keys = ON");
    ASSERT_TRUE(migrate(raw, migrations().first(15)));
    raw.exec("INSERT INTO devices (mac, name) VALUES ('AA:01', 'spot'), ('AA:02', 'wash')");
    SQLite::Transaction tx(raw);
    SQLite::Statement q(raw,
                        "INSERT INTO telemetry (mac, ts, temp, rssi, fps, uptime_sec) "
                        "VALUES (?, ?, ?, -70, 44, 100)");
    for (int m = 0; m < 3 * 1440; ++m) {
      for (const char* mac : {"AA:01", "AA:02"}) {
        q.bind(1, mac);
        q.bind(2, toUnix(kDay0) + m * 60);
        q.bind(3, 40.25 + (m % 60) * 0.1);
        q.exec();
        q.reset();
      }
    }
    raw.exec(
        fmt::format("INSERT INTO events (ts, level, mac, kind, msg) VALUES ({0}, 'info', 'AA:01', "
                    "'device.online', 'old'), ({0}, 'info', 'AA:01', 'config.snapshot', '{{}}'), "
                    "({1}, 'info', 'AA:01', 'device.online', 'new')",
                    toUnix(kDay0 - 400 * 24h), toUnix(kDay0)));
    tx.commit();
  }
  const auto sizeBefore = std::filesystem::file_size(path_);
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(query("SELECT count(*) FROM telemetry"), 2 * 3 * 1440);
  EXPECT_EQ(query("PRAGMA auto_vacuum"), 2);

  const Time now = kDay0 + 72h + 10min;
  keepAll(*db_, now);
  auto hours = db_->Telemetry("AA:01", Resolution::Hour, kDay0, kDay0 + 72h);
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->size(), 72u);
  for (const auto& p : *hours) {
    // 40.25 .. 46.15 in steps of 0.1 average 43.2; kept in tenths of a degree, each reading
    // moves by at most half a tenth.
    EXPECT_EQ(p.samples, 60);
    EXPECT_NEAR(double(p.tempSum) / 600, 43.2, 0.0501);
  }
  // The year-old event is gone; the only snapshot stays, whatever its age; the new one stays.
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE msg = 'old'"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE kind = 'config.snapshot'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE msg = 'new'"), 1);
  db_.reset();
  EXPECT_LT(std::filesystem::file_size(path_), sizeBefore);
}

TEST_F(TelemetryTest, TheLogIsTrimmedToItsCount) {
  device::Writes w;
  for (int i = 0; i < 500; ++i)
    w.Events.push_back(Event{.TS = kDay0 + std::chrono::seconds(i),
                             .Level = "info",
                             .Kind = "test.n",
                             .Msg = std::to_string(i)});
  ASSERT_TRUE(db_->Write(w).empty());
  keepAll(*db_, kDay0 + 1h, HistoryLimits{.maxEvents = 120});
  EXPECT_EQ(query("SELECT count(*) FROM events"), 120);
  EXPECT_EQ(query("SELECT min(msg + 0) FROM events"), 380);
}

TEST_F(TelemetryTest, EventsAreFoundByEveryFilter) {
  device::Writes w;
  auto add = [&](std::string level, std::string mac, std::string kind, std::string msg) {
    w.Events.push_back(Event{.TS = kDay0,
                             .Level = std::move(level),
                             .MAC = std::move(mac),
                             .Kind = std::move(kind),
                             .Msg = std::move(msg)});
  };
  add("info", "AA:01", "device.online", "online");                 // seq 1
  add("warn", "AA:01", "device.rebooted", "uptime went back");     // 2
  add("error", "AA:02", "device.offline", "Offline since 10:00");  // 3
  add("info", "AA:02", "config.snapshot", "{\"offline\":1}");      // 4, never listed
  add("info", "", "group.applied", "100% of truss_a written");     // 5
  add("warn", "AA:02", "deviceXrebooted", "not a device event");   // 6
  ASSERT_TRUE(db_->Write(w).empty());

  struct Case {
    EventFilter f;
    std::vector<int64_t> seqs;
  };
  const Case cases[] = {
      {{}, {6, 5, 3, 2, 1}},
      {{.level = "warn"}, {6, 2}},
      {{.kind = "device."}, {3, 2, 1}},  // "." is literal in a prefix
      {{.kind = "device_"}, {}},         // and so is LIKE's "_"
      {{.mac = "AA:02"}, {6, 3}},
      {{.text = "OFFLINE"}, {3}},  // without regard to case
      {{.text = "100%"}, {5}},
      {{.text = "%"}, {5}},
      {{.level = "warn", .mac = "AA:01"}, {2}},
      {{.before = 3}, {2, 1}},
      {{.n = 2}, {6, 5}},
      {{.before = 6, .n = 2}, {5, 3}},
  };
  for (const auto& c : cases) {
    auto got = db_->FindEvents(c.f);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<int64_t> seqs;
    for (const auto& e : *got) seqs.push_back(e.Seq);
    EXPECT_EQ(seqs, c.seqs) << "level=" << c.f.level << " kind=" << c.f.kind << " mac=" << c.f.mac
                            << " q=" << c.f.text << " before=" << c.f.before;
  }
}

TEST_F(TelemetryTest, RebootsAndOfflineSpansComeFromTheLog) {
  device::Writes w;
  auto add = [&](Time at, std::string kind) {
    w.Events.push_back(Event{.TS = at, .Level = "info", .MAC = "AA:01", .Kind = std::move(kind)});
  };
  add(kDay0 - 1h, "device.offline");  // already offline when the range starts
  add(kDay0 + 1h, "device.online");
  add(kDay0 + 2h, "device.rebooted");
  add(kDay0 + 3h, "device.offline");
  add(kDay0 + 4h, "device.online");
  add(kDay0 + 5h, "device.offline");  // still offline
  ASSERT_TRUE(db_->Write(w).empty());
  auto spans = db_->OfflineSpans("AA:01", kDay0, kDay0 + 6h);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0].from, kDay0);
  EXPECT_EQ((*spans)[0].to, kDay0 + 1h);
  EXPECT_EQ((*spans)[1].from, kDay0 + 3h);
  EXPECT_EQ((*spans)[2].from, kDay0 + 5h);
  EXPECT_TRUE(isZero((*spans)[2].to));
  auto reboots = db_->Reboots("AA:01", kDay0, kDay0 + 6h);
  ASSERT_TRUE(reboots);
  EXPECT_THAT(*reboots, ::testing::ElementsAre(kDay0 + 2h));
}

}  // namespace
}  // namespace corvane::store
