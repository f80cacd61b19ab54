// The per-device breaker on a manual clock: it opens at the third failure in a row,
// reopens for doubled periods up to 300 s, and a success or Reset closes it.
#include "devclient/breaker.hpp"

#include <gtest/gtest.h>

namespace corvane::devclient {
namespace {

using namespace std::chrono_literals;

TEST(Breaker, OpensAtTheThirdFailureAndDoublesToFiveMinutes) {
  ManualClock clock(Time{} + 1000h);
  Breaker b;
  b.recordFailure(clock.now());
  b.recordFailure(clock.now());
  EXPECT_FALSE(b.check(clock.now()));
  b.recordFailure(clock.now());
  auto refused = b.check(clock.now() + 5400ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "device is not responding; backing off (retrying in 25s)");
  EXPECT_TRUE(is(*refused, errBackingOff));

  // Each exchange let through after a period that fails again shuts the device out longer.
  const std::chrono::seconds expected[] = {60s, 120s, 240s, 300s, 300s};
  for (auto period : expected) {
    clock.advance(b.openFor);
    EXPECT_FALSE(b.check(clock.now()));
    b.recordFailure(clock.now());
    EXPECT_EQ(b.openFor, period);
    EXPECT_EQ(b.openUntil, clock.now() + period);
  }

  // A success closes it; the next failures count from zero again.
  clock.advance(b.openFor);
  b.recordSuccess();
  b.recordFailure(clock.now());
  EXPECT_FALSE(b.check(clock.now()));
  // A discovery reply closes an open breaker at once.
  b.recordFailure(clock.now());
  b.recordFailure(clock.now());
  EXPECT_TRUE(b.check(clock.now()));
  b.reset();
  EXPECT_FALSE(b.check(clock.now()));
}

}  // namespace
}  // namespace corvane::devclient
