/*
 * Turns a run of failures into an end time before which check refuses calls. The current time is
 * always passed in, so nothing here reads a clock.
 */
#include "devclient/breaker.hpp"

#include <algorithm>
#include <cmath>

#include "common/duration.hpp"

namespace corvane::devclient {

std::optional<Error> Breaker::check(Time now) const {
  if (!(now < openUntil)) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(openUntil - now);
  auto secs = std::chrono::seconds(static_cast<int64_t>(std::llround(left.count() / 1000.0)));
  return errBackingOff.retold(
      fmt::format("{} (retrying in {})", errBackingOff.message(), formatDuration(secs)));
}

void Breaker::recordSuccess() {
  fails = 0;
  openFor = Duration{0};
}

void Breaker::recordFailure(Time now) {
  ++fails;
  if (fails < kFailsToOpen) return;
  if (openFor == Duration{0}) {
    openFor = kFirstOpen;
  } else if (openFor < kLongestOpen) {
    openFor *= 2;
  }
  // Failures three to seven in a row give 30, 60, 120, 240 and 300 s: doubling 240 overshoots to
  // 480 and is cut here.
  openFor = std::min<Duration>(openFor, kLongestOpen);
  openUntil = now + openFor;
}

}  // namespace corvane::devclient
