// The group plan: where every block of an ordered group of fixtures should sit, how that
// differs from where it is and from what this program last wrote, what stands in the way,
// in which order the devices must be written, and which identities and static IPv4
// addresses the devices should get (the network plan).
//
// A group is an ordered list of member blocks plus the rules for addressing them (start,
// universes, boundary rule, alignment, budget, reserved ranges) and, optionally, an
// identity pattern and an address base for its devices. The API reads the fleet into
// Devices, reads the group and its applied addresses from the store, calls Build, shows the
// Plan and writes it: DMX addresses in Order, then the Network changes.
//
// Everything here is pure computation over the values passed in: no state, no I/O, safe to
// call from any number of tasks at once. Build never fails; problems become Conflicts
// (alloc::Conflict) or Blocked/Warning texts.
//
// References: a member block is named by its device's MAC, "/" and the block key
// ("AA:BB:CC:DD:EE:FF/kardel.strip"); SplitRef splits at the last "/", Ref joins.
//
// Delivery scopes: how the source sends DMX to a block decides which address space it lives
// in. "unicast" blocks are each device's own space ("unicast:<MAC>"), "multicast" blocks
// share one ("multicast"), anything else is broadcast on the device's network
// ("broadcast:192.168.1.0/24", or "broadcast:unknown"). Blocks are allocated per scope, so
// twelve unicast devices may all sit at 0/1; where one scope can hear another (multicast
// hears everything, and a unicast device also receives its network's broadcast) shared
// channels are reported as "overlap" warnings.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/alloc.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/timefmt.hpp"
#include "fixtures/fixtures.hpp"

namespace corvane::plan {

using alloc::Address;
using alloc::Boundary;
using alloc::Conflict;
using alloc::Range;

// Member deliveries. Anything other than unicast or multicast is broadcast ("shared").
inline constexpr std::string_view kDeliveryUnicast = "unicast";
inline constexpr std::string_view kDeliveryMulticast = "multicast";
inline constexpr std::string_view kDeliveryShared = "shared";

// Reconciliation states of a Change.
inline constexpr std::string_view kStateUnmanaged = "unmanaged";  // never written by us
inline constexpr std::string_view kStateInSync = "insync";        // applied = from = to
inline constexpr std::string_view kStatePending = "pending";      // applied = from ≠ to
inline constexpr std::string_view kStateDrift = "drift";          // moved by someone else
inline constexpr std::string_view kStateContested = "contested";  // three different places

// Blocked reasons shared by DMX and network changes.
inline constexpr std::string_view kBlockedPlanned = "planned — no hardware bound yet";
inline constexpr std::string_view kBlockedOffline = "offline";

// One member block of a group.
//
// JSON: "ref" always; "pin" only when set; "delivery" only when not empty. The delivery
// text is kept as given: "unicast", "multicast" and "shared" stay distinct.
struct Member {
  std::string Ref;
  std::optional<Address> Pin;
  std::string Delivery;  // "unicast", "multicast", anything else broadcast

  bool operator==(const Member&) const = default;
};

// A group and its addressing rules (stored by the store package).
//
// JSON: "id", "name", "created" (RFC 3339), "start", "first_universe", "last_universe",
// "boundary", "align", "budget", "members" always; "notes", "reserved", "ip_base",
// "ip_step", "id_pattern", "ip_gateway", "ip_subnet" only when not empty/0.
struct Group {
  std::string ID;  // assigned on first save
  std::string Name;
  std::string Notes;
  Time Created;
  Address Start;      // where the first member lands
  int64_t First = 0;  // lowest universe the group may use
  int64_t Last = 0;   // highest universe the group may use
  Boundary Round;     // "block" or "bleed"
  int64_t Align = 0;
  int64_t Budget = 0;
  std::vector<Range> Reserved;
  std::string IPBase;           // first address of the network plan
  int64_t IPStep = 0;           // address increment per device; 0 counts as 1
  std::string IDPattern;        // identity pattern, "TRUSS{n:02}"
  std::string IPGateway;        // gateway written with the addresses
  std::string IPSubnet;         // subnet mask written with the addresses
  std::vector<Member> Members;  // in addressing order

  bool operator==(const Group&) const = default;
};

// The plan's view of one fleet device, filled by the caller; never serialised.
struct Device {
  std::string MAC;
  std::string ID;  // the text the plan names the device by (label: ID, else MAC)
  std::string Fixture;
  bool Online = false;
  bool Planned = false;  // a placeholder with no hardware bound yet
  fixtures::Layout Layout;
  IPv4 IP;       // current address; not valid() when unknown
  IPv4 Gateway;  // gateway the device reports; not valid() when unknown
  Prefix Net;    // the device's network (address and length); not valid() when unknown
};

// One member block: where it is, where the plan puts it, and whether it can be written.
//
// JSON: "ref", "mac", "device", "block", "label", "from", "to", "channels", "kind",
// "universe_editable", "state" always; "blocked" only when not empty, "applied" only when
// set.
struct Change {
  std::string Ref;
  std::string MAC;
  std::string Device;  // label of the device
  std::string Block;   // block key
  std::string Label;   // block label
  Address From;        // where the block is now
  Address To;          // where the plan puts it (From for a disabled block)
  int64_t Channels = 0;
  std::string Kind = "live";
  bool UniverseEditable = false;   // the block carries its own universe
  std::string Blocked;             // why it cannot be written now
  std::string State;               // reconciliation state, kState…
  std::optional<Address> Applied;  // what this program last wrote for the block

  [[nodiscard]] bool Moved() const { return To != From; }

  bool operator==(const Change&) const = default;
};

// One device of the network plan.
//
// JSON: "mac", "device", "index" always; "from_id", "to_id", "from_ip", "to_ip",
// "to_gateway", "to_subnet", "blocked", "warning" only when not empty.
struct NetChange {
  std::string MAC;
  std::string Device;  // device label
  int64_t Index = 0;   // position of the device in the group, from 1
  std::string FromID;
  std::string ToID;
  std::string FromIP;
  std::string ToIP;
  std::string ToGateway;
  std::string ToSubnet;
  std::string Blocked;  // why it must not be written
  std::string Warning;  // a risk of the change

  // An identity or address is planned and differs from the current one.
  [[nodiscard]] bool Changed() const {
    return (!ToID.empty() && ToID != FromID) || (!ToIP.empty() && ToIP != FromIP);
  }

  bool operator==(const NetChange&) const = default;
};

// The whole plan of one group.
//
// JSON: "group", "changes", "conflicts", "used", "order" always; "transient",
// "used_by_scope", "scopes", "network", "foreign" only when not empty. Universe-keyed maps
// are objects keyed by the universe in decimal.
struct Plan {
  plan::Group Group;
  std::vector<Change> Changes;         // one per placed or disabled member, in member order
  std::vector<Conflict> Conflicts;     // errors first; cross-scope warnings last
  std::map<int64_t, int64_t> Used;     // universe → channels taken, the most over all scopes
  std::vector<std::string> Order;      // write order of the moving, unblocked changes
  std::vector<std::string> Transient;  // refs that move while their target is occupied
  std::map<std::string, std::map<int64_t, int64_t>> UsedByScope;
  std::map<std::string, std::string> Scopes;  // ref → delivery scope
  std::vector<NetChange> Network;
  std::vector<Range> Foreign;  // non-member blocks inside the group's universes

  // The conflicts that are not warnings: a plan with any must not be applied.
  [[nodiscard]] std::vector<Conflict> Errors() const;

  bool operator==(const Plan&) const = default;
};

// Builds the plan of a group over the fleet.
//
// devices: every device the plan may meet, members and non-members (non-member blocks in
// the group's universes are reserved and listed in Foreign). applied: what this program last
// wrote, by ref. Planned devices without a network take the network of the group's first
// member device that has one. Never fails.
[[nodiscard]] Plan Build(const std::vector<Device>& devices,
                         const std::map<std::string, Address>& applied, const Group& group);

// Splits a ref at its last "/" into (MAC, block key); a text without "/" is all MAC.
[[nodiscard]] std::pair<std::string, std::string> SplitRef(std::string_view ref);
// MAC, "/", key.
[[nodiscard]] std::string Ref(std::string_view mac, std::string_view key);

// The network plan: one NetChange per known member device, in the order of each device's
// first member (unknown devices take no index). Empty when the group has neither IPBase nor
// IDPattern; a single entry holding only Blocked when IPBase is not an IPv4 address.
// Build calls it with the same devices (planned devices already given the group's network).
[[nodiscard]] std::vector<NetChange> buildNetwork(const std::vector<Device>& devices,
                                                  const Group& group);

// base + n, computed without wrapping. Refused with "%s plus %d runs past the end of the
// address space" beyond 255.255.255.255 (or below 0.0.0.0 for a negative n), and with "%s
// would be a network or broadcast address on a /24; move the base or the step" when the
// last octet comes out 0 or 255.
[[nodiscard]] corvane::Result<IPv4> offset(IPv4 base, int64_t n);

// Replaces every "{n…}" placeholder with n: "{n:0W}" pads to W digits, anything else in
// the braces gives plain decimal. TRUSS{n:02} → TRUSS07; A{n}B{n} → A7B7; {name} → 7.
[[nodiscard]] std::string expandPattern(std::string_view pattern, int64_t n);

// Whether a static address can hold on the device with the group's gateway (or, without
// one, the device's own). Blocked and Warning are empty when there is nothing to report.
struct GatewayCheck {
  std::string Blocked;
  std::string Warning;
};
[[nodiscard]] GatewayCheck checkGateway(IPv4 address, const Group& group, const Device& device);

// The dotted form, or the empty text for an address that is not set.
[[nodiscard]] std::string ipString(IPv4 address);

void to_json(nlohmann::json& j, const Member& m);
void from_json(const nlohmann::json& j, Member& m);
void to_json(nlohmann::json& j, const Group& g);
void from_json(const nlohmann::json& j, Group& g);
void to_json(nlohmann::json& j, const Change& c);
void from_json(const nlohmann::json& j, Change& c);
void to_json(nlohmann::json& j, const NetChange& n);
void from_json(const nlohmann::json& j, NetChange& n);
void to_json(nlohmann::json& j, const Plan& p);
void from_json(const nlohmann::json& j, Plan& p);

}  // namespace corvane::plan
