/*
 * Limits how many events of the grouped kinds reach the log: one passes only while its device and
 * group, its source and the whole fleet each have room in their current minute. allow decides on
 * one event and flush closes minutes that have run out, both working on the same three sets of
 * counts. What was held back is later reported as a warning appended to the caller's out. A minute
 * starts when first needed, not on a clock boundary.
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

// Kinds with the same group share one count per device, so an address change uses up room for an
// address conflict.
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
  // Empty means not limited: allow passes such a kind without counting it.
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

namespace {

Event sourceSummary(const std::string& source, uint64_t n, Time now) {
  return Event{.TS = now,
               .Level = std::string(kWarn),
               .Kind = "device.events_suppressed",
               .Msg = fmt::format("{} more events caused by replies from {} within a minute were "
                                  "left out of the log",
                                  n, source)};
}

}  // namespace

void EventLimit::rollFleet(Time now, std::vector<Event>& out) {
  if (fleetStarted_ && now - fleet_.start < kEventMinute) return;
  // Pushed directly, not through emit, which calls this function; the report takes no room in the
  // new minute.
  if (fleetStarted_ && fleet_.suppressed > 0)
    out.push_back(Event{.TS = now,
                        .Level = std::string(kWarn),
                        .Kind = "device.events_suppressed",
                        .Msg = fmt::format("{} more events caused by discovery replies within a "
                                           "minute were left out of the log",
                                           fleet_.suppressed)});
  fleet_ = Minute{.start = now};
  fleetStarted_ = true;
}

void EventLimit::emit(Event e, Time now, std::vector<Event>& out) {
  rollFleet(now, out);
  // A summary that finds the fleet's minute full is dropped and adds just one to the fleet's
  // count: a summary of 40 events becomes 1.
  if (fleet_.logged >= kEventsPerFleet) {
    ++fleet_.suppressed;
    return;
  }
  ++fleet_.logged;
  out.push_back(std::move(e));
}

bool EventLimit::allow(const std::string& mac, std::string_view kind, const std::string& source,
                       Time now, std::vector<Event>& out) {
  const std::string_view group = limitGroup(kind);
  if (group.empty()) return true;
  rollFleet(now, out);
  auto [it, isNew] = minutes_.try_emplace({mac, std::string(group)}, Minute{.start = now});
  Minute& m = it->second;
  if (!isNew && now - m.start >= kEventMinute) {
    if (m.suppressed > 0) emit(summary(mac, group, m, now), now, out);
    m = Minute{.start = now};
  }
  auto [sit, sourceNew] = sources_.try_emplace(source, Minute{.start = now});
  Minute& s = sit->second;
  if (!sourceNew && now - s.start >= kEventMinute) {
    if (s.suppressed > 0) emit(sourceSummary(source, s.suppressed, now), now, out);
    s = Minute{.start = now};
  }
  // The first full limit alone counts the event as suppressed; the logged counts rise only when
  // all three have room.
  if (m.logged >= kEventsPerMinute) {
    ++m.suppressed;
    return false;
  }
  if (s.logged >= kEventsPerSource) {
    ++s.suppressed;
    return false;
  }
  if (fleet_.logged >= kEventsPerFleet) {
    ++fleet_.suppressed;
    return false;
  }
  ++m.logged;
  ++s.logged;
  ++fleet_.logged;
  return true;
}

// Reports for devices and sources that went quiet, which allow would not revisit, and drops their
// entries.
void EventLimit::flush(Time now, std::vector<Event>& out) {
  std::erase_if(minutes_, [&](const auto& entry) {
    const auto& [key, m] = entry;
    if (now - m.start < kEventMinute) return false;
    if (m.suppressed > 0) emit(summary(key.first, key.second, m, now), now, out);
    return true;
  });
  std::erase_if(sources_, [&](const auto& entry) {
    const auto& [source, s] = entry;
    if (now - s.start < kEventMinute) return false;
    if (s.suppressed > 0) emit(sourceSummary(source, s.suppressed, now), now, out);
    return true;
  });
  // Closes the fleet's minute even when no summary above went through emit.
  rollFleet(now, out);
}

}  // namespace corvane::device
