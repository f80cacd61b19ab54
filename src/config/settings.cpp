/*
 * Finds the data folder and reads and writes the settings.json in it. Reading starts from a record
 * of defaults and lays the file's fields over them, which is what lets Save omit values that were
 * not changed. Read and Load share one reader and differ when the file is missing: Load writes the
 * defaults out, Read leaves the disk alone. The folder has to exist before Load can save there,
 * and DataDir creates it.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::config {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

Result<> makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail("mkdir {}: {}", p.string(), ec.message());
  return {};
}

// Reads one field over its default: absent or null keeps it, a value of another type fails.
template <typename T>
Result<> field(const OJson& doc, std::string_view key, T& out) {
  // Goes through all members instead of looking the key up, because names are compared without
  // regard to letter case. With both "addr" and "ADDR" present, the later non-null one wins.
  for (const auto& [k, v] : doc.items()) {
    if (!equalFold(k, key) || v.is_null()) continue;
    try {
      out = v.template get<T>();
    } catch (const nlohmann::json::exception&) {
      return fail("json: cannot unmarshal {} into field {}", v.type_name(), key);
    }
  }
  return {};
}

}  // namespace

Result<std::string> DataDir(const std::string& chosen) {
  if (!chosen.empty()) {
    std::error_code ec;
    // Made absolute so the result no longer depends on the working directory: "./data" chosen in
    // /srv gives /srv/data.
    fs::path abs = fs::absolute(chosen, ec);
    if (ec) return fail("{}: {}", chosen, ec.message());
    if (auto r = makeDirs(abs); !r) return fail(r.error());
    return abs.lexically_normal().string();
  }
  const char* pd = std::getenv("ProgramData");
  fs::path base = (pd != nullptr && *pd != '\0') ? fs::path(pd) : fs::path("/var/lib");
  fs::path dir = base / "Solvanta" / "Corvane";
  if (auto r = makeDirs(dir); !r) return fail(wrap(r.error(), "create data dir {}", dir.string()));
  return dir.string();
}

std::string DBPath(const std::string& dir) {
  return (fs::path(dir) / "corvane.db").string();
}

Result<> Settings::Save() const {
  // Read and Load fill in path even when they answer defaults; a Settings built by hand needs it
  // set before saving.
  if (path.empty()) return fail("settings have no path");
  OJson j;
  j["addr"] = Addr;
  j["enabled"] = Enabled;
  j["log_level"] = LogLevel;
  if (!DisabledInterfaces.empty()) j["disabled_interfaces"] = DisabledInterfaces;
  if (!ExtraCIDRs.empty()) j["extra_cidrs"] = ExtraCIDRs;
  j["listen_traffic"] = ListenTraffic;
  if (IncludeLoopback) j["include_loopback"] = true;
  if (FirmwareFeed != kDefaultFirmwareFeed) j["firmware_feed"] = FirmwareFeed;
  if (!FeedCAFile.empty()) j["feed_ca_file"] = FeedCAFile;
  if (!TrustLocal) j["trust_local"] = false;
  // History and health settings are written only when changed from their defaults.
  const Settings d;
  if (HistoryMinuteHours != d.HistoryMinuteHours) j["history_minute_hours"] = HistoryMinuteHours;
  if (HistoryHourDays != d.HistoryHourDays) j["history_hour_days"] = HistoryHourDays;
  if (HistoryDayDays != d.HistoryDayDays) j["history_day_days"] = HistoryDayDays;
  if (EventsKeepDays != d.EventsKeepDays) j["events_keep_days"] = EventsKeepDays;
  if (EventsMaxRows != d.EventsMaxRows) j["events_max_rows"] = EventsMaxRows;
  if (HealthTempC != d.HealthTempC) j["health_temp_c"] = HealthTempC;
  if (HealthRSSIdBm != d.HealthRSSIdBm) j["health_rssi_dbm"] = HealthRSSIdBm;
  if (HealthRebootsPerDay != d.HealthRebootsPerDay)
    j["health_reboots_per_day"] = HealthRebootsPerDay;
  // Invalid UTF-8 in a value is replaced here; the library's strict handler would throw, while
  // Save reports failures through its Result.
  std::string text = j.dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";

  // A temporary file of this save's own, so two saves at once never write into one file,
  // then a rename: readers see the old file or the new one, never part of one.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkstemp writes the name it picked into tmpl, so tmp below names the real file. It lies beside
  // the target because rename works only within one filesystem.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create {}: {}", tmpl, std::strerror(errno));
  const std::string& tmp = tmpl;
  auto abandon = [&](std::string what) {
    // Saved first, since close and unlink may change errno before the message is made.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("{} {}: {}", what, tmp, std::strerror(err));
  };
  // mkstemp creates the file for its owner alone; this lets others read it, and the mode stays
  // with the file through the rename.
  if (::fchmod(fd, 0644) != 0) return abandon("chmod");
  // write may take only part of the text, so the loop goes on from done; a call interrupted by a
  // signal is repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write");
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so a crash cannot leave an empty settings.json behind.
  if (::fsync(fd) != 0) return abandon("sync");
  // close can still report a write error. abandon must not be used from here on: it would close fd
  // again, and that number may by then belong to a file another thread opened.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", tmp, std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename {} {}: {}", tmp, path, std::strerror(err));
  }
  return {};
}

namespace {

// A missing file is the caller's to handle: it answers ErrNoSettings with the defaults.
const Error ErrNoSettings = Error::sentinel("no settings file");

Result<Settings> readFile(const std::string& dir) {
  Settings s;
  s.path = (fs::path(dir) / "settings.json").string();
  std::ifstream in(s.path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    // Only a file that is really absent counts as no settings. One that exists but cannot be
    // opened is an error, otherwise Load would replace it with defaults.
    if (err == ENOENT || (!fs::exists(s.path, ec) && !ec)) return fail(ErrNoSettings);
    return fail("open {}: {}", s.path, std::strerror(err));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto decoded = decodeOrderedJSON(text);
  if (!decoded) return fail("{}: {}", s.path, decoded.error().message());
  const OJson& doc = *decoded;
  if (!doc.is_object()) return fail("{}: settings must be a JSON object", s.path);
  Result<> r;
  // Each later read runs only while r holds success, so the first bad field ends the chain and is
  // the one reported.
  if (r = field(doc, "addr", s.Addr); r) r = field(doc, "enabled", s.Enabled);
  if (r) r = field(doc, "log_level", s.LogLevel);
  if (r) r = field(doc, "disabled_interfaces", s.DisabledInterfaces);
  if (r) r = field(doc, "extra_cidrs", s.ExtraCIDRs);
  if (r) r = field(doc, "listen_traffic", s.ListenTraffic);
  if (r) r = field(doc, "include_loopback", s.IncludeLoopback);
  if (r) r = field(doc, "firmware_feed", s.FirmwareFeed);
  if (r) r = field(doc, "feed_ca_file", s.FeedCAFile);
  if (r) r = field(doc, "trust_local", s.TrustLocal);
  if (r) r = field(doc, "history_minute_hours", s.HistoryMinuteHours);
  if (r) r = field(doc, "history_hour_days", s.HistoryHourDays);
  if (r) r = field(doc, "history_day_days", s.HistoryDayDays);
  if (r) r = field(doc, "events_keep_days", s.EventsKeepDays);
  if (r) r = field(doc, "events_max_rows", s.EventsMaxRows);
  if (r) r = field(doc, "health_temp_c", s.HealthTempC);
  if (r) r = field(doc, "health_rssi_dbm", s.HealthRSSIdBm);
  if (r) r = field(doc, "health_reboots_per_day", s.HealthRebootsPerDay);
  if (!r) return fail(wrap(r.error(), "{}", s.path));
  // An empty address in the file is treated like a missing one.
  if (s.Addr.empty()) s.Addr = kDefaultAddr;
  return s;
}

}  // namespace

Result<Settings> Read(const std::string& dir) {
  auto s = readFile(dir);
  // A malformed or unreadable file still comes back as an error; only a missing one gives
  // defaults, with path set so a later Save knows its target.
  if (!s && is(s.error(), ErrNoSettings)) {
    Settings defaults;
    defaults.path = (fs::path(dir) / "settings.json").string();
    return defaults;
  }
  return s;
}

Result<Settings> Load(const std::string& dir) {
  auto s = readFile(dir);
  if (!s && is(s.error(), ErrNoSettings)) {
    Settings defaults;
    defaults.path = (fs::path(dir) / "settings.json").string();
    // When the defaults cannot be written, Load fails instead of answering values that are not on
    // disk.
    if (auto r = defaults.Save(); !r) return fail(r.error());
    return defaults;
  }
  return s;
}

}  // namespace corvane::config

namespace corvane::config {

Result<FileLock> LockDataDir(const std::string& dir) {
  // Only a lock already held gets the message about another instance; other failures go back as
  // FileLock reported them.
  auto lock = FileLock::Take((std::filesystem::path(dir) / "corvane.lock").string());
  if (!lock && is(lock.error(), ErrLockHeld))
    return fail("another Corvane is already using the data folder {}", dir);
  return lock;
}

}  // namespace corvane::config
