// An in-memory Store that records every call and fails on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/store.hpp"

namespace corvane::device::testing {

// Writes land in the public vectors in call order, where tests read them directly without the
// lock, so no writer may be running at that moment.
class FakeStore final : public Store {
 public:
  // Saving does not feed back into this list; a test that builds a second registry must fill it
  // itself.
  std::vector<Device> loaded;
  std::vector<Device> saved;
  std::vector<Event> events;
  std::vector<Sample> samples;
  struct StateWrite {
    std::string mac;
    State state;
    Time lastSeen;
  };
  std::vector<StateWrite> states;
  std::map<std::string, Removed> forgettable;  // what ForgetDevice knows
  bool failLoad = false;
  // Checked before anything is recorded, so the vectors hold successful writes only. Loading and
  // forgetting ignore it.
  bool failWrites = false;

  Result<std::vector<Device>> LoadDevices() override {
    if (failLoad) return fail("disk on fire");
    return loaded;
  }
  Result<> SaveDevice(const Device& d) override {
    std::lock_guard lock(mu_);
    if (failWrites) return fail("disk full");
    saved.push_back(d);
    return {};
  }
  Result<> SaveState(std::string_view mac, State state, Time lastSeen) override {
    std::lock_guard lock(mu_);
    if (failWrites) return fail("disk full");
    states.push_back({std::string(mac), state, lastSeen});
    return {};
  }
  Result<> AppendEvent(const Event& e) override {
    std::lock_guard lock(mu_);
    if (failWrites) return fail("disk full");
    events.push_back(e);
    return {};
  }
  Result<> AppendSample(const Sample& s) override {
    std::lock_guard lock(mu_);
    if (failWrites) return fail("disk full");
    samples.push_back(s);
    return {};
  }
  Result<Removed> ForgetDevice(std::string_view mac) override {
    // The match is exact, letter case included, so the registry must ask with the MAC in its
    // stored form. The entry stays, and a second call succeeds too.
    auto it = forgettable.find(std::string(mac));
    if (it == forgettable.end()) return fail(ErrNoSuchDevice);
    return it->second;
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }
  // Drops what was recorded but keeps loaded, forgettable and the failure flags, so a test can
  // clear its setup's writes midway.
  void clear() {
    saved.clear();
    events.clear();
    samples.clear();
    states.clear();
  }

 private:
  std::mutex mu_;
};

}  // namespace corvane::device::testing
