// The fleet's record types: one Device per MAC, its presence State, the event-log line
// (Event), the telemetry point (Sample) and what forgetting a device removed (Removed).
//
// These are plain values shared by the registry, the store, the API and the tools; copying
// one never shares state. JSON forms live in device/json.hpp so this header stays light.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/timefmt.hpp"

namespace corvane::device {

// Presence of a record. Written as text ("planned", "never_seen", "online", "stale",
// "offline") in JSON and in the database.
enum class State { Planned, NeverSeen, Online, Stale, Offline };

[[nodiscard]] std::string_view stateText(State s);
// The state named by text; empty for anything that is not one of the five names.
[[nodiscard]] std::optional<State> parseState(std::string_view text);

// Event levels as written in the log.
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";

inline const Error ErrNoSuchDevice = Error::sentinel("no such device");

struct Device {
  std::string MAC;  // the registry key: the device's MAC text, or a PlannedKey
  std::string ID;
  std::string Name;
  std::string Fixture;
  std::string Board;
  std::string FW;
  std::string FWBase;  // kept when a reply has none
  IPv4 LastIP;         // where the device answered from last; not set when never reached
  // The address the device's latest reply claimed, when that is not where it came from;
  // shown, never used to reach the device. Memory only: the next reply tells it again.
  IPv4 ReportedIP;
  std::string LastMode;
  std::string LastIface;
  std::string MDNS;  // kept when a reply has none
  bool Adopted = false;
  bool Expected = false;  // loaded from and saved to the store; the registry never sets it
  Time FirstSeen;
  Time LastSeen;  // zero when never seen
  device::State State = device::State::NeverSeen;
  double Temp = 0;
  int64_t RSSI = 0;
  int64_t FPS = 0;
  uint32_t UptimeSec = 0;
  uint32_t TotalHours = 0;
  uint32_t CfgRev = 0;
  uint32_t CfgHash = 0;
  std::string Notes;
  bool Planned = false;
  // Never in JSON.
  std::string PlanConfig;         // configuration document held for a placeholder (JSON)
  std::string PlanPersonalities;  // personalities held for a placeholder (JSON)
  bool Removed = false;           // set only on the copy Forget sends to subscribers

  // Name when set, else the device's own ID.
  [[nodiscard]] const std::string& Label() const { return Name.empty() ? ID : Name; }
  // True when it makes sense to talk to the device over HTTP: a real device, online or
  // stale, with a known address.
  [[nodiscard]] bool Reachable() const {
    return !Planned && (State == device::State::Online || State == device::State::Stale) &&
           LastIP.valid();
  }

  friend bool operator==(const Device&, const Device&) = default;
};

// One line of the fleet's event log.
struct Event {
  int64_t Seq = 0;  // given by the store; 0 in events the registry makes
  Time TS;
  std::string Level;  // kInfo, kWarn or kError
  std::string MAC;    // empty for events about no device
  std::string Kind;   // dotted: "device.online", "group.applied", ...
  std::string Msg;
  // Who caused it through the API: "local", "operator from <address>", "token <name>";
  // empty for what the manager and the devices do on their own.
  std::string Actor;

  friend bool operator==(const Event&, const Event&) = default;
};

// One telemetry point.
struct Sample {
  std::string MAC;
  Time TS;
  double Temp = 0;
  int64_t RSSI = 0;
  int64_t FPS = 0;
  uint32_t UptimeSec = 0;
};

// What the store removed together with a forgotten device.
struct Removed {
  std::vector<std::string> Groups;  // names of the groups that referred to it
  int64_t Telemetry = 0;            // telemetry rows deleted
  int64_t Events = 0;               // event rows of the device (counted, kept in the log)
};

// A fresh key for a placeholder: "PLAN-" and eight lower-case hex digits from the system's
// cryptographic random source ("PLAN-" and the Unix time in nanoseconds if that fails).
[[nodiscard]] std::string PlannedKey();

}  // namespace corvane::device

template <>
struct fmt::formatter<corvane::device::State> : fmt::formatter<std::string_view> {
  auto format(corvane::device::State s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::device::stateText(s), ctx);
  }
};
