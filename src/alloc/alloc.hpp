// The address allocator: DMX start addresses for an ordered list of consumers (blocks of
// fixtures) inside a zone of universes.
//
// The group plan turns a group of fixtures into a Zone, calls Allocate and turns the Result
// into per-block changes. Consumers are placed one after another from the zone's start,
// first fit, never backfilling behind the running cursor. Pinned consumers are placed
// first, at their pins, and do not move the cursor. Reserved ranges, a per-universe channel
// budget and an alignment step are honoured, and the boundary rule decides whether a block
// that carries its own universe may run across into the next one ("bleed") or every block
// stays inside one universe ("block").
//
// Inside the allocator an address is a flat channel number, universe × 512 + channel − 1
// (Address::flat, Address::fromFlat). Universes count from 0 (0..32767), channels from 1.
//
// Allocate is a pure function: no state, no I/O; any number of tasks may call it at once.
// It never fails: every problem (no room, a pin across a boundary, shared channels,
// reserved space) is a Conflict in the Result, and every placement that could be made
// stands.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::alloc {

inline constexpr int64_t kUniverseSize = 512;
inline constexpr int64_t kMaxUniverse = 32767;

// A DMX address. JSON: {"universe": …, "channel": …}.
struct Address {
  int64_t Universe = 0;
  int64_t Channel = 0;

  // universe × 512 + channel − 1.
  [[nodiscard]] int64_t flat() const { return Universe * kUniverseSize + Channel - 1; }
  // The inverse of flat, for flat ≥ 0.
  [[nodiscard]] static Address fromFlat(int64_t flat) {
    return Address{flat / kUniverseSize, flat % kUniverseSize + 1};
  }

  auto operator<=>(const Address&) const = default;
};

// The boundary rule of a zone or group: "block" keeps every block inside one universe
// ("keep whole"); "bleed" lets a block that carries its own universe run across into the
// next ("let it span"). Any other text behaves as "block".
using Boundary = std::string;
inline constexpr std::string_view kBoundaryBlock = "block";
inline constexpr std::string_view kBoundaryBleed = "bleed";

// An inclusive run of channels From..To in one universe.
//
// JSON: "universe", "from", "to" always; "label" and "scope" only when not empty.
struct Range {
  int64_t Universe = 0;
  int64_t From = 0;
  int64_t To = 0;
  std::string Label;
  std::string Scope;

  bool operator==(const Range&) const = default;
};

// One thing to be placed.
//
// JSON: "ref", "footprint", "can_bleed" always; "lock_group" only when not empty, "pin"
// only when set, "pixel_size" only when not 0.
struct Consumer {
  std::string Ref;             // for a block: device MAC, "/", block key
  int64_t Footprint = 0;       // channels needed; 0: the block is disabled
  bool CanBleed = false;       // carries its own universe, so may cross a boundary
  std::string LockGroup;       // same non-empty name: placed as one contiguous run
  std::optional<Address> Pin;  // a fixed start address
  int64_t PixelSize = 0;       // channels per pixel; kept whole across boundaries

  bool operator==(const Consumer&) const = default;
};

// The allocation request.
//
// JSON: "start", "first_universe", "last_universe", "boundary", "align", "budget",
// "members" always; "reserved" only when not empty.
struct Zone {
  Address Start;                  // where the first unpinned consumer is tried
  int64_t First = 0;              // lowest universe the zone may use
  int64_t Last = 0;               // highest; taken as First when below it
  std::string Boundary;           // "block" or "bleed" (see the alias Boundary above)
  int64_t Align = 0;              // start channels on 1 + multiples of this; 0 or 1 tight
  int64_t Budget = 0;             // usable channels per universe; outside 1..512 means 512
  std::vector<Range> Reserved;    // channels nobody may take
  std::vector<Consumer> Members;  // in placement order

  bool operator==(const Zone&) const = default;
};

// Where a consumer was put.
//
// JSON: "ref", "universe", "channel", "spans" always; "pinned"
// and "disabled" only when true.
struct Assignment {
  std::string Ref;
  int64_t Universe = 0;      // start universe (0 when disabled)
  int64_t Channel = 0;       // start channel (0 when disabled)
  std::vector<Range> Spans;  // one run per universe touched, in order
  bool Pinned = false;       // the consumer had a pin of its own
  bool Disabled = false;     // footprint 0: no address, no spans

  bool operator==(const Assignment&) const = default;
};

// One problem found while allocating.
//
// Kinds: "capacity" (no place found), "lock_split" (a pinned group that may not cross a
// boundary would; not placed), "bleed" (warning: placed across a boundary), "pixel_split"
// (warning: a boundary cuts a pixel), "reserved" (placed in reserved space), "overlap"
// (two placed groups share channels; Other names the second).
//
// JSON: "kind", "ref", "message" always; "other" only when not empty; "universe", "from",
// "to" only when not 0; "warning" only when true.
struct Conflict {
  std::string Kind;
  std::string Ref;    // the consumer or lock group concerned
  std::string Other;  // the other party of an overlap
  int64_t Universe = 0;
  int64_t From = 0;     // first channel concerned
  int64_t To = 0;       // last channel concerned
  std::string Message;  // a sentence for the user
  bool Warning = false;

  bool operator==(const Conflict&) const = default;
};

// What Allocate returns.
//
// JSON: "assignments" (object keyed by ref), "conflicts" (list) and
// "used" (object keyed by the universe in decimal).
struct Result {
  std::map<std::string, Assignment> Assignments;  // by consumer ref
  std::vector<Conflict> Conflicts;                // errors first, then warnings; each by Ref
  std::map<int64_t, int64_t> Used;                // universe → distinct channels taken by
                                                  // placed consumers (reserved space not
                                                  // counted)

  bool operator==(const Result&) const = default;
};

// Places the zone's members.
//
// Consumers with the same lock group are placed as one run, in list order, at the place of
// the group's first member; such a run never crosses a boundary, whatever the rule. A lock
// group is pinned by the first pin among its consumers, and the run starts so that the
// pinned consumer lands exactly on its pin (the consumers listed before it come first).
// A consumer with footprint 0 gets a Disabled assignment and takes no channels, pinned or
// not. A ref listed twice keeps its later assignment.
//
// Only the DMX address space exists here: universes outside 0..32767 are cut from the
// zone, and a pinned run that would start before 0/1 or end past 32767/512 is reported as
// "capacity" and not placed. A pinned run may otherwise lie outside the zone, or past the
// budget of its universe; inside the zone's universes the budget reservation then reports
// "sits in reserved space".
[[nodiscard]] Result Allocate(const Zone& zone);

// An Address member of a record read strictly: absent or null leaves out as it is; any
// other kind than an object throws nlohmann::json::type_error with the field readers'
// message ("json: cannot unmarshal … into field … of type Address").
void readAddress(const nlohmann::json& j, const char* key, std::optional<Address>& out);
void readAddress(const nlohmann::json& j, const char* key, Address& out);
void to_json(nlohmann::json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);
void to_json(nlohmann::json& j, const Range& r);
void from_json(const nlohmann::json& j, Range& r);
void to_json(nlohmann::json& j, const Consumer& c);
void from_json(const nlohmann::json& j, Consumer& c);
void to_json(nlohmann::json& j, const Zone& z);
void from_json(const nlohmann::json& j, Zone& z);
void to_json(nlohmann::json& j, const Assignment& a);
void from_json(const nlohmann::json& j, Assignment& a);
void to_json(nlohmann::json& j, const Conflict& c);
void from_json(const nlohmann::json& j, Conflict& c);
void to_json(nlohmann::json& j, const Result& r);
void from_json(const nlohmann::json& j, Result& r);

// A universe-keyed count map as JSON: an object whose keys are the universes in decimal
// (in the object's byte order, so "10" comes before "2"). Decoding refuses a key that is
// not a decimal integer. Shared with the group plan's "used" maps.
void usedToJson(nlohmann::json& j, const std::map<int64_t, int64_t>& used);
void usedFromJson(const nlohmann::json& j, const char* key, std::map<int64_t, int64_t>& used);

}  // namespace corvane::alloc
