// The settings of one Corvane instance, kept as settings.json in its data directory, and
// the choice of that directory.
//
// A Settings record belongs to whoever loaded it (the daemon); it takes no lock of its own,
// so its owner changes and saves it under one lock. Save writes a temporary file of its own
// (settings.json.tmp-XXXXXX) and renames it over settings.json, so a reader sees the old
// file or the new one, never part of one, and two saves never share a temporary file.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file_lock.hpp"

namespace corvane::config {

inline constexpr const char* kDefaultAddr = ":8420";
// The maker's server: firmware documents under /firmware/, the profile list.
inline constexpr const char* kDefaultFirmwareFeed = "https://update.solvanta.com";

struct Settings {
  std::string Addr = kDefaultAddr;  // host:port; an empty host means every address
  bool Enabled = true;              // discovery runs; false starts the instance paused
  std::string LogLevel = "info";
  std::vector<std::string> DisabledInterfaces;
  std::vector<std::string> ExtraCIDRs;
  bool ListenTraffic = true;
  bool IncludeLoopback = false;
  std::string FirmwareFeed = kDefaultFirmwareFeed;  // an https base address
  std::string FeedCAFile;  // an extra PEM bundle to trust for the feed, or empty
  // Requests from this machine (a loopback peer) act as the operator without signing in.
  bool TrustLocal = true;
  // How long history is kept: samples a minute apart, hourly and daily summaries, and the
  // event log (by age and by count). Values below 1 read as 1.
  int HistoryMinuteHours = 24;
  int HistoryHourDays = 90;
  int HistoryDayDays = 365;
  int EventsKeepDays = 365;
  int64_t EventsMaxRows = 2'000'000;
  // What puts a device on the health list: a temperature at or over this in the last hour,
  // an average signal at or under this, more reboots than this in 24 hours.
  double HealthTempC = 70;
  int HealthRSSIdBm = -80;
  int HealthRebootsPerDay = 3;

  std::string path;  // the file this record was loaded from and is saved to

  // Writes the record as indented JSON (keys in a fixed order, empty lists, a false
  // include_loopback and a true trust_local left out) through a temporary file renamed into place;
  // a failed write or rename removes the temporary file.
  [[nodiscard]] Result<> Save() const;
};

// The data directory: the chosen one made absolute and created (with its parents), or,
// without a choice, Solvanta/Corvane under $ProgramData (else /var/lib).
[[nodiscard]] Result<std::string> DataDir(const std::string& chosen);
[[nodiscard]] std::string DBPath(const std::string& dir);

// Takes the data directory for this process: an exclusive lock on "corvane.lock" in it,
// held until the returned lock is destroyed (or the process ends), so two managers never
// write one database and one settings file. A second taker gets an error naming the folder.
[[nodiscard]] Result<FileLock> LockDataDir(const std::string& dir);

// Reads settings.json from dir over the defaults without writing anything: a missing file
// gives the defaults (with the path set); an unreadable or undecodable file is an error.
// For those who only look at another instance's settings (the tray, status, launch).
[[nodiscard]] Result<Settings> Read(const std::string& dir);

// Loads settings.json from dir over the defaults. A missing file is created with the
// defaults (and that write's failure returned); a file that does not decode is an error
// naming the file and is left as it is.
[[nodiscard]] Result<Settings> Load(const std::string& dir);

}  // namespace corvane::config
