// JSON forms of the fleet records, as the API writes them.
//
// Device: keys in lower snake case; name, board, fw_base, last_iface, mdns, notes are left
// out when empty, cfg_rev and cfg_hash when 0, planned when false; the placeholder's held
// documents and the Removed mark never appear. Times are RFC 3339 with fractional seconds
// ("0001-01-01T00:00:00Z" for never); last_ip is the dotted address or "" when not set.
// Event: mac is left out when empty. Removed: groups is left out when empty.
//
// Found by nlohmann::json through argument-dependent lookup: json j = device;
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "device/device.hpp"

namespace corvane::device {

void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::json& j, const Removed& r);

}  // namespace corvane::device
