// The event log and telemetry.
#include "store/impl.hpp"

namespace corvane::store {

namespace {

constexpr const char* kSnapshotKind = "config.snapshot";
constexpr const char* kAppendEvent =
    "INSERT INTO events (ts, level, mac, kind, msg, actor) VALUES (?,?,?,?,?,?)";
constexpr const char* kAppendSample =
    "INSERT OR REPLACE INTO telemetry (mac, ts, temp, rssi, fps, uptime_sec) "
    "VALUES (?,?,?,?,?,?)";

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
  Reuse stmt(impl.statement(kAppendSample));
  auto& q = *stmt;
  q.bind(1, s.MAC);
  q.bind(2, toUnix(s.TS));
  q.bind(3, s.Temp);
  q.bind(4, s.RSSI);
  q.bind(5, s.FPS);
  q.bind(6, int64_t{s.UptimeSec});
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

std::vector<device::WriteFailure> DB::Write(const device::Writes& w) {
  std::vector<device::WriteFailure> failed;
  if (w.empty()) return failed;
  // Runs one write; a failure rolls back that statement only and the batch goes on.
  auto attempt = [&](const char* op, const std::string& mac, auto&& write) {
    try {
      write();
    } catch (const std::exception& e) {
      failed.push_back({op, mac, Error(e.what())});
    }
  };
  auto done = impl_->run([&](SQLite::Database& db) -> Result<> {
    failed.clear();
    SQLite::Transaction tx(db);
    for (const auto& d : w.Devices) attempt("save device", d.MAC, [&] { saveDevice(*impl_, d); });
    for (const auto& p : w.Presence)
      attempt("save state", p.MAC, [&] { saveState(*impl_, p.MAC, p.State, p.LastSeen); });
    for (const auto& e : w.Events) attempt("append event", e.MAC, [&] { appendEvent(*impl_, e); });
    for (const auto& s : w.Samples)
      attempt("append sample", s.MAC, [&] { appendSample(*impl_, s); });
    tx.commit();
    return {};
  });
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
  if (n <= 0) n = 100;
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<device::Event>> {
    SQLite::Statement q(db,
                        "SELECT seq, ts, level, mac, kind, msg, actor FROM events WHERE kind <> ? "
                        "ORDER BY seq DESC LIMIT ?");
    q.bind(1, kSnapshotKind);
    q.bind(2, n);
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
