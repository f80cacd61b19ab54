// The devices table: the registry's records, forgetting, and each device's stored
// configuration document.
#include <chrono>

#include "common/ip.hpp"
#include "store/impl.hpp"

namespace corvane::store {

using device::Device;

namespace {

// The column order is a contract with scanDevice, which reads by position: a column added in the
// middle shifts every index after it. The state column is not selected, so a loaded device keeps
// the default State of a fresh Device, whatever was last saved. The stored configuration columns
// are left to LastConfig.
constexpr const char* kLoadDevices =
    "SELECT mac, device_id, name, fixture, board, fw, fw_base, last_ip, last_mode, last_iface, "
    "mdns, adopted, expected, first_seen, last_seen, notes, cfg_rev, cfg_hash, planned, "
    "plan_config, plan_personalities FROM devices";

// Every column but the three configuration ones; a conflict updates all but mac and
// first_seen, so the first save fixes when the device was first seen.
constexpr const char* kSaveDevice =
    "INSERT INTO devices (mac, device_id, name, fixture, board, fw, fw_base, last_ip, "
    "last_mode, last_iface, adopted, expected, first_seen, last_seen, state, notes, cfg_rev, "
    "cfg_hash, planned, plan_config, plan_personalities, mdns) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(mac) DO UPDATE SET device_id = excluded.device_id, name = excluded.name, "
    "fixture = excluded.fixture, board = excluded.board, fw = excluded.fw, "
    "fw_base = excluded.fw_base, last_ip = excluded.last_ip, last_mode = excluded.last_mode, "
    "last_iface = excluded.last_iface, adopted = excluded.adopted, "
    "expected = excluded.expected, last_seen = excluded.last_seen, state = excluded.state, "
    "notes = excluded.notes, cfg_rev = excluded.cfg_rev, cfg_hash = excluded.cfg_hash, "
    "planned = excluded.planned, plan_config = excluded.plan_config, "
    "plan_personalities = excluded.plan_personalities, mdns = excluded.mdns";

// A MAC without a row matches nothing, so the update changes nothing and raises no error.
constexpr const char* kSaveState = "UPDATE devices SET state = ?, last_seen = ? WHERE mac = ?";

// A NULL column reads as the empty string, so callers cannot tell NULL from stored empty text.
std::string text(const SQLite::Statement& q, int col) {
  return q.getColumn(col).getText();
}

// Reads the current row of a kLoadDevices statement; the caller must have stepped onto a row
// first.
Device scanDevice(const SQLite::Statement& q) {
  Device d;
  d.MAC = text(q, 0);
  d.ID = text(q, 1);
  d.Name = text(q, 2);
  d.Fixture = text(q, 3);
  d.Board = text(q, 4);
  d.FW = text(q, 5);
  d.FWBase = text(q, 6);
  // Text that does not parse as an address leaves LastIP at its default instead of failing the
  // whole load. saveDevice writes an empty string for an address that is not valid.
  if (auto ip = parseIPv4(text(q, 7))) d.LastIP = *ip;
  d.LastMode = text(q, 8);
  d.LastIface = text(q, 9);
  d.MDNS = text(q, 10);
  d.Adopted = q.getColumn(11).getInt64() != 0;
  d.Expected = q.getColumn(12).getInt64() != 0;
  d.FirstSeen = fromUnix(q.getColumn(13).getInt64());
  d.LastSeen = fromUnix(q.getColumn(14).getInt64());
  d.Notes = text(q, 15);
  // Revision and hash are unsigned 32-bit values kept in SQLite's signed 64-bit integers. Reading
  // 64 bits and then narrowing brings back values above 2147483647 unchanged; 4294967295, for one,
  // survives the round trip.
  d.CfgRev = static_cast<uint32_t>(q.getColumn(16).getInt64());
  d.CfgHash = static_cast<uint32_t>(q.getColumn(17).getInt64());
  d.Planned = q.getColumn(18).getInt64() != 0;
  d.PlanConfig = text(q, 19);
  d.PlanPersonalities = text(q, 20);
  return d;
}

// The query must take one parameter and be a bare count(*). Such an aggregate yields exactly one
// row even when nothing matches, so the step's result needs no check and no match reads as 0.
int64_t count(SQLite::Database& db, const char* sql, const std::string& arg) {
  SQLite::Statement q(db, sql);
  q.bind(1, arg);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Runs an UPDATE of the devices table: no row for the MAC is no error.
Result<> updateRow(DB::Impl& impl, const char* sql, std::initializer_list<std::string> args) {
  return impl.run([&](SQLite::Database& db) -> Result<> {
    SQLite::Statement q(db, sql);
    // SQLite numbers parameters from 1, so the arguments must be listed in the order of the
    // placeholders, with the MAC of the WHERE clause last.
    int i = 1;
    for (const auto& a : args) q.bind(i++, a);
    q.exec();
    return {};
  });
}

}  // namespace

// The query has no ORDER BY, so callers must not rely on the order of the devices.
Result<std::vector<Device>> DB::LoadDevices() {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<Device>> {
    SQLite::Statement q(db, kLoadDevices);
    std::vector<Device> out;
    while (q.executeStep()) out.push_back(scanDevice(q));
    return out;
  });
}

// Shared by SaveDevice and DB::Write, both of which call it from inside run; it neither enters run
// nor opens a transaction itself. A failed statement leaves as an exception, which Write catches
// to confine the failure to this one device.
void saveDevice(DB::Impl& impl, const Device& d) {
  Reuse stmt(impl.statement(kSaveDevice));
  auto& q = *stmt;
  // The numbers follow the column list of kSaveDevice, not that of kLoadDevices: mdns is parameter
  // 22 here but column 10 there, and state, parameter 15, has no counterpart in the load.
  q.bind(1, d.MAC);
  q.bind(2, d.ID);
  q.bind(3, d.Name);
  q.bind(4, d.Fixture);
  q.bind(5, d.Board);
  q.bind(6, d.FW);
  q.bind(7, d.FWBase);
  q.bind(8, d.LastIP.valid() ? d.LastIP.str() : std::string());
  q.bind(9, d.LastMode);
  q.bind(10, d.LastIface);
  q.bind(11, int64_t{d.Adopted});
  q.bind(12, int64_t{d.Expected});
  q.bind(13, toUnix(d.FirstSeen));
  q.bind(14, toUnix(d.LastSeen));
  q.bind(15, std::string(device::stateText(d.State)));
  q.bind(16, d.Notes);
  q.bind(17, int64_t{d.CfgRev});
  q.bind(18, int64_t{d.CfgHash});
  q.bind(19, int64_t{d.Planned});
  q.bind(20, d.PlanConfig);
  q.bind(21, d.PlanPersonalities);
  q.bind(22, d.MDNS);
  q.exec();
}

// Like saveDevice, this runs inside the caller's run and reports failure by exception, so Write
// can batch it with other writes.
void saveState(DB::Impl& impl, std::string_view mac, device::State state, Time lastSeen) {
  Reuse stmt(impl.statement(kSaveState));
  auto& q = *stmt;
  q.bind(1, std::string(device::stateText(state)));
  q.bind(2, toUnix(lastSeen));
  q.bind(3, std::string(mac));
  q.exec();
}

Result<> DB::SaveDevice(const Device& d) {
  return impl_->run([&](SQLite::Database&) -> Result<> {
    saveDevice(*impl_, d);
    return {};
  });
}

Result<> DB::SaveState(std::string_view mac, device::State state, Time lastSeen) {
  return impl_->run([&](SQLite::Database&) -> Result<> {
    saveState(*impl_, mac, state, lastSeen);
    return {};
  });
}

Result<device::Removed> DB::ForgetDevice(std::string_view macView) {
  const std::string mac(macView);
  const std::string refs = refPattern(mac);
  return impl_->run([&](SQLite::Database& db) -> Result<device::Removed> {
    // Rolled back by its destructor on the refusal below or any exception.
    SQLite::Transaction tx(db);
    device::Removed r;
    // DISTINCT because a device may hold several blocks of one group: two blocks in the same group
    // still give its name once. This must run before the blocks are deleted, or the join would
    // find nothing.
    SQLite::Statement groups(db,
                             "SELECT DISTINCT g.name FROM device_groups g "
                             "JOIN group_blocks b ON b.group_id = g.id "
                             "WHERE b.ref LIKE ? ESCAPE '\\' ORDER BY g.name");
    groups.bind(1, refs);
    while (groups.executeStep()) r.Groups.push_back(groups.getColumn(0).getText());
    // Counted before the devices row goes, since the telemetry goes with it and would then count
    // as 0. For a device that never had a sample the subquery is NULL, the comparison matches
    // nothing and the count is 0.
    r.Telemetry = count(db,
                        "SELECT count(*) FROM telemetry WHERE dev = "
                        "(SELECT id FROM telemetry_devices WHERE mac = ?)",
                        mac);
    r.Events = count(db, "SELECT count(*) FROM events WHERE mac = ?", mac);

    SQLite::Statement applied(db, "DELETE FROM group_applied WHERE ref LIKE ? ESCAPE '\\'");
    applied.bind(1, refs);
    applied.exec();
    SQLite::Statement blocks(db, "DELETE FROM group_blocks WHERE ref LIKE ? ESCAPE '\\'");
    blocks.bind(1, refs);
    blocks.exec();
    SQLite::Statement row(db, "DELETE FROM devices WHERE mac = ?");
    row.bind(1, mac);
    // exec returns the rows this DELETE removed itself, without those removed through foreign
    // keys, so 0 means there was no such device. Returning before the commit also undoes the two
    // deletes above, so references to a MAC without a row stay in place.
    if (row.exec() == 0) return fail(ErrNoSuchDevice);
    tx.commit();
    return r;
  });
}

Result<> DB::SaveLastConfig(std::string_view mac, std::string_view json,
                            std::string_view personalities) {
  const int64_t now = toUnix(std::chrono::system_clock::now());
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Statement q(db,
                        "UPDATE devices SET config_json = ?, config_pers_json = ?, "
                        "config_read_at = ? WHERE mac = ?");
    q.bind(1, std::string(json));
    q.bind(2, std::string(personalities));
    q.bind(3, now);
    q.bind(4, std::string(mac));
    q.exec();
    return {};
  });
}

Result<> DB::SaveLastConfigs(const std::vector<ConfigRead>& reads) {
  const int64_t now = toUnix(std::chrono::system_clock::now());
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    // An exception at any document rolls back the whole batch, so either every read is stored or
    // none is. A MAC without a row is no exception: its update matches nothing and the loop goes
    // on.
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "UPDATE devices SET config_json = ?, config_pers_json = ?, "
                        "config_read_at = ? WHERE mac = ?");
    for (const auto& r : reads) {
      q.bind(1, r.JSON);
      q.bind(2, r.Personalities);
      q.bind(3, now);
      q.bind(4, r.MAC);
      q.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
      // this the second document would fail.
      q.reset();
    }
    tx.commit();
    return {};
  });
}

Result<> DB::SaveWantedConfig(std::string_view mac, std::string_view json) {
  // Leaves config_read_at alone, so the read time still tells when the device itself was last
  // read, not when this document was set.
  return updateRow(*impl_, "UPDATE devices SET config_json = ? WHERE mac = ?",
                   {std::string(json), std::string(mac)});
}

Result<> DB::SavePersonalities(std::string_view mac, std::string_view personalities) {
  return updateRow(*impl_, "UPDATE devices SET config_pers_json = ? WHERE mac = ?",
                   {std::string(personalities), std::string(mac)});
}

std::optional<store::LastConfig> DB::LastConfig(std::string_view mac) {
  auto got = impl_->run([&](SQLite::Database& db) -> Result<std::optional<store::LastConfig>> {
    SQLite::Statement q(
        db, "SELECT config_json, config_pers_json, config_read_at FROM devices WHERE mac = ?");
    q.bind(1, std::string(mac));
    if (!q.executeStep()) return std::nullopt;
    // A document held before any read has config_read_at 0: the Unix epoch, which is also
    // what Time takes for never.
    store::LastConfig c{.JSON = text(q, 0),
                        .Personalities = text(q, 1),
                        .ReadAt = fromUnix(q.getColumn(2).getInt64())};
    // A row can exist without a document, for instance when only SavePersonalities has filled it;
    // that counts as no configuration, and the personalities are not returned either.
    if (c.JSON.empty()) return std::nullopt;
    return c;
  });
  // Two layers are flattened here: a failed Result becomes nullopt, while a successful one hands
  // on its own optional, which may be empty too. Callers cannot tell an error from a missing
  // configuration.
  return got ? *got : std::nullopt;
}

}  // namespace corvane::store
