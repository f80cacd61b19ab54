// The plain rules behind the patch table: a row's fields from a configuration document,
// a placeholder's row, the row from the stored configuration, the row write's body and
// the document it sends, and the off-network check. No I/O; tested directly.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "device/device.hpp"
#include "discovery/discovery.hpp"
#include "fixtures/fixtures.hpp"
#include "store/db.hpp"

namespace corvane::api {

// One row of the patch table.
//
// JSON: "mac", "label", "id", "fixture", "state", "ip", "dhcp", "subnet", "gateway",
// "static_ip", "layout" (null when there is none), "read_at" always; "plan_net",
// "plan_gateway", "error" only when not empty; "stale" only when true.
struct TableRow {
  std::string MAC;
  std::string Label;
  std::string ID;
  std::string Fixture;
  std::string State;
  std::string IP;
  bool DHCP = false;
  std::string Subnet;
  std::string Gateway;
  std::string StaticIP;
  std::optional<fixtures::Layout> Layout;
  std::string PlanNet;
  std::string PlanGateway;
  std::string Error;
  bool Stale = false;
  Time ReadAt;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const TableRow& r);

// MAC, label, ID, fixture, state and last address of a device.
[[nodiscard]] TableRow rowHead(const device::Device& d);

// DHCP, subnet, gateway and static address from the document's "network" object, when it
// has one (texts only; "dhcp" false when not a flag). False when there is no such object.
bool readNetwork(TableRow& row, const nlohmann::json& doc);

// A placeholder's row from its copied configuration and personalities.
[[nodiscard]] TableRow plannedRow(const device::Device& d);

// The row of a device that was not read live: reason, and the layout and network of the
// stored configuration when there is one (marked stale, with when it was read).
[[nodiscard]] TableRow rowFromStored(TableRow row, std::string reason,
                                     const std::optional<store::LastConfig>& last);

// By fixture, then label, byte-wise.
void sortRows(std::vector<TableRow>& rows);

// The body of a row write. Every member is optional.
struct RowChange {
  std::optional<int64_t> universe;
  std::optional<int64_t> personality;
  std::vector<fixtures::Edit> blocks;
  std::optional<std::string> id;
  std::optional<bool> dhcp;
  std::optional<std::string> ip;
  std::optional<std::string> subnet;
  std::optional<std::string> gateway;
  bool force = false;
};
// The decoder's message on failure ("json: cannot unmarshal …").
[[nodiscard]] Result<RowChange> decodeRowChange(const nlohmann::json& body);

// Empty when ip is on one of the interfaces' networks, else why the device would be lost
// ("%q is not a valid address" for a text that is no address).
[[nodiscard]] std::string unreachableAfter(const std::string& ip,
                                           const std::vector<discovery::Interface>& ifaces);

// The document a row write merges into the device's configuration, or the refusal with
// its status (400 for a bad value or an empty change, 409 for an address off every local
// network without force).
struct Refusal {
  int status = 400;
  std::string message;
};
[[nodiscard]] std::expected<nlohmann::json, Refusal> rowChangeDocument(
    const RowChange& c, const std::string& fixture, const nlohmann::json& current,
    const std::vector<fixtures::Personality>& personalities,
    const std::vector<discovery::Interface>& ifaces);

}  // namespace corvane::api
