/*
 * Builds the JSON of devices, events and removals along two paths that have to agree. appendFields
 * writes a device straight into a string, and the nlohmann to_json overloads build a tree; a key
 * added to one device path has to be added to the other, under the same condition. The same field
 * writer, run without telemetry, gives the text that telemetryMark hashes. appendTelemetryChanges
 * then compares two such marks and writes either a small object of differences or nothing, which
 * tells its caller to fall back to the whole record.
 */
#include "device/json.hpp"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
#include "common/timefmt.hpp"

namespace corvane::device {

namespace {

// An empty value leaves the key out altogether rather than writing "".
void putText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Writes ,"key": for every key after the first.
void key(std::string& out, std::string_view k) {
  // The comma is unconditional, so the caller must already have written a first member by hand;
  // appendFields starts with adopted and appendTelemetryChanges with mac.
  out += ",\"";
  out += k;
  out += "\":";
}

void text(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  appendJSONString(out, v);
}

void optText(std::string& out, std::string_view k, std::string_view v) {
  if (!v.empty()) text(out, k, v);
}

template <typename N>
void number(std::string& out, std::string_view k, N v) {
  key(out, k);
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void flag(std::string& out, std::string_view k, bool v) {
  key(out, k);
  out += v ? "true" : "false";
}

}  // namespace

namespace {

// The device's JSON object, or with telemetry false the same without its telemetry fields.
void appendFields(std::string& out, const Device& d, bool telemetry) {
  // Keys in byte order, as an encoded nlohmann::json object has them.
  // The first key is always there, so every later one is written after a comma.
  out += "{\"adopted\":";
  out += d.Adopted ? "true" : "false";
  optText(out, "board", d.Board);
  // Zero stands for "none reported", so a hash or revision of 0 is left out instead of being shown
  // as a value.
  if (d.CfgHash != 0) number(out, "cfg_hash", d.CfgHash);
  if (d.CfgRev != 0) number(out, "cfg_rev", d.CfgRev);
  flag(out, "expected", d.Expected);
  text(out, "first_seen", formatRFC3339(d.FirstSeen));
  text(out, "fixture", d.Fixture);
  if (telemetry) number(out, "fps", d.FPS);
  text(out, "fw", d.FW);
  optText(out, "fw_base", d.FWBase);
  text(out, "id", d.ID);
  optText(out, "last_iface", d.LastIface);
  // Unlike reported_ip, last_ip is written even when unset, as "", so readers can count on the
  // key.
  text(out, "last_ip", d.LastIP.valid() ? d.LastIP.str() : std::string());
  text(out, "last_mode", d.LastMode);
  if (telemetry) text(out, "last_seen", formatRFC3339(d.LastSeen));
  text(out, "mac", d.MAC);
  optText(out, "mdns", d.MDNS);
  optText(out, "name", d.Name);
  optText(out, "notes", d.Notes);
  if (d.Planned) flag(out, "planned", true);
  if (d.ReportedIP.valid()) text(out, "reported_ip", d.ReportedIP.str());
  if (telemetry) {
    number(out, "rssi", d.RSSI);
    text(out, "state", stateText(d.State));
    key(out, "temp");
    // Floating point as the library prints it (shortest form, "40.0" rather than "40").
    out += nlohmann::json(d.Temp).dump();
  }
  // Not guarded by telemetry: total_hours is part of the hashed rest, so a reply that raises it
  // makes appendTelemetryChanges return false and the whole record is due.
  number(out, "total_hours", d.TotalHours);
  if (telemetry) number(out, "uptime_sec", d.UptimeSec);
  out += '}';
}

}  // namespace

void appendDeviceJSON(std::string& out, const Device& d) {
  appendFields(out, d, true);
}

// The hash comes from std::hash, which is only sure to repeat within one run of the program, so
// marks are for comparing in memory and not for storing.
TelemetryMark telemetryMark(const Device& d) {
  std::string rest;
  rest.reserve(512);
  appendFields(rest, d, false);
  return TelemetryMark{
      d.FPS, d.LastSeen, d.RSSI, d.State, d.Temp, d.UptimeSec, std::hash<std::string_view>{}(rest)};
}

bool appendTelemetryChanges(std::string& out, std::string_view mac, const TelemetryMark& before,
                            const TelemetryMark& after) {
  // Tested before anything is appended, so on false the caller's buffer is as it was. When the
  // marks are equal throughout, the result is true and the object holds mac alone.
  if (before.rest != after.rest) return false;
  out += "{\"mac\":";
  appendJSONString(out, mac);
  // Keys follow the byte order of appendFields. If FPS goes from 40 to 42 and RSSI stays, only
  // "fps":42 follows the mac.
  if (before.FPS != after.FPS) number(out, "fps", after.FPS);
  if (before.LastSeen != after.LastSeen) text(out, "last_seen", formatRFC3339(after.LastSeen));
  if (before.RSSI != after.RSSI) number(out, "rssi", after.RSSI);
  if (before.State != after.State) text(out, "state", stateText(after.State));
  if (before.Temp != after.Temp) {
    key(out, "temp");
    out += nlohmann::json(after.Temp).dump();
  }
  if (before.UptimeSec != after.UptimeSec) number(out, "uptime_sec", after.UptimeSec);
  out += '}';
  return true;
}

std::string encodeDevice(const Device& d) {
  std::string out;
  out.reserve(512);
  appendDeviceJSON(out, d);
  return out;
}

// The order of assignments does not matter here, since nlohmann::json sorts its object keys;
// appendFields has to keep that order by hand.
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
  if (d.ReportedIP.valid()) j["reported_ip"] = d.ReportedIP.str();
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
  putText(j, "actor", e.Actor);
}

void to_json(nlohmann::json& j, const Removed& r) {
  j = nlohmann::json::object();
  // telemetry and events are written even when 0; only an empty groups is dropped.
  if (!r.Groups.empty()) j["groups"] = r.Groups;
  j["telemetry"] = r.Telemetry;
  j["events"] = r.Events;
}

}  // namespace corvane::device
