#include <filesystem>
#include <system_error>

#include "store/impl.hpp"

namespace corvane::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// SQLite's own page cache for the connection, in KiB (SQLite's default is 2000, which a
// fleet of thousands fills and then holds for good). The file's pages stay in the system's
// cache either way, so a page this cache let go of costs a read from memory, not the disk:
// a wave's writes at 4000 devices take no longer (bench/observe_bench), a device's history
// a few tenths of a millisecond longer (bench/history.sh), and the manager keeps 1.5 MB
// less resident.
constexpr int kCacheKiB = 512;

}  // namespace

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail("{}", ec.message());

  auto impl = std::make_unique<Impl>();
  try {
    impl->db.emplace(abs.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
    impl->db->exec("PRAGMA foreign_keys = ON");
    // Reading the schema is the first touch of the file's contents: a file that is not a
    // database fails here.
    (void)impl->db->execAndGet("SELECT count(*) FROM sqlite_master").getInt();
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}", abs.string()));
  }
  // A new file hands freed pages back to the file system bit by bit (the history keeper
  // runs the incremental vacuum): set before its first table, when it costs nothing.
  try {
    if (impl->db->execAndGet("SELECT count(*) FROM sqlite_master").getInt() == 0)
      impl->db->exec("PRAGMA auto_vacuum = INCREMENTAL");
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}", abs.string()));
  }
  // Migrating before switching to WAL leaves a file from a newer build byte for byte as it
  // was; both journal modes commit each migration atomically.
  if (auto migrated = migrate(*impl->db, migrations()); !migrated) return fail(migrated.error());
  // A file made by an earlier build keeps every freed page until it is rebuilt once with
  // the incremental mode on; that rebuild (VACUUM) happens here, once, before the manager
  // serves anything.
  try {
    if (impl->db->execAndGet("PRAGMA auto_vacuum").getInt() != 2) {
      impl->db->exec("PRAGMA auto_vacuum = INCREMENTAL");
      impl->db->exec("VACUUM");
    }
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}: rebuild for incremental vacuum", abs.string()));
  }
  try {
    impl->db->exec("PRAGMA journal_mode = WAL");
    // In WAL mode NORMAL still commits every transaction atomically (a crash never leaves a
    // half-written file) but syncs at checkpoints instead of at every commit; with FULL each
    // discovery reply cost several disk flushes and a wave from a large fleet overflowed
    // the reply queue. A power cut may lose the last commits, never the file's consistency.
    impl->db->exec("PRAGMA synchronous = NORMAL");
    impl->db->exec(fmt::format("PRAGMA cache_size = -{}", kCacheKiB));
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}", abs.string()));
  }
  // A file or folder that cannot be written would otherwise be found out on the first
  // discovery reply, and on every one after it: try a write now and roll it back.
  try {
    SQLite::Transaction probe(*impl->db, SQLite::TransactionBehavior::IMMEDIATE);
    impl->db->exec("CREATE TABLE write_check (x INTEGER)");
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}: the database cannot be written", abs.string()));
  }
  try {
    SQLite::Statement q(*impl->db, "SELECT key, value FROM meta");
    while (q.executeStep())
      impl->meta.insert_or_assign(q.getColumn(0).getText(), q.getColumn(1).getText());
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "open {}", abs.string()));
  }
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

Result<> DB::Close() {
  std::lock_guard lock(impl_->mu);
  try {
    impl_->prepared.clear();
    impl_->db.reset();
    std::lock_guard metaLock(impl_->metaMu);
    impl_->meta.clear();
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return {};
}

void setMetaLocked(DB::Impl& impl, std::string_view key, std::string_view value) {
  SQLite::Statement q(*impl.db,
                      "INSERT INTO meta (key, value) VALUES (?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.bind(1, std::string(key));
  q.bind(2, std::string(value));
  q.exec();
  std::lock_guard lock(impl.metaMu);
  impl.meta.insert_or_assign(std::string(key), std::string(value));
}

Result<> DB::SetMeta(std::string_view key, std::string_view value) {
  return impl_->run([&](SQLite::Database&) -> Result<> {
    setMetaLocked(*impl_, key, value);
    return {};
  });
}

Result<> DB::SaveOTAJob(std::string_view id, std::string_view view) {
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Statement q(db,
                        "INSERT INTO ota_jobs (id, started, view) VALUES (?, ?, ?) "
                        "ON CONFLICT(id) DO UPDATE SET view = excluded.view");
    q.bind(1, std::string(id));
    q.bind(2, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
    q.bind(3, std::string(view));
    q.exec();
    return {};
  });
}

std::optional<std::string> DB::LastOTAJob() {
  std::optional<std::string> out;
  auto r = impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Statement q(db, "SELECT view FROM ota_jobs ORDER BY started DESC, rowid DESC LIMIT 1");
    if (q.executeStep()) out = q.getColumn(0).getString();
    return {};
  });
  if (!r) return std::nullopt;
  return out;
}

std::string DB::Meta(std::string_view key) {
  std::lock_guard lock(impl_->metaMu);
  auto it = impl_->meta.find(key);
  return it == impl_->meta.end() ? std::string() : it->second;
}

Result<> DB::DeleteMeta(std::string_view key) {
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Statement q(db, "DELETE FROM meta WHERE key = ?");
    q.bind(1, std::string(key));
    q.exec();
    std::lock_guard lock(impl_->metaMu);
    if (auto it = impl_->meta.find(key); it != impl_->meta.end()) impl_->meta.erase(it);
    return {};
  });
}

Result<std::vector<std::string>> DB::MetaKeys(std::string_view prefix) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<std::string>> {
    // substr compares bytes: no LIKE pattern for a prefix from outside to escape.
    SQLite::Statement q(db, "SELECT key FROM meta WHERE substr(key, 1, ?) = ? ORDER BY key");
    q.bind(1, static_cast<int64_t>(prefix.size()));
    q.bind(2, std::string(prefix));
    std::vector<std::string> out;
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getText());
    return out;
  });
}

std::string likeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string refPattern(std::string_view mac) {
  return likeLiteral(mac) + "/%";
}

std::optional<std::string> deviceLabel(SQLite::Database& db, std::string_view mac) {
  try {
    SQLite::Statement q(db, "SELECT name, device_id FROM devices WHERE mac = ?");
    q.bind(1, std::string(mac));
    if (!q.executeStep()) return std::nullopt;
    std::string name = q.getColumn(0).getText();
    if (!name.empty()) return name;
    std::string id = q.getColumn(1).getText();
    if (!id.empty()) return id;
  } catch (const std::exception&) {
    // Only used to word messages: the caller falls back to the MAC.
  }
  return std::nullopt;
}

}  // namespace corvane::store
