// An injectable wall clock, so behaviour that depends on time (presence ageing, rate
// windows, breakers) is tested by moving a clock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>

#include "common/timefmt.hpp"

namespace corvane {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Time now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : ns_(start.time_since_epoch().count()) {}
  [[nodiscard]] Time now() const override { return Time{Time::duration{ns_.load()}}; }
  void set(Time t) { ns_.store(t.time_since_epoch().count()); }
  template <typename D>
  void advance(D d) {
    ns_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count());
  }

 private:
  std::atomic<Time::rep> ns_;
};

}  // namespace corvane
