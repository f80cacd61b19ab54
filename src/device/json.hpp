// JSON forms of the fleet records, as the API writes them.
//
// Device: keys in lower snake case; name, board, fw_base, last_iface, mdns, notes are left
// out when empty, cfg_rev and cfg_hash when 0, planned when false, reported_ip unless the
// device claims an address other than the one it answers from; the placeholder's held
// documents and the Removed mark never appear. Times are RFC 3339 with fractional seconds
// ("0001-01-01T00:00:00Z" for never); last_ip is the dotted address or "" when not set.
// Event: mac is left out when empty. Removed: groups is left out when empty.
//
// Found by nlohmann::json through argument-dependent lookup: json j = device;
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "device/device.hpp"

namespace corvane::device {

void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::json& j, const Removed& r);

// The device's JSON object exactly as encodeJSON(json(d)) writes it (keys in byte order,
// <, > and & escaped), appended to out. Escaping is done while encoding, without building a
// JSON tree: this is what the registry keeps beside every record.
void appendDeviceJSON(std::string& out, const Device& d);
[[nodiscard]] std::string encodeDevice(const Device& d);

// A device's telemetry as last told, and a fingerprint of the rest of its record (its JSON
// without the telemetry fields): what its next state's changes are told against, in a few
// bytes rather than the whole record.
struct TelemetryMark {
  int64_t FPS = 0;
  Time LastSeen;
  int64_t RSSI = 0;
  device::State State = device::State::NeverSeen;
  double Temp = 0;
  uint32_t UptimeSec = 0;
  uint64_t rest = 0;
};
[[nodiscard]] TelemetryMark telemetryMark(const Device& d);

// When only telemetry differs between two marks of the device with this MAC, appends the
// object of what changed, {"mac": ..., then each telemetry field (fps, last_seen, rssi,
// state, temp, uptime_sec) that differs, written as in the device's JSON}, and is true;
// otherwise appends nothing and is false.
bool appendTelemetryChanges(std::string& out, std::string_view mac, const TelemetryMark& before,
                            const TelemetryMark& after);

}  // namespace corvane::device
