// How much of the event log one sender, or many, can fill: the limits per device, per
// source address and for the whole of discovery.
#include "device/event_limit.hpp"

#include <gtest/gtest.h>

namespace corvane::device {
namespace {

using namespace std::chrono_literals;

// Events written in `minutes` minutes when `sources` addresses each claim `macs` devices'
// addresses five times a minute.
size_t written(int macs, int sources, int minutes) {
  EventLimit limit;
  std::vector<Event> out;
  Time t = fromUnix(1'800'000'000);
  for (int minute = 0; minute < minutes; ++minute) {
    for (int round = 0; round < 5; ++round) {
      for (int s = 0; s < sources; ++s)
        for (int m = 0; m < macs; ++m) {
          const std::string mac = fmt::format("E8:31:CD:00:{:02X}:{:02X}", m >> 8, m & 0xFF);
          if (limit.allow(mac, "device.address_conflict",
                          fmt::format("10.0.{}.{}", s >> 8, s & 0xFF), t, out))
            out.push_back(Event{.TS = t, .MAC = mac, .Kind = "device.address_conflict"});
        }
      t += 12s;
      limit.flush(t, out);
    }
  }
  limit.flush(t + 2min, out);
  return out.size();
}

TEST(EventLimit, OneHostForgingForManyDevicesDoesNotScaleWithThem) {
  // One device: its own five a minute.
  EXPECT_EQ(written(1, 1, 3), 15u);
  // Fifty and five hundred devices from one host: the same, bounded amount.
  const size_t fifty = written(50, 1, 3), many = written(500, 1, 3);
  EXPECT_LE(fifty, 3u * (kEventsPerSource + 1) + 2);
  EXPECT_EQ(fifty, many);
}

TEST(EventLimit, ManySourcesTogetherStayUnderTheFleetCeiling) {
  // 40 hosts × 50 devices: each minute holds at most the fleet's allowance and its summary
  // (three minutes, and the one in which the last summaries come out).
  EXPECT_LE(written(50, 40, 3), 4u * (kEventsPerFleet + 1));
  EXPECT_EQ(written(50, 40, 3), written(50, 80, 3));
}

}  // namespace
}  // namespace corvane::device
