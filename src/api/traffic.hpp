// The traffic resource: /api/traffic, /api/nodes and /api/traffic/poll over the Art-Net
// listener while one listens. The views are plain functions of what the listener and the
// registry hold, so they are tested without sockets.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <vector>

#include "api/router.hpp"
#include "artnet/records.hpp"
#include "device/device.hpp"

namespace corvane::artnet {
class Listener;
}
namespace corvane::device {
class Registry;
}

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

class TrafficAPI {
 public:
  explicit TrafficAPI(device::Registry& reg) : reg_(reg) {}

  void Routes(Router& r);

  // The Art-Net listener while listening, else null. Withdrawing one waits until no
  // request is reading it, so the caller may close it as soon as this returns.
  void Set(std::shared_ptr<artnet::Listener> l);

  // Calls f with the listener (null when not listening) and returns what f returns; the
  // listener stays open while f runs.
  template <typename F>
  auto withListener(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const artnet::Listener*>(listener_.get()));
  }

 private:
  HttpResponse getTraffic(const HttpRequest& r, const Params& p);
  HttpResponse pollTraffic(const HttpRequest& r, const Params& p);
  HttpResponse listNodes(const HttpRequest& r, const Params& p);

  device::Registry& reg_;
  mutable std::shared_mutex mu_;  // held shared by readers of listener_
  std::shared_ptr<artnet::Listener> listener_;
};

}  // namespace corvane::api
