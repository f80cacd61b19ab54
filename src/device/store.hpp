// Store: the persistence the registry writes through. The database (store::DB) implements
// it; tests stand in a fake.
//
// Implementations are called from several tasks at once (the observer, the sweep loop and
// API handlers) and must be safe for that. The registry never holds its own lock while
// calling them, so a slow store delays the caller but never the rest of the registry.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "device/device.hpp"

namespace corvane::device {

class Store {
 public:
  virtual ~Store() = default;

  // Every stored device; the state column is not trusted (the registry sets states).
  [[nodiscard]] virtual Result<std::vector<Device>> LoadDevices() = 0;
  // Inserts or updates the whole record by MAC.
  [[nodiscard]] virtual Result<> SaveDevice(const Device& d) = 0;
  // A presence change without rewriting the record.
  [[nodiscard]] virtual Result<> SaveState(std::string_view mac, State state, Time lastSeen) = 0;
  [[nodiscard]] virtual Result<> AppendEvent(const Event& e) = 0;
  // The device's record must already be stored.
  [[nodiscard]] virtual Result<> AppendSample(const Sample& s) = 0;
  // Deletes the device and what refers to it; ErrNoSuchDevice when there is none.
  [[nodiscard]] virtual Result<Removed> ForgetDevice(std::string_view mac) = 0;
};

}  // namespace corvane::device
