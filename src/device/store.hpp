// Store: the persistence the registry writes through. The database (store::DB) implements
// it; tests stand in a fake.
//
// Implementations are called from several tasks at once (the observer, the sweep loop and
// API handlers) and must be safe for that. The registry never holds its own lock while
// calling them, so a slow store delays the caller but never the rest of the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "device/device.hpp"

namespace corvane::device {

// What one batch of discovery replies (or one presence sweep) writes: whole records that
// changed, presence-only updates, events and samples, applied in that order.
struct PresenceWrite {
  std::string MAC;
  device::State State = device::State::NeverSeen;
  Time LastSeen;
};

struct Writes {
  std::vector<Device> Devices;
  std::vector<PresenceWrite> Presence;
  std::vector<Event> Events;
  std::vector<Sample> Samples;

  [[nodiscard]] bool empty() const {
    return Devices.empty() && Presence.empty() && Events.empty() && Samples.empty();
  }
};

// One failed write of a batch; the others went through.
struct WriteFailure {
  std::string op;   // "save device", "save state", "append event", "append sample"
  std::string mac;  // the device written, or empty for an event about no device
  Error err;
};

class Store {
 public:
  virtual ~Store() = default;

  // Applies every write of w; a failing write does not stop the others. The database does
  // it in one transaction, so a wave of replies costs one commit. Returns the failures.
  [[nodiscard]] virtual std::vector<WriteFailure> Write(const Writes& w) {
    std::vector<WriteFailure> failed;
    auto note = [&](const char* op, const std::string& mac, const Result<>& r) {
      if (!r) failed.push_back({op, mac, r.error()});
    };
    for (const auto& d : w.Devices) note("save device", d.MAC, SaveDevice(d));
    for (const auto& p : w.Presence)
      note("save state", p.MAC, SaveState(p.MAC, p.State, p.LastSeen));
    for (const auto& e : w.Events) note("append event", e.MAC, AppendEvent(e));
    for (const auto& s : w.Samples) note("append sample", s.MAC, AppendSample(s));
    return failed;
  }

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
