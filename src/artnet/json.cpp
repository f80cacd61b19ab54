/*
 * Writes a universe or a node of the traffic monitor as JSON, with keys in the order they are set.
 * Optional text goes through putText, which leaves an empty value out, while the other plain
 * fields are written even when empty or zero.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "artnet/records.hpp"

namespace corvane::artnet {

using OJson = nlohmann::ordered_json;

namespace {

void putText(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Rates to the millisecond: the window's division gives digits nobody reads.
double rounded(double fps) {
  // For example, 43.99982 scales to 43999.82, rounds to 44000 and comes back as 44.
  return std::round(fps * 1000) / 1000;
}

}  // namespace

OJson toJSON(const Universe& u) {
  OJson j;
  j["universe"] = u.Number;
  j["protocol"] = u.Protocol;
  j["transport"] = transportText(u.Transport);
  j["source_ip"] = u.SourceIP;
  putText(j, "source_name", u.SourceName);
  j["fps"] = rounded(u.FPS);
  j["last_seen"] = formatRFC3339(u.LastSeen);
  j["frames"] = u.Frames;
  j["synced"] = u.Synced;
  // Starts as an array, so a universe with no sources answers [] and not null.
  OJson sources = OJson::array();
  for (const auto& s : u.Sources) {
    OJson sj;
    sj["ip"] = s.IP;
    putText(sj, "name", s.Name);
    sj["protocol"] = s.Protocol;
    sj["fps"] = rounded(s.FPS);
    sources.push_back(std::move(sj));
  }
  j["sources"] = std::move(sources);
  return j;
}

OJson toJSON(const Node& n) {
  OJson j;
  j["ip"] = n.IP;
  j["short_name"] = n.ShortName;
  j["long_name"] = n.LongName;
  putText(j, "report", n.Report);
  putText(j, "mac", n.MAC);
  j["esta"] = n.ESTA;
  j["oem"] = n.OEM;
  putText(j, "manufacturer", n.Manufacturer);
  j["version"] = n.Version;
  putText(j, "style", n.Style);
  // Unlike a universe's sources, the key is left out when there are no ports, so a reader must
  // allow for its absence.
  if (!n.Ports.empty()) {
    OJson ports = OJson::array();
    for (const auto& p : n.Ports) {
      OJson pj;
      pj["universe"] = p.Universe;
      pj["output"] = p.Output;
      pj["input"] = p.Input;
      putText(pj, "status", p.Status);
      ports.push_back(std::move(pj));
    }
    j["ports"] = std::move(ports);
  }
  j["rdm_capable"] = n.RDMCapable;
  putText(j, "rdm_uid", n.DefaultRespUID);
  j["web_config"] = n.WebConfig;
  j["dhcp_capable"] = n.DHCPCapable;
  j["dhcp_in_use"] = n.DHCPInUse;
  j["fifteen_bit"] = n.Fifteen;
  j["switches_sacn"] = n.SwitchesACN;
  j["last_seen"] = formatRFC3339(n.LastSeen);
  return j;
}

}  // namespace corvane::artnet
