// The event log and telemetry.
#include <cmath>

#include "common/strings.hpp"
#include "store/impl.hpp"

namespace corvane::store {

namespace {

constexpr const char* kSnapshotKind = "config.snapshot";
// Below this many events of a kind, a search by kind reads them through the index.
constexpr int64_t kRareKind = 20000;
constexpr const char* kAppendEvent =
    "INSERT INTO events (ts, level, mac, kind, msg, actor) VALUES (?,?,?,?,?,?)";
// A device's telemetry rows are keyed by a small number of its own, made at its first sample.
constexpr const char* kSampleDevice = "INSERT OR IGNORE INTO telemetry_devices (mac) VALUES (?)";
constexpr const char* kAppendSample =
    "INSERT OR REPLACE INTO telemetry (dev, ts, temp, rssi, fps, uptime_sec) "
    "SELECT id, ?, ?, ?, ?, ? FROM telemetry_devices WHERE mac = ?";

}  // namespace

void appendEvent(DB::Impl& impl, const device::Event& e) {
  Reuse stmt(impl.statement(kAppendEvent));
  auto& q = *stmt;
  q.bind(1, toUnix(e.TS));
  q.bind(2, e.Level);
  if (!e.MAC.empty()) q.bind(3, e.MAC);  // left unbound: NULL, an event about no device
  q.bind(4, e.Kind);
  q.bind(5, e.Msg);
  q.bind(6, e.Actor);
  q.exec();
}

void appendSample(DB::Impl& impl, const device::Sample& s) {
  {
    Reuse stmt(impl.statement(kSampleDevice));
    stmt->bind(1, s.MAC);
    stmt->exec();
  }
  Reuse stmt(impl.statement(kAppendSample));
  auto& q = *stmt;
  q.bind(1, toUnix(s.TS));
  q.bind(2, static_cast<int64_t>(std::llround(s.Temp * 10)));  // tenths of a degree
  q.bind(3, s.RSSI);
  q.bind(4, s.FPS);
  q.bind(5, int64_t{s.UptimeSec});
  q.bind(6, s.MAC);
  q.exec();
}

Result<> DB::AppendEvent(const device::Event& e) {
  return impl_->run([&](SQLite::Database&) -> Result<> {
    appendEvent(*impl_, e);
    return {};
  });
}

Result<> DB::AppendSample(const device::Sample& s) {
  return impl_->run([&](SQLite::Database&) -> Result<> {
    appendSample(*impl_, s);
    return {};
  });
}

// Stores a batch in one transaction and reports the writes that failed; an empty result means
// everything was stored. It calls the free functions because run already holds the mutex.
std::vector<device::WriteFailure> DB::Write(const device::Writes& w) {
  std::vector<device::WriteFailure> failed;
  if (w.empty()) return failed;
  // Runs one write; a failure rolls back that statement only and the batch goes on.
  auto attempt = [&](const char* op, const std::string& mac, auto&& write) {
    // The exception has to stop here. If it reached run, the transaction would be destroyed
    // without a commit and the good writes would be lost with the bad one.
    try {
      write();
    } catch (const std::exception& e) {
      failed.push_back({op, mac, Error(e.what())});
    }
  };
  auto done = impl_->run([&](SQLite::Database& db) -> Result<> {
    failed.clear();
    SQLite::Transaction tx(db);
    // Devices go first because saveState only updates: a presence change for a device that is new
    // in this batch needs the row inserted here.
    for (const auto& d : w.Devices) attempt("save device", d.MAC, [&] { saveDevice(*impl_, d); });
    for (const auto& p : w.Presence)
      attempt("save state", p.MAC, [&] { saveState(*impl_, p.MAC, p.State, p.LastSeen); });
    for (const auto& e : w.Events) attempt("append event", e.MAC, [&] { appendEvent(*impl_, e); });
    for (const auto& s : w.Samples)
      attempt("append sample", s.MAC, [&] { appendSample(*impl_, s); });
    tx.commit();
    return {};
  });
  // Reached when the database is closed or when beginning or committing the transaction throws.
  // Single failures were caught by attempt and leave done successful.
  if (!done) {
    // Nothing of the batch is stored: every write failed with the transaction.
    failed.clear();
    for (const auto& d : w.Devices) failed.push_back({"save device", d.MAC, done.error()});
    for (const auto& p : w.Presence) failed.push_back({"save state", p.MAC, done.error()});
    for (const auto& e : w.Events) failed.push_back({"append event", e.MAC, done.error()});
    for (const auto& s : w.Samples) failed.push_back({"append sample", s.MAC, done.error()});
  }
  return failed;
}

Result<std::vector<device::Event>> DB::Events(int n) {
  return FindEvents(EventFilter{.n = n});
}

Result<std::vector<device::Event>> DB::FindEvents(const EventFilter& f) {
  const int n = f.n <= 0 ? 100 : f.n;
  // A kind is a prefix of the (lower-case, dotted) kinds: a range of the index by kind.
  std::string kindFrom = toLower(f.kind), kindTo = kindFrom;
  if (!kindTo.empty()) kindTo.back() = char(kindTo.back() + 1);
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<device::Event>> {
    // A kind seldom in the log is read through its index (at most kRareKind rows, then
    // sorted); a common one by reading back from the newest event, where it soon turns up.
    // Without a kind the device's index or the newest-first order serves.
    const char* source = "events";
    if (!f.kind.empty()) {
      SQLite::Statement c(db,
                          "SELECT count(*) FROM (SELECT 1 FROM events INDEXED BY events_kind "
                          "WHERE kind >= ? AND kind < ? LIMIT ?)");
      c.bind(1, kindFrom);
      c.bind(2, kindTo);
      c.bind(3, kRareKind);
      c.executeStep();
      source = c.getColumn(0).getInt64() < kRareKind
                   ? "events INDEXED BY events_kind"
                   : (f.mac.empty() ? "events NOT INDEXED" : "events INDEXED BY events_mac");
    }
    // Only fixed fragments are joined; every value is bound in the same order below.
    std::string sql =
        fmt::format("SELECT seq, ts, level, mac, kind, msg, actor FROM {} WHERE kind <> ?", source);
    if (!f.level.empty()) sql += " AND level = ?";
    if (!f.kind.empty()) sql += " AND kind >= ? AND kind < ?";
    if (!f.mac.empty()) sql += " AND mac = ?";
    if (!f.text.empty()) sql += " AND msg LIKE ? ESCAPE '\\'";
    if (f.before > 0) sql += " AND seq < ?";
    sql += " ORDER BY seq DESC LIMIT ?";
    SQLite::Statement q(db, sql);
    int i = 1;
    q.bind(i++, kSnapshotKind);
    if (!f.level.empty()) q.bind(i++, f.level);
    if (!f.kind.empty()) {
      q.bind(i++, kindFrom);
      q.bind(i++, kindTo);
    }
    if (!f.mac.empty()) q.bind(i++, f.mac);
    if (!f.text.empty()) q.bind(i++, "%" + likeLiteral(f.text) + "%");
    if (f.before > 0) q.bind(i++, f.before);
    q.bind(i, n);
    std::vector<device::Event> out;
    while (q.executeStep()) {
      out.push_back(device::Event{.Seq = q.getColumn(0).getInt64(),
                                  .TS = fromUnix(q.getColumn(1).getInt64()),
                                  .Level = q.getColumn(2).getText(),
                                  .MAC = q.getColumn(3).getText(),
                                  .Kind = q.getColumn(4).getText(),
                                  .Msg = q.getColumn(5).getText(),
                                  .Actor = q.getColumn(6).getText()});
    }
    return out;
  });
}

Result<ConfigSnapshot> DB::LastConfigSnapshot(std::string_view mac) {
  return impl_->run([&](SQLite::Database& db) -> Result<ConfigSnapshot> {
    SQLite::Statement q(db,
                        "SELECT msg, ts FROM events WHERE mac = ? AND kind = ? "
                        "ORDER BY seq DESC LIMIT 1");
    q.bind(1, std::string(mac));
    q.bind(2, kSnapshotKind);
    if (!q.executeStep()) return fail(ErrNoRows);
    return ConfigSnapshot{.JSON = q.getColumn(0).getText(),
                          .TS = fromUnix(q.getColumn(1).getInt64())};
  });
}

}  // namespace corvane::store
