// The per-device circuit breaker of the device client.
//
// Only failures to exchange count (no connection, a time-out, a broken answer): a device
// that answers 404 or 500 is alive. From the third failure in a row every further failure
// shuts the device out for a period that starts at 30 s and doubles up to 300 s; while it
// is shut out, calls are refused without touching the network. A success, or a discovery
// reply from the device (Reset), closes it. Cancellation by the caller is neither.
//
// Plain data: the Pool guards each Breaker with its host's mutex.
#pragma once

#include <chrono>
#include <optional>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace corvane::devclient {

inline const Error errBackingOff = Error::sentinel("device is not responding; backing off");

struct Breaker {
  static constexpr int kFailsToOpen = 3;
  static constexpr std::chrono::seconds kFirstOpen{30};
  static constexpr std::chrono::seconds kLongestOpen{300};

  int fails = 0;
  Time openUntil{};
  Duration openFor{0};

  // The refusal ("device is not responding; backing off (retrying in 25s)"), or nothing.
  [[nodiscard]] std::optional<Error> check(Time now) const;
  void recordSuccess();
  void recordFailure(Time now);
  void reset() { *this = Breaker{}; }
};

}  // namespace corvane::devclient
