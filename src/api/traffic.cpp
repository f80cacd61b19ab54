/*
 * Serves what the Art-Net listener has seen and matches its nodes to known devices. The read
 * handlers copy the records out under a shared lock on mu_, then sort them and build the JSON
 * after releasing it. Set swaps the listener under the exclusive lock, so it waits for those
 * readers; a null listener means nothing is listening.
 */
#include "api/traffic.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "artnet/artnet.hpp"
#include "device/registry.hpp"

namespace corvane::api {

using OJson = nlohmann::ordered_json;

namespace {

bool byIP(const artnet::Node& a, const artnet::Node& b) {
  return a.IP < b.IP;
}

}  // namespace

OJson trafficView(bool listening, std::vector<artnet::Universe> universes,
                  std::vector<artnet::Node> nodes) {
  std::sort(
      universes.begin(), universes.end(),
      [](const artnet::Universe& a, const artnet::Universe& b) { return a.Number < b.Number; });
  std::sort(nodes.begin(), nodes.end(), byIP);
  OJson out;
  out["listening"] = listening;
  out["universes"] = OJson::array();
  for (const auto& u : universes) out["universes"].push_back(artnet::toJSON(u));
  out["nodes"] = OJson::array();
  for (const auto& n : nodes) out["nodes"].push_back(artnet::toJSON(n));
  return out;
}

// Indexes the fleet by MAC and by last address, with pointers into fleet, which must stay
// unchanged during the call. When two devices share a key, the later one wins.
OJson nodeViews(std::vector<artnet::Node> nodes, const std::vector<device::Device>& fleet) {
  std::map<std::string, const device::Device*> byMAC, byAddr;
  for (const auto& d : fleet) {
    byMAC[d.MAC] = &d;
    if (d.LastIP.valid()) byAddr[d.LastIP.str()] = &d;
  }
  std::sort(nodes.begin(), nodes.end(), byIP);
  OJson out = OJson::array();
  for (const auto& n : nodes) {
    OJson v = artnet::toJSON(n);
    const device::Device* d = nullptr;
    if (auto it = byMAC.find(n.MAC); !n.MAC.empty() && it != byMAC.end()) {
      d = it->second;
    } else if (auto at = byAddr.find(n.IP); at != byAddr.end()) {
      d = at->second;
    }
    if (d != nullptr) {
      v["device_mac"] = d->MAC;
      if (!d->Label().empty()) v["device"] = d->Label();
    }
    // True for a node with the maker's code even if the fleet lacks it, and for a matched device
    // whatever code it reports.
    v["ours"] = n.ESTA == artnet::kMakerESTA || d != nullptr;
    out.push_back(std::move(v));
  }
  return out;
}

void TrafficAPI::Routes(Router& r) {
  r.blocking("GET", "/api/traffic", this, &TrafficAPI::getTraffic);
  r.blocking("GET", "/api/nodes", this, &TrafficAPI::listNodes);
  r.blocking("POST", "/api/traffic/poll", this, &TrafficAPI::pollTraffic);
}

void TrafficAPI::Set(std::shared_ptr<artnet::Listener> l) {
  std::unique_lock lock(mu_);
  listener_ = std::move(l);
}

HttpResponse TrafficAPI::getTraffic(const HttpRequest&, const Params&) {
  std::vector<artnet::Universe> universes;
  std::vector<artnet::Node> nodes;
  bool listening = false;
  {
    std::shared_lock lock(mu_);
    if (listener_) {
      listening = true;
      universes = listener_->Universes();
      nodes = listener_->Nodes();
    }
  }
  return writeJSON(200, trafficView(listening, std::move(universes), std::move(nodes)));
}

HttpResponse TrafficAPI::pollTraffic(const HttpRequest&, const Params&) {
  Result<> sent;
  {
    // Held through the send so Set cannot withdraw the listener midway. Poll fails only when every
    // send failed, so a partly sent poll still answers 202.
    std::shared_lock lock(mu_);
    if (!listener_) return errorJSON(503, kNotListening);
    sent = listener_->Poll();
  }
  if (!sent) return errorJSON(502, sent.error().message());
  return writeJSON(
      202, OJson{{"result", "polled"}, {"note", "replies arrive over the next few seconds"}});
}

HttpResponse TrafficAPI::listNodes(const HttpRequest&, const Params&) {
  std::vector<artnet::Node> nodes;
  {
    std::shared_lock lock(mu_);
    if (!listener_) {
      return writeJSON(200,
                       OJson{{"listening", false},
                             {"nodes", OJson::array()},
                             {"note", std::string(kNotListening) + ", so no node can be seen"}});
    }
    // Copied out here so the registry is read without holding mu_.
    nodes = listener_->Nodes();
  }
  return writeJSON(200,
                   OJson{{"listening", true}, {"nodes", nodeViews(std::move(nodes), reg_.List())}});
}

}  // namespace corvane::api
