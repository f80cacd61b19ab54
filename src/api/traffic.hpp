// The traffic and node views as plain functions of what the listener and the registry
// hold, so they are tested without sockets.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "artnet/records.hpp"
#include "device/device.hpp"

namespace corvane::api {

inline constexpr const char* kNotListening =
    "not listening on the Art-Net port; something else on this machine holds it";

// {"listening", "universes" by number, "nodes" by IP}; both lists are arrays, never null.
[[nodiscard]] nlohmann::ordered_json trafficView(bool listening,
                                                 std::vector<artnet::Universe> universes,
                                                 std::vector<artnet::Node> nodes);

// Each node's fields, then the fleet device it is (by the MAC it reports, else by its
// address) and whether it is the maker's own; by IP.
[[nodiscard]] nlohmann::ordered_json nodeViews(std::vector<artnet::Node> nodes,
                                               const std::vector<device::Device>& fleet);

}  // namespace corvane::api
