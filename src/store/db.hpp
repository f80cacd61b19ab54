// DB: the fleet's SQLite file — devices, telemetry, the event log, stored configurations,
// groups and applied addresses — and the registry's Store.
//
// Open creates or opens the file, brings its schema forward to kSchemaVersion (each
// migration commits together with its version number, so a file is always at some whole
// version) and refuses a file written by a newer build without touching it.
//
// Ownership and threads: a DB holds exactly one SQLite connection and nothing else. It is
// shared by reference by every task of the process; each method takes the DB's mutex for
// the length of its statements, so statements and transactions of different tasks never
// interleave on the connection. A transaction (forgetting a device, a migration) therefore
// blocks every other method until it ends. The busy timeout (5 s) only matters when
// another process holds a lock on the same file.
//
// Errors: every method returns the SQLite error it meets, unchanged, except where noted.
// Times are stored as Unix seconds; 0 or less reads back as the zero time ("never").
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "device/device.hpp"
#include "device/store.hpp"
#include "plan/plan.hpp"

namespace corvane::store {

// Migrations this build knows; a file at a higher version is refused.
inline constexpr int kSchemaVersion = 16;

using device::ErrNoSuchDevice;
// A file written by a newer build (Open): nothing here may touch it, and starting again
// does not change that.
inline const Error ErrNewerSchema = Error::sentinel("database written by a newer Corvane");
// A lookup that found nothing (LastConfigSnapshot).
inline const Error ErrNoRows = Error::sentinel("no rows");

// A device's stored configuration document.
struct LastConfig {
  std::string JSON;           // the configuration document
  std::string Personalities;  // the device's personality list (JSON)
  Time ReadAt;                // the last read; the Unix epoch (the zero time) when never read
};

inline const Error ErrNoSuchGroup = Error::sentinel("no such group");
inline const Error ErrAlreadyPatched = Error::sentinel("already patched");
// A group of a project refused by the group rules (OpenProject).
inline const Error ErrGroupRefused = Error::sentinel("group refused");

// One configuration just read from a device, for SaveLastConfigs.
struct ConfigRead {
  std::string MAC;
  std::string JSON;
  std::string Personalities;
};

// The newest "config.snapshot" event of a device: what undo goes back to.
struct ConfigSnapshot {
  std::string JSON;
  Time TS;
};

// How long each resolution of telemetry and the event log are kept (settings).
struct HistoryLimits {
  std::chrono::hours minutes{24};     // one sample a minute
  std::chrono::hours hours{90 * 24};  // hourly summaries
  std::chrono::hours days{365 * 24};  // daily summaries
  std::chrono::hours events{365 * 24};
  int64_t maxEvents = 2'000'000;
};

enum class Resolution { Minute, Hour, Day };
[[nodiscard]] std::string_view resolutionName(Resolution r);
[[nodiscard]] int64_t resolutionSeconds(Resolution r);
// The finest resolution whose data reaches back to from at now: minutes while from lies
// within the minute limit, then hours, then days.
[[nodiscard]] Resolution resolutionFor(Time from, Time now, const HistoryLimits& lim);

// Telemetry over one stretch of time: `samples` samples from ts on. Temperatures are in
// tenths of a degree; sums, so stretches add up exactly (the average is sum / samples).
struct TelemetryPoint {
  int64_t ts = 0;  // Unix seconds
  int64_t samples = 0;
  int64_t tempMin = 0, tempSum = 0, tempMax = 0;
  int64_t rssiMin = 0, rssiSum = 0, rssiMax = 0;
  int64_t fpsMin = 0, fpsSum = 0, fpsMax = 0;
  // Adds o, a stretch of the same bucket.
  void merge(const TelemetryPoint& o);
};

// One device-day's hourly summaries as telemetry_hour holds them: for each hour, oldest
// first, its number in the day (0 to 23) and its ten figures (samples; temperature minimum,
// sum, maximum; signal; frame rate), each a zigzag varint. day is the day's first second.
[[nodiscard]] std::string packHours(int64_t day, const std::vector<TelemetryPoint>& hours);

// A time the device was offline: from its offline event to the next online one (to is
// the zero time while it is still offline).
struct OfflineSpan {
  Time from, to;
};

// One device's last hour as the health summary reads it.
struct RecentTelemetry {
  std::string mac;
  double maxTemp = 0;  // degrees
  Time maxTempAt;
  std::optional<double> avgRSSI;  // over readings other than 0 (no radio); none without
};

// What the event log is searched by; empty fields match everything.
struct EventFilter {
  std::string level;   // "info", "warn", "error"
  std::string kind;    // a prefix of the kind ("device.")
  std::string mac;     // the device, exactly as stored
  std::string text;    // found anywhere in the message, without regard to ASCII case
  int64_t before = 0;  // only events numbered below this (paging back); 0: no bound
  int n = 100;         // at most this many (<= 0: 100)
};

class DB final : public device::Store {
 public:
  // Opens or creates the file at path (made absolute first) with WAL journaling, a 5000 ms
  // busy timeout and foreign keys enforced, and migrates it to kSchemaVersion.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; later calls fail with "database is closed". Idempotent.
  Result<> Close();

  // Upsert of one key/value pair in meta.
  [[nodiscard]] Result<> SetMeta(std::string_view key, std::string_view value);
  // The value under key; "" when there is none or the database is closed. Answered from
  // memory (the table is read at Open), so it never waits behind another statement.
  [[nodiscard]] std::string Meta(std::string_view key);
  // Removes key; no error when it is not there.
  [[nodiscard]] Result<> DeleteMeta(std::string_view key);
  // Every key that starts with prefix (matched literally), in byte order.
  [[nodiscard]] Result<std::vector<std::string>> MetaKeys(std::string_view prefix);

  // Firmware rollouts: a job's view (JSON) stored as it changes, and the newest one.
  [[nodiscard]] Result<> SaveOTAJob(std::string_view id, std::string_view view);
  [[nodiscard]] std::optional<std::string> LastOTAJob();

  // Store, as the registry uses it.
  [[nodiscard]] Result<std::vector<device::Device>> LoadDevices() override;
  // Insert or update by MAC; the first insert fixes first_seen, and the stored
  // configuration columns are never touched.
  [[nodiscard]] Result<> SaveDevice(const device::Device& d) override;
  [[nodiscard]] Result<> SaveState(std::string_view mac, device::State state,
                                   Time lastSeen) override;
  // Seq is ignored (the table numbers events); an empty MAC is stored as NULL.
  [[nodiscard]] Result<> AppendEvent(const device::Event& e) override;
  // Replaces a sample of the same device in the same second.
  [[nodiscard]] Result<> AppendSample(const device::Sample& s) override;
  // In one transaction: counts what goes, removes the device's group blocks and applied
  // addresses (references matched by MAC without regard to ASCII case), deletes the row
  // and, through the foreign key, its telemetry. Its events are counted but kept.
  // ErrNoSuchDevice, with nothing changed, when there is no row.
  [[nodiscard]] Result<device::Removed> ForgetDevice(std::string_view mac) override;
  // The whole batch in one transaction, with each write's failure (a constraint, say)
  // confined to that write. When the transaction itself cannot begin or commit, every
  // write is reported failed with that error.
  [[nodiscard]] std::vector<device::WriteFailure> Write(const device::Writes& w) override;

  // The newest n events (n <= 0: 100), newest first, configuration snapshots left out.
  [[nodiscard]] Result<std::vector<device::Event>> Events(int n);
  // The newest events matching f, newest first, configuration snapshots left out. Every
  // value is bound, never spliced into the SQL; LIKE's wildcards in the kind and the text
  // match literally.
  [[nodiscard]] Result<std::vector<device::Event>> FindEvents(const EventFilter& f);

  // History (history.cpp). A device's telemetry between from and to at resolution res,
  // oldest first: stored summaries where they exist, the finer rows summarised on the fly
  // for the stretch not summarised yet. Empty for a device without telemetry.
  [[nodiscard]] Result<std::vector<TelemetryPoint>> Telemetry(std::string_view mac, Resolution res,
                                                              Time from, Time to);
  // When the device rebooted between from and to, both included (its "device.rebooted"
  // events), oldest
  // first, at most 1000.
  [[nodiscard]] Result<std::vector<Time>> Reboots(std::string_view mac, Time from, Time to);
  // When the device was offline between from and to, from its presence events (a span
  // that began earlier starts at from), oldest first, at most 1000.
  [[nodiscard]] Result<std::vector<OfflineSpan>> OfflineSpans(std::string_view mac, Time from,
                                                              Time to);
  // Every device with samples since `since`: its hottest reading and average signal.
  [[nodiscard]] Result<std::vector<RecentTelemetry>> RecentTelemetryAll(Time since);
  // Reboot events per device since `since`.
  [[nodiscard]] Result<std::map<std::string, int64_t>> RebootCounts(Time since);
  // One short step of keeping history within its limits: summarising complete hours and
  // days, deleting what is past its limit, trimming the event log, handing free pages back
  // to the file system. Each step holds the connection for about `budget` at most (a
  // single device's rows take what they take), so a registry write waits little; true
  // while more work waits (call again after a pause), false when all is done until the
  // next hour begins. Progress is kept in meta: a stop at any point loses nothing.
  [[nodiscard]] Result<bool> KeepHistory(const HistoryLimits& lim, Time now,
                                         std::chrono::milliseconds budget);
  // The file's size in bytes, pages in use and pages free (for the benchmark and tests).
  struct FileSize {
    int64_t bytes = 0, pages = 0, freePages = 0;
  };
  [[nodiscard]] Result<FileSize> Size();
  // ErrNoRows when the device has no snapshot.
  [[nodiscard]] Result<ConfigSnapshot> LastConfigSnapshot(std::string_view mac);

  // The three below update an existing row only; for an unknown MAC they change nothing
  // and report no error.
  // A document just read from the device, stamped with the current time.
  [[nodiscard]] Result<> SaveLastConfig(std::string_view mac, std::string_view json,
                                        std::string_view personalities);
  // Many reads at once, in one transaction, all stamped with the current time.
  [[nodiscard]] Result<> SaveLastConfigs(const std::vector<ConfigRead>& reads);
  // A document the operator wants the device to have; the read time stays as it was.
  [[nodiscard]] Result<> SaveWantedConfig(std::string_view mac, std::string_view json);
  [[nodiscard]] Result<> SavePersonalities(std::string_view mac, std::string_view personalities);
  // Groups (groups.cpp). Members come back in their stored order.
  [[nodiscard]] Result<std::vector<plan::Group>> ListGroups();  // by name
  // ErrNoSuchGroup when the id has no row.
  [[nodiscard]] Result<plan::Group> GetGroup(std::string_view id);
  // Validates and normalises g (name trimmed; budget outside 1..512 is 512; an empty
  // boundary is "block"; an IP step of 0 is 1; a start channel of 0 is 1), refuses ranges
  // the allocator cannot use and a block another group holds, then creates the group (new
  // ID and Created) when g.ID is empty or updates it (ErrNoSuchGroup when gone), and
  // replaces its members. Empty and repeated refs are skipped; applied addresses of
  // members that left are dropped.
  [[nodiscard]] Result<> SaveGroup(plan::Group& g);
  // SaveGroup's checks and normalisation alone, without the database.
  [[nodiscard]] static Result<> CheckGroup(plan::Group& g);
  // Opening a project, in one transaction: adds the devices given (their rows, wanted
  // configuration and personalities; the caller then announces them through the registry),
  // deletes every group and saves groups in order as new ones (IDs cleared; Created kept
  // unless zero). Every group is checked first; a refusal ("group <name>: ...") or any
  // error leaves the database as it was.
  struct ProjectDevice {
    device::Device device;
    std::string wanted;         // configuration document to hold, or empty
    std::string personalities;  // personality list, or empty
  };
  [[nodiscard]] Result<> OpenProject(const std::vector<ProjectDevice>& add,
                                     std::vector<plan::Group>& groups);
  [[nodiscard]] Result<> DeleteGroup(std::string_view id);
  // The groups holding any block of the device; empty on any error.
  [[nodiscard]] std::vector<std::string> GroupIDsOf(std::string_view mac);
  [[nodiscard]] Result<std::map<std::string, alloc::Address>> GroupApplied(std::string_view id);
  // Adds or replaces the addresses, all stamped with the current time.
  [[nodiscard]] Result<> RecordApplied(std::string_view id,
                                       const std::map<std::string, alloc::Address>& applied);
  // Moves every member ref and applied address of device from onto device to, keeping the
  // block keys; the number of rows changed. ErrAlreadyPatched when to is in a group.
  [[nodiscard]] Result<int64_t> RebindRefs(std::string_view from, std::string_view to);

  // The stored configuration when the row exists and holds a document; errors read as none.
  [[nodiscard]] std::optional<store::LastConfig> LastConfig(std::string_view mac);

  struct Impl;  // the connection; defined in store/impl.hpp for the package's own files

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::store
