// The manager as a system service under systemd: the unit corvane.service, its state and
// start at boot as systemd reports them, the changes that need root (install, uninstall,
// start, stop, enable, disable), consent through polkit for a user who lacks root, and the
// service's own run (the daemon, announced to systemd when ready and when stopping).
//
// Nothing here keeps state between calls: each operation asks systemd (through systemctl,
// whose path the Systemd record names) or reads the unit file again, so several threads may
// call them at once. The service runs as the unprivileged account "corvane", never as root:
// a fault in a path or in parsing then writes only where that account may.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"

namespace corvane::svc {

// The service as it is named to people (in every message) and to systemd.
inline constexpr const char* kServiceName = "SolvantaCorvane";
inline constexpr const char* kDisplayName = "Solvanta Corvane";
inline constexpr const char* kDescription =
    "Discovers and manages Solvanta lighting devices on the local network, and serves the "
    "browser interface.";
inline constexpr const char* kUnitName = "corvane.service";
inline constexpr const char* kAccount = "corvane";
// The service's data folder unless install is given another: systemd's StateDirectory.
inline constexpr const char* kDefaultDataDir = "/var/lib/corvane";

// Service state texts.
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kStopping = "stopping";
inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kNotInstalled = "not installed";

// Where systemd and its helpers are. The defaults are the system's; tests point them at
// stand-ins and a unit folder of their own.
struct Systemd {
  std::string systemctl = "/usr/bin/systemctl";
  // Where install writes the unit and uninstall removes it.
  std::string unitDir = "/etc/systemd/system";
  // Where the unit is looked for when systemd cannot say (it does not run): the folder
  // above first, then the package's.
  std::vector<std::string> searchDirs = {"/etc/systemd/system", "/lib/systemd/system",
                                         "/usr/lib/systemd/system"};
  std::string useradd = "/usr/sbin/useradd";
};

// The unit file for the program at exe keeping its data in dataDir. A data folder outside
// kDefaultDataDir is named writable (ReadWritePaths) and, under a home folder, makes the
// home folders read-only rather than hidden.
[[nodiscard]] std::string UnitFile(const std::string& exe, const std::string& dataDir);
// One word of a unit's command line, quoted so that systemd hands it over unchanged: in
// double quotes, with \ and " escaped, % doubled (specifiers) and $ doubled (variables).
[[nodiscard]] std::string quoteExecWord(const std::string& word);
// The words of a command line as systemd reads them: the inverse of quoteExecWord, and of
// plain unquoted words.
[[nodiscard]] Result<std::vector<std::string>> splitExecLine(const std::string& line);
// The -data folder of the ExecStart line in a unit's text; empty when it has none.
[[nodiscard]] std::string unitDataDir(const std::string& unitText);
// Refuses folders systemd cannot take on a command line (control characters) and relative
// ones; the message names the folder.
[[nodiscard]] Result<> checkDataDir(const std::string& dir);

// Maps systemd's ActiveState of a loaded unit to a state text.
[[nodiscard]] std::string stateText(const std::string& activeState);

class Service {
 public:
  explicit Service(Systemd sd = {}) : sd_(std::move(sd)) {}

  // Writes the unit (refused when systemd or the unit folder already has one: "service %s
  // already exists"), makes the account and hands it the data folder (0750), reloads
  // systemd, enables the unit and starts it ("installed, but failed to start: %w").
  [[nodiscard]] Result<> Install(const std::string& exe, const std::string& dataDir) const;
  // Fails, with the elevation hint, when this process may not write the unit folder, and
  // with "service %s already exists" when systemd or a unit folder has the unit: checked
  // before anything (the data folder) is made.
  [[nodiscard]] Result<> CanRegister() const;
  // Stops the service (its result ignored), disables it, removes the unit file and reloads.
  // The data folder stays.
  [[nodiscard]] Result<> Uninstall() const;
  [[nodiscard]] Result<> Start() const;
  [[nodiscard]] Result<> Stop() const;

  // The state text as systemd reports it, readable without rights: "not installed" when
  // systemd cannot be asked or knows no such unit; a failed unit is "stopped".
  [[nodiscard]] Result<std::string> StatusNoElevation() const;
  [[nodiscard]] Result<std::string> Status() const { return StatusNoElevation(); }
  // Whether systemd starts the unit at boot (enabled); "%s is not installed: %w" otherwise.
  [[nodiscard]] Result<bool> AutostartOn() const;
  // Enables or disables the unit; it stays installed and startable either way.
  [[nodiscard]] Result<> SetAutostart(bool on) const;

  // The data folder the unit runs with (its ExecStart's -data), or kDefaultDataDir when no
  // unit is found: what the tray, launch and status read the service's settings from.
  [[nodiscard]] std::string DataDir() const;
  // The unit file's path as systemd or the search folders know it; empty without one.
  [[nodiscard]] std::string UnitPath() const;

 private:
  struct Show;
  [[nodiscard]] Result<Show> show() const;
  [[nodiscard]] Result<> systemctl(const std::vector<std::string>& args) const;
  [[nodiscard]] Result<> ensureAccount() const;

  Systemd sd_;
};

// True when this process was started by systemd as a service (its parent is the system's
// service manager and systemd gave it an invocation id).
[[nodiscard]] bool runningAsService();
// err unchanged for a service; otherwise err followed by how to get the rights (sudo) or
// do without them (a portable instance), naming the executable's base name.
[[nodiscard]] Error elevationHint(const Error& err, const std::string& exeBase);
[[nodiscard]] Error elevationHint(const Error& err);

// Runs exe with args as root after the administrator's consent (pkexec, the program's
// absolute path and the arguments as they are, no shell), and waits for it. Refused or
// failed consent, and a failure of the program itself, are errors. Blocks: callers that
// must not wait run it on a thread of their own.
[[nodiscard]] Result<> runElevated(const std::string& exe, const std::vector<std::string>& args,
                                   const std::string& pkexec = "/usr/bin/pkexec");

// The exit status of a run-service that starting again cannot mend (a database written by a
// newer Corvane): the unit names it in RestartPreventExitStatus, so systemd leaves the unit
// failed instead of starting it every second. 78 is EX_CONFIG of sysexits.h.
inline constexpr int kExitNoRestart = 78;
[[nodiscard]] bool restartCannotHelp(const Error& err);

// The service's run: refuses root, makes the data folder 0750 and the database 0600, starts
// the daemon, tells systemd it is ready (sd_notify READY=1; nothing without NOTIFY_SOCKET),
// waits for SIGTERM or SIGINT, tells systemd it is stopping and stops the daemon.
[[nodiscard]] Result<> RunService(const std::string& dir, config::Settings settings, Logger log);

// A program run to its end: exit status (or 128 + signal) and standard output.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs path with args (argv, no shell), standard input from /dev/null; an error only when
// it cannot be started.
[[nodiscard]] Result<Ran> runProgram(const std::string& path, const std::vector<std::string>& args);

// This executable's absolute path (/proc/self/exe).
[[nodiscard]] Result<std::string> executablePath();

}  // namespace corvane::svc
