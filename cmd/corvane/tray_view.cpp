/*
 * Turns a service state text, the page's answer and the autostart setting into the labels and
 * flags the menu applies, and holds the path and lock rules for starting a tray. Nothing here
 * keeps state between calls. trayView builds on stateLabel, and claimTray takes the path
 * trayLockPath made, the empty one included.
 */
#include "tray_view.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "svc/svc.hpp"

namespace corvane::cli {

std::string stateLabel(const std::string& state, bool answering) {
  if (answering) return state == svc::kRunning ? "Running" : "Running (not as a service)";
  if (state == svc::kRunning) return "Service running, interface not answering";
  // Every other state text lands here: tray.cpp passes kNotInstalled when its query fails, so that
  // reads as stopped too.
  return "Stopped";
}

TrayView trayView(const std::string& state, bool answering, const Result<bool>& autostart) {
  TrayView v;
  v.status = stateLabel(state, answering);
  v.tooltip = std::string(kTrayTooltip) + " — " + v.status;
  v.open = answering;
  // Exact matches, so a state that is neither stopped nor running leaves both start and stop
  // unusable.
  v.start = state == svc::kStopped;
  v.stop = state == svc::kRunning;
  v.boot = autostart.has_value();
  v.bootChecked = autostart.has_value() && *autostart;
  return v;
}

std::string addrOrDefault(const std::string& addr) {
  return addr.empty() ? std::string(config::kDefaultAddr) : addr;
}

std::vector<std::string> trayPrograms(const std::string& exe) {
  const std::filesystem::path bin = std::filesystem::path(exe).parent_path();
  return {(bin / "corvane-tray").string(),
          (bin.parent_path() / "lib" / "corvane" / "corvane-tray").string()};
}

std::string trayLockPath() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return "";
  return (std::filesystem::path(run) / "corvane" / "tray.lock").string();
}

std::optional<FileLock> claimTray(const std::string& lockPath) {
  if (lockPath.empty()) return FileLock();
  auto dir = std::filesystem::path(lockPath).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return FileLock();
  ::chmod(dir.c_str(), 0755);
  auto lock = FileLock::Take(lockPath);
  if (lock) return std::move(*lock);
  if (is(lock.error(), ErrLockHeld)) return std::nullopt;
  // A lock file that cannot be opened keeps no tray from running.
  return FileLock();
}

}  // namespace corvane::cli
