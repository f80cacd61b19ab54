// What the tray shows, decided apart from the desktop's tray machinery (tray.cpp) so it
// can be read and tested on its own: the menu's texts, the state label and which items
// may be used, and the one-tray-per-user claim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file_lock.hpp"

namespace corvane::cli {

struct TrayItemText {
  const char* title;
  const char* tooltip;  // empty: none
};

inline constexpr TrayItemText kTrayOpen{"Open Corvane", "Open the interface in a browser"};
inline constexpr TrayItemText kTrayStart{"Start service", "Start the background service"};
inline constexpr TrayItemText kTrayStop{"Stop service", "Stop it — the interface goes with it"};
inline constexpr TrayItemText kTrayBoot{"Start at boot",
                                        "Off leaves it installed and startable from here"};
inline constexpr TrayItemText kTrayQuit{"Stop Corvane and close",
                                        "Stops the service, then closes this icon"};
inline constexpr const char* kTrayChecking = "Checking…";
inline constexpr const char* kTrayStopping = "Stopping…";
inline constexpr const char* kTrayTooltip = "Solvanta Corvane";
inline constexpr const char* kTrayAlreadyRunning = "The Corvane tray is already running.";

// The tray's state after a refresh.
struct TrayView {
  std::string status;   // the status item's title: the state label
  std::string tooltip;  // "Solvanta Corvane — " and the label
  bool open = false;
  bool start = false;
  bool stop = false;
  bool boot = false;         // "Start at boot" may be used
  bool bootChecked = false;  // and is checked
};

// The state label for a service state text and whether the page answers.
[[nodiscard]] std::string stateLabel(const std::string& state, bool answering);
// autostart: whether the service starts at boot, or an error when that cannot be read.
[[nodiscard]] TrayView trayView(const std::string& state, bool answering,
                                const Result<bool>& autostart);
// The address the tray probes and opens: the settings' addr, ":8420" when empty.
[[nodiscard]] std::string addrOrDefault(const std::string& addr);

// Where the tray's program may lie for the corvane executable at exe, in the order to try:
// beside it (a build tree), then in lib/corvane under its prefix (/usr/bin/corvane:
// /usr/lib/corvane/corvane-tray). A program of its own, so GTK and the libraries it brings
// are never loaded into the manager.
[[nodiscard]] std::vector<std::string> trayPrograms(const std::string& exe);

// The lock file of this user's tray: $XDG_RUNTIME_DIR/corvane/tray.lock, or empty when
// there is no runtime folder.
[[nodiscard]] std::string trayLockPath();
// Takes the tray lock (flock, held while the returned lock lives; the kernel drops it when
// the tray ends however it ends). Nothing when another tray holds it; a held-nothing lock
// when there is no lock file to take (the tray then runs without one).
[[nodiscard]] std::optional<FileLock> claimTray(const std::string& lockPath);

}  // namespace corvane::cli
