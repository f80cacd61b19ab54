// The history store on a simulated clock, in two parts (bench/history.sh runs both):
//
//   year  N devices (default 100) sampled once a simulated minute for a simulated year, with
//         the event log fed at the rate of a 4000-device fleet; the keeper runs every
//         simulated hour as the daemon's would. Prints, per simulated month, the file's size,
//         each table's share (dbstat), the keeper's longest step and the rows held; the
//         telemetry tables grow with the device count, so their share is also given
//         scaled to 4000 devices.
//   full  4000 devices at the shape the year reaches (24 h of minutes, 90 days of hours, a
//         year of days, 2 million events), written with bulk SQL: the file's size, the write
//         path's rate against 4000 samples a minute, one keeper pass, and the reads the API
//         makes (a year of one device, 30 days, 24 hours, the health summary, event
//         searches).
//
//   history_bench year [DEVICES] [DIR]   |   history_bench full [DIR]
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Time kStart = fromUnix(1'798'761'600);  // a midnight UTC
constexpr int kFleet = 4000;
// Events a device causes a day on average (online and offline at power-up and down, a
// reboot, a setting now and then): the log reaches its 2 million rows in about 4 months.
constexpr int kEventsPerDeviceDay = 4;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string mac(int i) {
  return fmt::format("E8:31:CD:{:02X}:{:02X}:{:02X}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

std::unique_ptr<store::DB> open(const std::string& path) {
  auto db = store::DB::Open(path);
  if (!db) {
    fmt::print(stderr, "open {}: {}\n", path, db.error().message());
    std::exit(1);
  }
  return std::move(*db);
}

// Runs the keeper at now until it is done; the longest step in ms.
double keep(store::DB& db, Time now, const store::HistoryLimits& lim, double* total = nullptr) {
  double longest = 0, sum = 0;
  for (;;) {
    auto t0 = Clock::now();
    auto more = db.KeepHistory(lim, now, 20ms);
    double d = ms(Clock::now() - t0);
    longest = std::max(longest, d);
    sum += d;
    if (!more) {
      fmt::print(stderr, "keep: {}\n", more.error().message());
      std::exit(1);
    }
    if (!*more) break;
  }
  if (total) *total = sum;
  return longest;
}

// Bytes per table and index, summed over the telemetry tables and the log.
struct Shares {
  double telemetry = 0, events = 0, other = 0;
};
Shares shares(const std::string& path) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(raw, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name");
  Shares s;
  while (q.executeStep()) {
    std::string name = q.getColumn(0).getString();
    double mb = double(q.getColumn(1).getInt64()) / 1e6;
    if (name.starts_with("telemetry") || name.starts_with("sqlite_autoindex_telemetry"))
      s.telemetry += mb;
    else if (name.starts_with("events"))
      s.events += mb;
    else
      s.other += mb;
  }
  return s;
}

int64_t count(const std::string& path, const char* table) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  return raw.execAndGet(fmt::format("SELECT count(*) FROM {}", table)).getInt64();
}

int year(int devices, const std::string& dir) {
  const std::string path = dir + "/year.db";
  for (const char* e : {"", "-wal", "-shm"}) std::filesystem::remove(path + e);
  auto db = open(path);
  const store::HistoryLimits lim;
  {
    device::Writes w;
    for (int i = 0; i < devices; ++i) w.Devices.push_back(device::Device{.MAC = mac(i)});
    (void)db->Write(w);
  }
  (void)keep(*db, kStart, lim);
  fmt::print(
      "simulated year: {} devices sampled each minute, events at the rate of {} devices "
      "({} a device a day)\n",
      devices, kFleet, kEventsPerDeviceDay);
  fmt::print("{:>5} {:>9} {:>10} {:>10} {:>12} {:>9} {:>11} {:>10}\n", "month", "file MB",
             "telem MB", "events MB", "telem@4000", "total@4k", "keeper max", "events");
  const int eventsPerMinute = kFleet * kEventsPerDeviceDay / 1440;  // 11
  double longest = 0;
  double writeMs = 0;
  int64_t written = 0;
  Time now = kStart;
  for (int day = 1; day <= 365; ++day) {
    for (int minute = 0; minute < 1440; ++minute) {
      device::Writes w;
      w.Samples.reserve(size_t(devices));
      for (int i = 0; i < devices; ++i)
        w.Samples.push_back(device::Sample{.MAC = mac(i),
                                           .TS = now,
                                           .Temp = 40 + (i % 9) + 0.1 * (minute % 30),
                                           .RSSI = -55 - (i % 20),
                                           .FPS = 44,
                                           .UptimeSec = uint32_t(minute * 60)});
      for (int e = 0; e < eventsPerMinute; ++e)
        w.Events.push_back(device::Event{.TS = now,
                                         .Level = "info",
                                         .MAC = mac((minute * eventsPerMinute + e) % kFleet),
                                         .Kind = e % 2 ? "device.online" : "device.offline",
                                         .Msg = e % 2 ? "online" : "no reply for 1m30s"});
      auto t0 = Clock::now();
      (void)db->Write(w);
      writeMs += ms(Clock::now() - t0);
      written += devices;
      now += 1min;
      if (minute % 60 == 59) longest = std::max(longest, keep(*db, now, lim));
    }
    if (day % 30 == 0 || day == 365) {
      (void)keep(*db, now, lim);
      auto size = db->Size().value();
      Shares s = shares(path);
      const double scaled = s.telemetry * kFleet / devices;
      fmt::print("{:>5} {:>9.1f} {:>10.1f} {:>10.1f} {:>12.1f} {:>9.1f} {:>9.1f}ms {:>10}\n",
                 day / 30, double(size.bytes) / 1e6, s.telemetry, s.events, scaled,
                 scaled + s.events + s.other, longest, count(path, "events"));
      std::fflush(stdout);
      longest = 0;
    }
  }
  fmt::print("write path: {:.0f} samples/s in batches of {} (4000 a minute is 67/s)\n",
             double(written) / (writeMs / 1000), devices);
  return 0;
}

// Bulk rows of the year's shape, straight into the tables (a recursive series per table).
void fill(const std::string& path, Time now) {
  SQLite::Database raw(path, SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA foreign_keys = ON");
  SQLite::Transaction tx(raw);
  const int64_t t = toUnix(now);
  const int64_t hourNow = t / 3600 * 3600, dayNow = t / 86400 * 86400;
  raw.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
      "INSERT INTO devices (mac, name, fixture, state) SELECT printf('E8:31:CD:%02X:%02X:%02X', "
      "(i >> 16) & 255, (i >> 8) & 255, i & 255), 'dev' || i, 'Kardel', 'online' FROM n;"
      "INSERT INTO telemetry_devices (mac) SELECT mac FROM devices ORDER BY mac;",
      kFleet));
  // Minutes of the last 24 hours, hours of the 90 days before, days of the year.
  raw.exec(fmt::format(
      "WITH RECURSIVE m(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 1440 - 1) "
      "INSERT INTO telemetry (dev, ts, temp, rssi, fps, uptime_sec) SELECT d.id, {0} - 86400 + "
      "k * 60, 400 + (d.id % 90) + (k % 30), -55 - (d.id % 20), 44, k * 60 FROM "
      "telemetry_devices d, m ORDER BY d.id, k",
      hourNow));
  {
    // Hours of the 90 days before, each device-day's 24 packed in one row as the keeper
    // writes them.
    SQLite::Statement put(raw, "INSERT INTO telemetry_hour (dev, day, hours) VALUES (?, ?, ?)");
    for (int dev = 1; dev <= kFleet; ++dev) {
      for (int d = 90; d >= 1; --d) {
        const int64_t day = dayNow - d * 86400;
        std::vector<store::TelemetryPoint> hours;
        for (int h = 0; h < 24; ++h)
          hours.push_back(store::TelemetryPoint{.ts = day + h * 3600,
                                                .samples = 60,
                                                .tempMin = 400 + dev % 90,
                                                .tempSum = 25000,
                                                .tempMax = 460 + h,
                                                .rssiMin = -70,
                                                .rssiSum = -3600,
                                                .rssiMax = -50,
                                                .fpsMin = 44,
                                                .fpsSum = 2640,
                                                .fpsMax = 44});
        const std::string blob = store::packHours(day, hours);
        put.bind(1, dev);
        put.bind(2, day);
        put.bind(3, blob.data(), int(blob.size()));
        put.exec();
        put.reset();
      }
    }
  }
  raw.exec(fmt::format(
      "WITH RECURSIVE y(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM y WHERE k < 365 - 1) "
      "INSERT INTO telemetry_day SELECT d.id, {0} - 365 * 86400 + k * 86400, 1440, 400, 600000, "
      "460, -70, -86400, -50, 44, 63360, 44 FROM telemetry_devices d, y ORDER BY d.id, k",
      dayNow));
  // Two million events over the last 120 days: presence, reboots and settings changes.
  raw.exec(fmt::format(
      "WITH RECURSIVE e(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM e WHERE k < 2000000 - 1) "
      "INSERT INTO events (ts, level, mac, kind, msg, actor) SELECT {0} - 120 * 86400 + k * "
      "120 * 86400 / 2000000, CASE k % 10 WHEN 0 THEN 'warn' WHEN 7 THEN 'error' ELSE 'info' END, "
      "printf('E8:31:CD:%02X:%02X:%02X', 0, (k % {1}) >> 8, (k % {1}) & 255), CASE k % 5 WHEN 0 "
      "THEN 'device.rebooted' WHEN 1 THEN 'device.offline' WHEN 2 THEN 'device.online' WHEN 3 "
      "THEN 'config.written' ELSE 'device.ip_changed' END, CASE k % 5 WHEN 0 THEN 'uptime went "
      "backwards; config may have changed' WHEN 1 THEN 'no reply for 1m30s' WHEN 2 THEN 'online' "
      "WHEN 3 THEN 'dmx.universe 3 -> 4 written' ELSE '10.0.0.' || (k % 250) || ' -> 10.0.1.' || "
      "(k % 250) END, CASE k % 7 WHEN 0 THEN 'local' ELSE '' END FROM e",
      t, kFleet));
  raw.exec(
      fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('history.hours_done', '{}'), "
                  "('history.days_done', '{}')",
                  hourNow - 3600, dayNow));
  tx.commit();
}

template <typename F>
double timeIt(int runs, F&& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, ms(Clock::now() - t0));
  }
  return best;
}

int full(const std::string& dir) {
  const std::string path = dir + "/full.db";
  for (const char* e : {"", "-wal", "-shm"}) std::filesystem::remove(path + e);
  const Time now = kStart + 400 * 24h + 30min;
  (void)open(path);  // the schema
  auto t0 = Clock::now();
  fill(path, now);
  fmt::print("full scale: {} devices, a year's shape written in {:.0f} s\n", kFleet,
             ms(Clock::now() - t0) / 1000);
  std::fflush(stdout);
  auto db = open(path);
  const store::HistoryLimits lim;
  double pass = 0;
  double longest = keep(*db, now, lim, &pass);
  auto size = db->Size().value();
  Shares s = shares(path);
  fmt::print(
      "file {:.1f} MB (telemetry {:.1f}, events {:.1f}, other {:.1f}); rows: minutes {}, "
      "hours {} (a row a device-day), days {}, events {}\n",
      double(size.bytes) / 1e6, s.telemetry, s.events, s.other, count(path, "telemetry"),
      count(path, "telemetry_hour"), count(path, "telemetry_day"), count(path, "events"));
  fmt::print("keeper pass over {} devices: {:.0f} ms in all, longest step {:.1f} ms\n", kFleet,
             pass, longest);

  // The write path: a wave's worth of samples in one transaction, as the observer writes.
  int64_t n = 0;
  Time at = now + 1min;
  double writeMs = timeIt(1, [&] {
    for (int minute = 0; minute < 10; ++minute, at += 1min) {
      device::Writes w;
      for (int i = 0; i < kFleet; ++i)
        w.Samples.push_back(device::Sample{
            .MAC = mac(i), .TS = at, .Temp = 41.5, .RSSI = -60, .FPS = 44, .UptimeSec = 100});
      (void)db->Write(w);
      n += kFleet;
    }
  });
  const double rate = double(n) / (writeMs / 1000);
  fmt::print("write path: {:.0f} samples/s = {:.0f}x the 67/s of 4000 devices a minute\n", rate,
             rate / (4000.0 / 60));

  const std::string one = mac(1234);
  auto telemetry = [&](store::Resolution r, std::chrono::hours back) {
    auto p = db->Telemetry(one, r, now - back, now);
    auto b = db->Reboots(one, now - back, now);
    auto o = db->OfflineSpans(one, now - back, now);
    if (!p || !b || !o) std::exit(1);
  };
  fmt::print("reads (best of 5, ms):\n");
  fmt::print("  telemetry, a year (days)      {:8.2f}\n",
             timeIt(5, [&] { telemetry(store::Resolution::Day, 365 * 24h); }));
  fmt::print("  telemetry, 30 days (hours)    {:8.2f}\n",
             timeIt(5, [&] { telemetry(store::Resolution::Hour, 30 * 24h); }));
  fmt::print("  telemetry, 24 hours (minutes) {:8.2f}\n",
             timeIt(5, [&] { telemetry(store::Resolution::Minute, 24h); }));
  fmt::print("  health (last hour, 24 h reboots) {:5.2f}\n", timeIt(5, [&] {
               if (!db->RecentTelemetryAll(now - 1h) || !db->RebootCounts(now - 24h)) std::exit(1);
             }));
  const struct {
    const char* what;
    store::EventFilter f;
  } searches[] = {
      {"newest 100", {}},
      {"level error", {.level = "error"}},
      {"kind device.reb", {.kind = "device.reb"}},
      {"one device", {.mac = mac(77)}},
      {"text 'written'", {.text = "written"}},
      {"text, no match", {.text = "no such words"}},
      {"kind, no match", {.kind = "ota."}},
      {"page back", {.before = 1000000}},
  };
  for (const auto& q : searches)
    fmt::print("  events: {:<24}{:8.2f}\n", q.what, timeIt(5, [&] {
                 if (!db->FindEvents(q.f)) std::exit(1);
               }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "full";
  if (mode == "year") {
    int devices = argc > 2 ? std::atoi(argv[2]) : 100;
    std::string dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
    return year(std::max(devices, 1), dir);
  }
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  return full(dir);
}
