#include "device/json.hpp"

#include <nlohmann/json.hpp>

namespace corvane::device {

namespace {

void putText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(nlohmann::json& j, const Device& d) {
  j = nlohmann::json::object();
  j["mac"] = d.MAC;
  j["id"] = d.ID;
  putText(j, "name", d.Name);
  j["fixture"] = d.Fixture;
  putText(j, "board", d.Board);
  j["fw"] = d.FW;
  putText(j, "fw_base", d.FWBase);
  j["last_ip"] = d.LastIP.valid() ? d.LastIP.str() : std::string();
  j["last_mode"] = d.LastMode;
  putText(j, "last_iface", d.LastIface);
  putText(j, "mdns", d.MDNS);
  j["adopted"] = d.Adopted;
  j["expected"] = d.Expected;
  j["first_seen"] = formatRFC3339(d.FirstSeen);
  j["last_seen"] = formatRFC3339(d.LastSeen);
  j["state"] = stateText(d.State);
  j["temp"] = d.Temp;
  j["rssi"] = d.RSSI;
  j["fps"] = d.FPS;
  j["uptime_sec"] = d.UptimeSec;
  j["total_hours"] = d.TotalHours;
  if (d.CfgRev != 0) j["cfg_rev"] = d.CfgRev;
  if (d.CfgHash != 0) j["cfg_hash"] = d.CfgHash;
  putText(j, "notes", d.Notes);
  if (d.Planned) j["planned"] = true;
}

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  j["seq"] = e.Seq;
  j["ts"] = formatRFC3339(e.TS);
  j["level"] = e.Level;
  putText(j, "mac", e.MAC);
  j["kind"] = e.Kind;
  j["msg"] = e.Msg;
}

void to_json(nlohmann::json& j, const Removed& r) {
  j = nlohmann::json::object();
  if (!r.Groups.empty()) j["groups"] = r.Groups;
  j["telemetry"] = r.Telemetry;
  j["events"] = r.Events;
}

}  // namespace corvane::device
