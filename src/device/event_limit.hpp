// EventLimit: how often a device's reply-driven events reach the event log.
//
// Some events follow from what a reply claims (the address it comes from or names, its
// uptime, its firmware and configuration), and anyone can send replies: without a limit, a
// stream of made-up replies writes the operator's log full. Each device and kind of event
// gets kEventsPerMinute events in a minute; the rest of that minute are counted, and one
// summary event ("device.events_suppressed") tells how many once the minute is over.
//
// The minute of a device and kind starts with its first event. Summaries come out when the
// next event of that device and kind arrives after the minute, or at the latest from flush,
// which the registry calls at every presence sweep.
//
// Not thread-safe: the registry calls it under its own lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timefmt.hpp"
#include "device/device.hpp"

namespace corvane::device {

inline constexpr int kEventsPerMinute = 5;
inline constexpr std::chrono::seconds kEventMinute{60};

// The limited events and the group each counts in: the address events share one
// allowance, the others have one each. Empty for an event that is not limited.
[[nodiscard]] std::string_view limitGroup(std::string_view kind);

class EventLimit {
 public:
  // Whether an event of `kind` about the device may be logged now; when not, it is counted.
  // A summary of the device's previous minute of that group, when it left any out, is
  // appended to out first. mac is the record's MAC, which keys the device and the summary.
  [[nodiscard]] bool allow(const std::string& mac, std::string_view kind, Time now,
                           std::vector<Event>& out);
  // Appends the summary of every minute that is over by now and left events out, and
  // forgets every minute that is over.
  void flush(Time now, std::vector<Event>& out);

 private:
  struct Minute {
    Time start;
    int logged = 0;
    uint64_t suppressed = 0;
  };
  static Event summary(const std::string& mac, std::string_view group, const Minute& m, Time now);

  std::map<std::pair<std::string, std::string>, Minute, std::less<>> minutes_;  // (MAC, group)
};

}  // namespace corvane::device
