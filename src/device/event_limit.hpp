// EventLimit: how often a device's reply-driven events reach the event log.
//
// Some events follow from what a reply claims (the address it comes from or names, its
// uptime, its firmware and configuration), and anyone can send replies: without a limit, a
// stream of made-up replies writes the operator's log full. Each device and kind of event
// gets kEventsPerMinute events in a minute; the rest of that minute are counted, and one
// summary event ("device.events_suppressed") tells how many once the minute is over.
//
// A device's allowance alone does not bound the log: one host forging replies for many known
// MACs would get five events a minute for each. So each source address also gets
// kEventsPerSource limited events a minute (then one summary of what it left out), and all
// of discovery together kEventsPerFleet a minute, summaries included, past which one
// summary a minute says how many were left out. Whatever senders do, the log grows by at
// most kEventsPerFleet + 1 such events a minute.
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
inline constexpr int kEventsPerSource = 30;
inline constexpr int kEventsPerFleet = 300;
inline constexpr std::chrono::seconds kEventMinute{60};

// The limited events and the group each counts in: the address events share one
// allowance, the others have one each. Empty for an event that is not limited.
[[nodiscard]] std::string_view limitGroup(std::string_view kind);

class EventLimit {
 public:
  // Whether an event of `kind` about the device may be logged now; when not, it is counted.
  // A summary of the device's previous minute of that group, when it left any out, is
  // appended to out first. mac is the record's MAC, which keys the device and the summary.
  // source is the address the reply came from.
  [[nodiscard]] bool allow(const std::string& mac, std::string_view kind, const std::string& source,
                           Time now, std::vector<Event>& out);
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
  // Appends e when the fleet's minute has room for it, else counts it.
  void emit(Event e, Time now, std::vector<Event>& out);
  // Starts the fleet's next minute when this one is over, with its summary first.
  void rollFleet(Time now, std::vector<Event>& out);

  std::map<std::pair<std::string, std::string>, Minute, std::less<>> minutes_;  // (MAC, group)
  std::map<std::string, Minute, std::less<>> sources_;                          // by address
  Minute fleet_;
  bool fleetStarted_ = false;
};

}  // namespace corvane::device
