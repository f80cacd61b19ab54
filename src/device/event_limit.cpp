/*
 * Holds back events that replies can trigger once a device has used up its allowance for the
 * minute. allow looks the kind up in a table of groups, then counts the event in the entry kept
 * for that device and group. flush closes the entries that no later event came to close. Both turn
 * a count of left-out events into one summary event.
 */
#include "device/event_limit.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane::device {

namespace {

struct Grouped {
  std::string_view kind;
  std::string_view group;
};

constexpr std::array<Grouped, 6> kGroups{{
    {"device.ip_changed", "address"},
    {"device.ip_mismatch", "address"},
    {"device.address_conflict", "address"},
    {"device.rebooted", "reboot"},
    {"device.fw_changed", "firmware"},
    {"device.reconfigured", "configuration"},
}};

}  // namespace

std::string_view limitGroup(std::string_view kind) {
  for (const auto& g : kGroups)
    if (g.kind == kind) return g.group;
  return {};
}

Event EventLimit::summary(const std::string& mac, std::string_view group, const Minute& m,
                          Time now) {
  return Event{.TS = now,
               .Level = std::string(kWarn),
               .MAC = mac,
               .Kind = "device.events_suppressed",
               .Msg = fmt::format("{} more {} events within a minute were left out of the log",
                                  m.suppressed, group)};
}

bool EventLimit::allow(const std::string& mac, std::string_view kind, Time now,
                       std::vector<Event>& out) {
  const std::string_view group = limitGroup(kind);
  if (group.empty()) return true;
  auto [it, isNew] = minutes_.try_emplace({mac, std::string(group)}, Minute{.start = now});
  Minute& m = it->second;
  if (!isNew && now - m.start >= kEventMinute) {
    if (m.suppressed > 0) out.push_back(summary(mac, group, m, now));
    m = Minute{.start = now};
  }
  // Seven address events in one minute log five and leave suppressed at 2, whichever of the
  // address kinds they were.
  if (m.logged < kEventsPerMinute) {
    ++m.logged;
    return true;
  }
  ++m.suppressed;
  return false;
}

void EventLimit::flush(Time now, std::vector<Event>& out) {
  std::erase_if(minutes_, [&](const auto& entry) {
    const auto& [key, m] = entry;
    // An entry still running has to stay, or the device would get a fresh allowance at every
    // flush.
    if (now - m.start < kEventMinute) return false;
    if (m.suppressed > 0) out.push_back(summary(key.first, key.second, m, now));
    return true;
  });
}

}  // namespace corvane::device
