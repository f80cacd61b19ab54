// Telemetry over time and the keeping of history within its limits.
//
// Samples (one a minute) live in `telemetry` for the minute limit; every complete hour is
// summarised into `telemetry_hour` and every complete day into `telemetry_day`, each kept
// for its own limit. The keeper works through the devices a few at a time, so the one
// connection is never held for long; meta's "history.hours_done" and "history.days_done"
// say how far the summaries reach, and a pass cut short by a stop is simply done again
// (summaries are written whole per stretch, deletions only of what is summarised).
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "store/impl.hpp"

namespace corvane::store {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr const char* kHoursDone = "history.hours_done";
constexpr const char* kDaysDone = "history.days_done";
// Devices looked at per statement of a pass.
constexpr int kPassDevices = 32;
// Events deleted, and free pages (4 KiB) handed back, per step: each size halves after a
// step that ran over its budget and doubles after a whole step that took under a quarter of
// it (a step with less to do than its size says nothing of a larger one), within these
// bounds, so a step stays near its budget on any disk.
constexpr int64_t kStepMin = 16, kEventsStepMax = 4096, kVacuumStepMax = 1024;

void adapt(int64_t& size, int64_t most, bool whole, std::chrono::steady_clock::duration took,
           std::chrono::milliseconds budget) {
  if (took > budget)
    size = std::max(kStepMin, size / 2);
  else if (whole && took * 4 < budget)
    size = std::min(most, size * 2);
}

int64_t floorTo(int64_t t, int64_t unit) {
  int64_t q = t / unit;
  if (t % unit < 0) --q;
  return q * unit;
}

// The meta value under key as a number; fallback when there is none.
int64_t metaInt(DB::Impl& impl, std::string_view key, int64_t fallback) {
  std::lock_guard lock(impl.metaMu);
  auto it = impl.meta.find(key);
  if (it == impl.meta.end()) return fallback;
  int64_t v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

std::optional<int64_t> deviceNumber(SQLite::Database& db, std::string_view mac) {
  SQLite::Statement q(db, "SELECT id FROM telemetry_devices WHERE mac = ?");
  q.bind(1, std::string(mac));
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

// Summaries of one device's rows into buckets of unit seconds. The minute table holds one
// sample per row, the summary tables their figures as stored.
constexpr const char* kMinutesAsPoints =
    "SELECT ts, 1, temp, temp, temp, rssi, rssi, rssi, fps, fps, fps FROM telemetry "
    "WHERE dev = ? AND ts >= ? AND ts < ? ORDER BY ts";
constexpr const char* kDaysAsPoints =
    "SELECT ts, samples, temp_min, temp_sum, temp_max, rssi_min, rssi_sum, rssi_max, "
    "fps_min, fps_sum, fps_max FROM telemetry_day WHERE dev = ? AND ts >= ? AND ts < ? "
    "ORDER BY ts";

// The ten figures of a point in their stored order.
std::array<int64_t*, 10> figures(TelemetryPoint& p) {
  return {&p.samples, &p.tempMin, &p.tempSum, &p.tempMax, &p.rssiMin,
          &p.rssiSum, &p.rssiMax, &p.fpsMin,  &p.fpsSum,  &p.fpsMax};
}

// A point from a statement whose columns are ts and then the ten figures in their order.
TelemetryPoint readPoint(SQLite::Statement& q) {
  TelemetryPoint p{.ts = q.getColumn(0).getInt64()};
  int i = 1;
  for (int64_t* f : figures(p)) *f = q.getColumn(i++).getInt64();
  return p;
}

// A blob column's bytes, valid until the statement steps again.
std::string_view blobOf(const SQLite::Column& c) {
  return {static_cast<const char*>(c.getBlob()), size_t(c.getBytes())};
}

// Adds p to the bucket of unit seconds it falls in.
void addToBucket(std::map<int64_t, TelemetryPoint>& buckets, int64_t unit, TelemetryPoint p) {
  p.ts = floorTo(p.ts, unit);
  auto [it, added] = buckets.try_emplace(p.ts, p);
  if (!added) it->second.merge(p);
}

void putVarint(std::string& out, int64_t v) {
  uint64_t z = (uint64_t(v) << 1) ^ uint64_t(v >> 63);  // zigzag: small magnitudes, few bytes
  while (z >= 0x80) {
    out += char((z & 0x7f) | 0x80);
    z >>= 7;
  }
  out += char(z);
}

bool getVarint(std::string_view& in, int64_t& v) {
  uint64_t z = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = uint8_t(in.front());
    in.remove_prefix(1);
    z |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      v = int64_t(z >> 1) ^ -int64_t(z & 1);
      return true;
    }
  }
  return false;
}

// Reads one device-day's hours into out (by the hour's start), those in [from, to) only.
void unpackInto(int64_t day, std::string_view blob, int64_t from, int64_t to,
                std::map<int64_t, TelemetryPoint>& out) {
  while (!blob.empty()) {
    int64_t hour = 0;
    TelemetryPoint p;
    bool ok = getVarint(blob, hour);
    for (int64_t* f : figures(p)) ok = ok && getVarint(blob, *f);
    if (!ok || hour < 0 || hour > 23) return;  // a damaged row: what decoded stands
    p.ts = day + hour * kHour;
    if (p.ts >= from && p.ts < to) out[p.ts] = p;
  }
}

// Adds one device's hours in [from, to) to buckets of unit seconds.
void addHours(SQLite::Database& db, int64_t dev, int64_t from, int64_t to, int64_t unit,
              std::map<int64_t, TelemetryPoint>& buckets) {
  if (from >= to) return;
  SQLite::Statement q(db,
                      "SELECT day, hours FROM telemetry_hour WHERE dev = ? AND day >= ? AND "
                      "day < ? ORDER BY day");
  q.bind(1, dev);
  q.bind(2, floorTo(from, kDay));
  q.bind(3, to);
  std::map<int64_t, TelemetryPoint> hours;
  while (q.executeStep())
    unpackInto(q.getColumn(0).getInt64(), blobOf(q.getColumn(1)), from, to, hours);
  for (const auto& [_, p] : hours) addToBucket(buckets, unit, p);
}

void addRows(SQLite::Database& db, const char* sql, int64_t dev, int64_t from, int64_t to,
             int64_t unit, std::map<int64_t, TelemetryPoint>& out) {
  if (from >= to) return;
  SQLite::Statement q(db, sql);
  q.bind(1, dev);
  q.bind(2, from);
  q.bind(3, to);
  while (q.executeStep()) addToBucket(out, unit, readPoint(q));
}

// The summaries of one device for the pass: minutes into hours, hours into days, then what
// is past its limit goes. Each rollup replaces whole stretches, so doing it again after a
// cut-short pass gives the same rows.
struct PassBounds {
  int64_t hoursFrom, hoursTo, daysFrom, daysTo;
  int64_t minuteCut, hourCut, dayCut;  // rows older than these go
};

void keepDevice(SQLite::Database& db, int64_t dev, const PassBounds& b) {
  if (b.hoursFrom < b.hoursTo) {
    // Each complete hour, summarised, into its day's row (read, merged, written whole).
    SQLite::Statement q(
        db,
        "SELECT (ts / 3600) * 3600 AS h, count(*), min(temp), sum(temp), "
        "max(temp), min(rssi), sum(rssi), max(rssi), min(fps), sum(fps), max(fps) "
        "FROM telemetry WHERE dev = ? AND ts >= ? AND ts < ? GROUP BY h ORDER BY h");
    q.bind(1, dev);
    q.bind(2, b.hoursFrom);
    q.bind(3, b.hoursTo);
    std::map<int64_t, std::vector<TelemetryPoint>> byDay;
    while (q.executeStep()) {
      TelemetryPoint p = readPoint(q);
      byDay[floorTo(p.ts, kDay)].push_back(p);
    }
    for (auto& [day, fresh] : byDay) {
      std::map<int64_t, TelemetryPoint> hours;
      SQLite::Statement old(db, "SELECT hours FROM telemetry_hour WHERE dev = ? AND day = ?");
      old.bind(1, dev);
      old.bind(2, day);
      if (old.executeStep()) unpackInto(day, blobOf(old.getColumn(0)), day, day + kDay, hours);
      for (const auto& p : fresh) hours[p.ts] = p;
      std::vector<TelemetryPoint> all;
      for (auto& [_, p] : hours) all.push_back(p);
      const std::string packed = packHours(day, all);
      SQLite::Statement put(db,
                            "INSERT OR REPLACE INTO telemetry_hour (dev, day, hours) "
                            "VALUES (?, ?, ?)");
      put.bind(1, dev);
      put.bind(2, day);
      put.bind(3, packed.data(), int(packed.size()));
      put.exec();
    }
  }
  if (b.daysFrom < b.daysTo) {
    // Each complete day from its hours.
    std::map<int64_t, TelemetryPoint> days;
    addHours(db, dev, b.daysFrom, b.daysTo, kDay, days);
    for (const auto& [day, p] : days) {
      SQLite::Statement put(db,
                            "INSERT OR REPLACE INTO telemetry_day (dev, ts, samples, temp_min, "
                            "temp_sum, temp_max, rssi_min, rssi_sum, rssi_max, fps_min, fps_sum, "
                            "fps_max) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      put.bind(1, dev);
      put.bind(2, day);
      TelemetryPoint v = p;
      int i = 3;
      for (int64_t* f : figures(v)) put.bind(i++, *f);
      put.exec();
    }
  }
  const std::pair<const char*, int64_t> prunes[] = {
      {"DELETE FROM telemetry WHERE dev = ? AND ts < ?", b.minuteCut},
      {"DELETE FROM telemetry_hour WHERE dev = ? AND day < ?", b.hourCut},
      {"DELETE FROM telemetry_day WHERE dev = ? AND ts < ?", b.dayCut},
  };
  for (const auto& [sql, cut] : prunes) {
    SQLite::Statement q(db, sql);
    q.bind(1, dev);
    q.bind(2, cut);
    q.exec();
  }
}

int64_t hoursOf(std::chrono::hours h) {
  return static_cast<int64_t>(h.count()) * kHour;
}

}  // namespace

std::string packHours(int64_t day, const std::vector<TelemetryPoint>& hours) {
  std::string out;
  out.reserve(hours.size() * 20);
  for (TelemetryPoint p : hours) {
    putVarint(out, (p.ts - day) / kHour);
    for (int64_t* f : figures(p)) putVarint(out, *f);
  }
  return out;
}

std::string_view resolutionName(Resolution r) {
  switch (r) {
    case Resolution::Minute:
      return "minute";
    case Resolution::Hour:
      return "hour";
    case Resolution::Day:
      return "day";
  }
  return "minute";
}

int64_t resolutionSeconds(Resolution r) {
  switch (r) {
    case Resolution::Minute:
      return 60;
    case Resolution::Hour:
      return kHour;
    case Resolution::Day:
      return kDay;
  }
  return 60;
}

Resolution resolutionFor(Time from, Time now, const HistoryLimits& lim) {
  // A page asking for "the last 24 hours" reaches the manager a moment later: a few
  // minutes' grace, which the minutes kept (whole hours) cover.
  constexpr auto grace = std::chrono::minutes(5);
  if (from >= now - lim.minutes - grace) return Resolution::Minute;
  if (from >= now - lim.hours - grace) return Resolution::Hour;
  return Resolution::Day;
}

void TelemetryPoint::merge(const TelemetryPoint& o) {
  if (o.samples == 0) return;
  if (samples == 0) {
    int64_t at = ts;
    *this = o;
    ts = at;
    return;
  }
  samples += o.samples;
  tempMin = std::min(tempMin, o.tempMin);
  tempMax = std::max(tempMax, o.tempMax);
  tempSum += o.tempSum;
  rssiMin = std::min(rssiMin, o.rssiMin);
  rssiMax = std::max(rssiMax, o.rssiMax);
  rssiSum += o.rssiSum;
  fpsMin = std::min(fpsMin, o.fpsMin);
  fpsMax = std::max(fpsMax, o.fpsMax);
  fpsSum += o.fpsSum;
}

Result<std::vector<TelemetryPoint>> DB::Telemetry(std::string_view mac, Resolution res, Time from,
                                                  Time to) {
  const int64_t f = toUnix(from), t = toUnix(to);
  const int64_t unit = resolutionSeconds(res);
  const int64_t hoursDone = metaInt(*impl_, kHoursDone, 0);
  const int64_t daysDone = metaInt(*impl_, kDaysDone, 0);
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<TelemetryPoint>> {
    std::map<int64_t, TelemetryPoint> buckets;
    auto dev = deviceNumber(db, mac);
    if (dev && f < t) {
      // Each table covers the stretch the coarser ones do not yet: days up to daysDone,
      // hours up to hoursDone, minutes after that (and all of a minute-resolution range).
      const int64_t start = floorTo(f, unit);
      switch (res) {
        case Resolution::Minute:
          addRows(db, kMinutesAsPoints, *dev, f, t, unit, buckets);
          break;
        case Resolution::Hour:
          addHours(db, *dev, start, std::min(t, hoursDone), unit, buckets);
          addRows(db, kMinutesAsPoints, *dev, std::max(start, hoursDone), t, unit, buckets);
          break;
        case Resolution::Day:
          addRows(db, kDaysAsPoints, *dev, start, std::min(t, daysDone), unit, buckets);
          addHours(db, *dev, std::max(start, daysDone), std::min(t, hoursDone), unit, buckets);
          addRows(db, kMinutesAsPoints, *dev, std::max({start, daysDone, hoursDone}), t, unit,
                  buckets);
          break;
      }
    }
    std::vector<TelemetryPoint> out;
    out.reserve(buckets.size());
    for (auto& [_, p] : buckets) out.push_back(p);
    return out;
  });
}

Result<std::vector<Time>> DB::Reboots(std::string_view mac, Time from, Time to) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<Time>> {
    SQLite::Statement q(
        db,
        "SELECT ts FROM events INDEXED BY events_mac WHERE mac = ? AND kind = 'device.rebooted' "
        "AND ts >= ? AND ts <= ? ORDER BY seq LIMIT 1000");
    q.bind(1, std::string(mac));
    q.bind(2, toUnix(from));
    q.bind(3, toUnix(to));
    std::vector<Time> out;
    while (q.executeStep()) out.push_back(fromUnix(q.getColumn(0).getInt64()));
    return out;
  });
}

Result<std::vector<OfflineSpan>> DB::OfflineSpans(std::string_view mac, Time from, Time to) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<OfflineSpan>> {
    std::vector<OfflineSpan> out;
    std::optional<Time> since;  // offline from here, not yet back
    {
      SQLite::Statement q(db,
                          "SELECT kind FROM events INDEXED BY events_mac WHERE mac = ? AND kind IN "
                          "('device.offline', "
                          "'device.online') AND ts < ? ORDER BY seq DESC LIMIT 1");
      q.bind(1, std::string(mac));
      q.bind(2, toUnix(from));
      if (q.executeStep() && q.getColumn(0).getString() == "device.offline") since = from;
    }
    SQLite::Statement q(
        db,
        "SELECT ts, kind FROM events INDEXED BY events_mac WHERE mac = ? AND kind IN "
        "('device.offline', "
        "'device.online') AND ts >= ? AND ts <= ? ORDER BY seq LIMIT 2000");
    q.bind(1, std::string(mac));
    q.bind(2, toUnix(from));
    q.bind(3, toUnix(to));
    while (q.executeStep() && out.size() < 1000) {
      Time at = fromUnix(q.getColumn(0).getInt64());
      bool offline = q.getColumn(1).getString() == "device.offline";
      if (offline && !since) since = at;
      if (!offline && since) {
        out.push_back({*since, at});
        since.reset();
      }
    }
    if (since && out.size() < 1000) out.push_back({*since, Time{}});
    return out;
  });
}

Result<std::vector<RecentTelemetry>> DB::RecentTelemetryAll(Time since) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<RecentTelemetry>> {
    // One range of each device's clustered rows (CROSS JOIN keeps the devices outside, so
    // the samples are sought by device and time, never scanned whole); the bare ts is the
    // row of max(temp).
    SQLite::Statement q(
        db,
        "SELECT d.mac, max(t.temp), t.ts, avg(NULLIF(t.rssi, 0)) "
        "FROM telemetry_devices d CROSS JOIN telemetry t ON t.dev = d.id AND t.ts >= ? "
        "GROUP BY d.id");
    q.bind(1, toUnix(since));
    std::vector<RecentTelemetry> out;
    while (q.executeStep()) {
      RecentTelemetry r{.mac = q.getColumn(0).getText(),
                        .maxTemp = double(q.getColumn(1).getInt64()) / 10,
                        .maxTempAt = fromUnix(q.getColumn(2).getInt64())};
      if (!q.getColumn(3).isNull()) r.avgRSSI = q.getColumn(3).getDouble();
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<std::map<std::string, int64_t>> DB::RebootCounts(Time since) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::map<std::string, int64_t>> {
    SQLite::Statement q(db,
                        "SELECT mac, count(*) FROM events INDEXED BY events_ts WHERE ts >= ? AND "
                        "kind = 'device.rebooted' AND mac IS NOT NULL GROUP BY mac");
    q.bind(1, toUnix(since));
    std::map<std::string, int64_t> out;
    while (q.executeStep()) out[q.getColumn(0).getText()] = q.getColumn(1).getInt64();
    return out;
  });
}

Result<bool> DB::KeepHistory(const HistoryLimits& lim, Time now, std::chrono::milliseconds budget) {
  const auto began = std::chrono::steady_clock::now();
  auto spent = [&] { return std::chrono::steady_clock::now() - began >= budget; };
  const int64_t t = toUnix(now);
  return impl_->run([&](SQLite::Database& db) -> Result<bool> {
    auto& h = impl_->history;
    const int64_t hourNow = floorTo(t, kHour), dayNow = floorTo(t, kDay);

    // 1. A pass over every device once an hour has completed.
    if (!h.active) {
      // A file without marks has nothing older to summarise than what comes from now on.
      const int64_t hoursDone = metaInt(*impl_, kHoursDone, -1);
      const int64_t daysDone = metaInt(*impl_, kDaysDone, -1);
      if (hoursDone < 0 || daysDone < 0) {
        SQLite::Transaction tx(db);
        if (hoursDone < 0) setMetaLocked(*impl_, kHoursDone, std::to_string(hourNow));
        if (daysDone < 0) setMetaLocked(*impl_, kDaysDone, std::to_string(dayNow));
        tx.commit();
      } else if (hoursDone < hourNow) {
        h.active = true;
        h.hoursFrom = hoursDone;
        h.hoursTo = hourNow;
        h.daysFrom = daysDone;
        h.daysTo = std::max(daysDone, dayNow);
        h.cursor = 0;
      }
    }
    if (h.active) {
      // Deletions are of whole hours and days only, and never of a stretch not summarised.
      const PassBounds b{
          .hoursFrom = h.hoursFrom,
          .hoursTo = h.hoursTo,
          .daysFrom = h.daysFrom,
          .daysTo = h.daysTo,
          .minuteCut = std::min(floorTo(t - hoursOf(lim.minutes), kHour), h.hoursTo),
          .hourCut = std::min(floorTo(t - hoursOf(lim.hours), kDay), h.daysTo),
          .dayCut = floorTo(t - hoursOf(lim.days), kDay),
      };
      SQLite::Transaction tx(db);
      SQLite::Statement devs(db,
                             "SELECT id FROM telemetry_devices WHERE id > ? ORDER BY id LIMIT ?");
      devs.bind(1, h.cursor);
      devs.bind(2, kPassDevices);
      std::vector<int64_t> batch;
      while (devs.executeStep()) batch.push_back(devs.getColumn(0).getInt64());
      devs.reset();
      bool cut = false;  // the step's time ran out before the batch's end
      for (size_t i = 0; i < batch.size(); ++i) {
        keepDevice(db, batch[i], b);
        h.cursor = batch[i];
        if (i + 1 < batch.size() && spent()) {
          cut = true;
          break;
        }
      }
      if (!cut && batch.size() < size_t(kPassDevices)) {
        setMetaLocked(*impl_, kHoursDone, std::to_string(h.hoursTo));
        setMetaLocked(*impl_, kDaysDone, std::to_string(h.daysTo));
        h.active = false;
      }
      tx.commit();
      return true;
    }

    // 2. The event log: older than its limit, or beyond its count, goes (oldest first). The
    // newest configuration snapshot of each device stays whatever its age: undo needs it.
    {
      if (h.eventsFrom < 0)
        h.eventsFrom = db.execAndGet("SELECT ifnull(min(seq), 0) FROM events").getInt64();
      const int64_t maxSeq = db.execAndGet("SELECT ifnull(max(seq), 0) FROM events").getInt64();
      int64_t bound = maxSeq - lim.maxEvents + 1;  // below this, beyond the count
      {
        SQLite::Statement q(db, "SELECT seq FROM events WHERE ts >= ? ORDER BY ts LIMIT 1");
        q.bind(1, t - hoursOf(lim.events));
        bound = std::max(bound, q.executeStep() ? q.getColumn(0).getInt64() : maxSeq + 1);
      }
      if (h.eventsFrom < bound) {
        const int64_t to = std::min(bound, h.eventsFrom + h.eventsStep);
        SQLite::Statement q(db,
                            "DELETE FROM events WHERE seq >= ? AND seq < ? AND NOT (kind = "
                            "'config.snapshot' AND NOT EXISTS (SELECT 1 FROM events n INDEXED BY "
                            "events_mac WHERE n.mac = events.mac AND n.kind = 'config.snapshot' "
                            "AND n.seq > events.seq))");
        q.bind(1, h.eventsFrom);
        q.bind(2, to);
        q.exec();
        adapt(h.eventsStep, kEventsStepMax, to - h.eventsFrom == h.eventsStep,
              std::chrono::steady_clock::now() - began, budget);
        h.eventsFrom = to;
        return true;
      }
    }

    // 3. Free pages back to the file system, a few at a time.
    if (const int64_t free = db.execAndGet("PRAGMA freelist_count").getInt64(); free > 0) {
      db.exec(fmt::format("PRAGMA incremental_vacuum({})", h.vacuumPages));
      adapt(h.vacuumPages, kVacuumStepMax, free >= h.vacuumPages,
            std::chrono::steady_clock::now() - began, budget);
      return db.execAndGet("PRAGMA freelist_count").getInt64() > 0;
    }
    return false;
  });
}

Result<DB::FileSize> DB::Size() {
  return impl_->run([&](SQLite::Database& db) -> Result<FileSize> {
    const int64_t pageSize = db.execAndGet("PRAGMA page_size").getInt64();
    FileSize s;
    s.pages = db.execAndGet("PRAGMA page_count").getInt64();
    s.freePages = db.execAndGet("PRAGMA freelist_count").getInt64();
    s.bytes = s.pages * pageSize;
    return s;
  });
}

}  // namespace corvane::store
