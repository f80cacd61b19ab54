// The inside of DB, shared by the files of the store package (and its tests). Not part of
// the package's interface: nothing outside src/store includes it.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "common/error.hpp"
#include "store/db.hpp"

namespace corvane::store {

struct DB::Impl {
  std::mutex mu;  // serialises every use of the one connection, transactions included
  std::optional<SQLite::Database> db;
  // Statements that every discovery reply runs, prepared once: preparing costs about as
  // much as executing. Keyed by the address of the SQL literal. Cleared before closing.
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> prepared;
  // The meta table, mirrored: reads are answered from memory so that they never wait
  // behind a batch of discovery writes. Filled at Open; changed only through SetMeta and
  // DeleteMeta, after their statement succeeded. Guarded by its own mutex.
  std::mutex metaMu;
  std::map<std::string, std::string, std::less<>> meta;

  // How far the history keeper's current step has come (history.cpp); guarded by mu.
  struct HistoryPass {
    bool active = false;    // a pass over every device is under way
    int64_t hoursFrom = 0;  // summarise minutes from here ...
    int64_t hoursTo = 0;    // ... to here (complete hours)
    int64_t daysFrom = 0;   // and hours into days over this stretch
    int64_t daysTo = 0;
    int64_t cursor = 0;        // the last device (telemetry_devices.id) the pass has done
    int64_t eventsFrom = -1;   // the oldest event not yet looked at by the trim; -1: unknown
    int64_t eventsStep = 512;  // events deleted per step (adapted to the step's budget)
    int64_t vacuumPages = 64;  // free pages handed back per step (likewise)
  } history;

  // The prepared statement for sql (a string literal), with no bindings. Use it through a
  // Reuse guard so it is reset (releasing its locks) however the method ends.
  SQLite::Statement& statement(const char* sql) {
    auto& s = prepared[sql];
    if (!s) s = std::make_unique<SQLite::Statement>(*db, sql);
    return *s;
  }

  // Runs f(connection) under the mutex; SQLite's exceptions become the returned error, so
  // no statement failure escapes a method as an exception.
  template <typename F>
  auto run(F&& f) -> std::invoke_result_t<F, SQLite::Database&> {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    std::lock_guard lock(mu);
    if (!db) return R(std::unexpected(Error("database is closed")));
    try {
      return f(*db);
    } catch (const std::exception& e) {
      return R(std::unexpected(Error(e.what())));
    }
  }
};

// Resets a prepared statement and clears its bindings when the scope ends (reset()
// alone keeps the old bindings).
class Reuse {
 public:
  explicit Reuse(SQLite::Statement& s) : s_(s) {}
  ~Reuse() {
    try {
      s_.reset();
      s_.clearBindings();
    } catch (const std::exception&) {
      // reset reports the last step's error again, which the method has already returned.
    }
  }
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;
  SQLite::Statement& operator*() { return s_; }
  SQLite::Statement* operator->() { return &s_; }

 private:
  SQLite::Statement& s_;
};

// Single writes on the prepared statements, without the mutex: the caller holds it (through
// run), inside a transaction or not. They throw SQLite's exceptions.
void saveDevice(DB::Impl& impl, const device::Device& d);
void saveState(DB::Impl& impl, std::string_view mac, device::State state, Time lastSeen);
void appendEvent(DB::Impl& impl, const device::Event& e);
void appendSample(DB::Impl& impl, const device::Sample& s);
// Sets a meta value inside run (the table and its mirror).
void setMetaLocked(DB::Impl& impl, std::string_view key, std::string_view value);

// s with LIKE's wildcards and the escape itself made literal (for a pattern with ESCAPE '\').
[[nodiscard]] std::string likeLiteral(std::string_view s);

// The LIKE pattern (with ESCAPE '\') matching every block reference of a device:
// "<mac>/%", with any %, _ or \ in the MAC matched literally, so a MAC can never widen
// the match to other devices' references.
[[nodiscard]] std::string refPattern(std::string_view mac);

// A device's display label for messages: its name, else its device id; empty when it has
// neither or there is no such row. db may be inside an open transaction.
[[nodiscard]] std::optional<std::string> deviceLabel(SQLite::Database& db, std::string_view mac);

// The schema's migrations in order: entry N-1 takes a file from version N-1 to N.
// Append-only: an existing entry is never edited or reordered.
[[nodiscard]] std::span<const std::string_view> migrations();

// Reads user_version, refuses a file newer than list.size() and applies the missing
// migrations of list in order, each in its own transaction together with its version.
// Open runs it with migrations(); tests run prefixes of it to build old files.
[[nodiscard]] Result<> migrate(SQLite::Database& db, std::span<const std::string_view> list);

}  // namespace corvane::store
