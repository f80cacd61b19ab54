// Settings kept for devices that cannot be written now: a placeholder's planned settings,
// or a real fixture's settings held until it answers again. A held fixture's settings are
// stored as its wanted configuration and marked in the meta table, so they survive a
// restart; when discovery hears the fixture again they are written to it (snapshot first,
// an event either way) and the mark is cleared once it took them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "api/env.hpp"
#include "common/error.hpp"

namespace corvane::device {
struct Device;
}

namespace corvane::api {

struct SettingsChange;

class HeldSettings {
 public:
  // changed is called after every change of what a device holds or will hold (the patch
  // views drop their caches).
  HeldSettings(const Env& env, std::function<void()> changed)
      : env_(env), changed_(std::move(changed)) {}

  // Reads the marks left by an earlier run; call once the device client is set.
  void Load();

  // Keeps change for d (a placeholder's planned settings, or a fixture's until it answers
  // again); the note to show. Blocks on SQLite: call it on the blocking pool.
  // actor: who asked for the change, for the event.
  Result<std::string> Hold(const SettingsChange& change, const device::Device& d,
                           const std::string& actor);

  // Whether settings are held for mac and not yet delivered.
  [[nodiscard]] bool Holds(const std::string& mac) const;

  // A discovery reply from mac (any thread). When settings are held for the device, they
  // are written to it now. At most one delivery per device at a time and one try a minute.
  void DeviceAnswered(const std::string& mac);

 private:
  Task<void> deliver(std::string mac);

  const Env& env_;
  std::function<void()> changed_;
  struct Entry {
    bool delivering = false;
    std::chrono::steady_clock::time_point lastTry{};
  };
  mutable std::mutex mu_;              // guards held_
  std::map<std::string, Entry> held_;  // devices with settings not yet delivered
};

}  // namespace corvane::api
