// The fleet's DMX patch: for every universe, which device listens to which channel run,
// how many of the 512 channels are taken, and where two runs overlap.
//
// It shows what the devices report (each one's own DMX map), not footprints worked out
// from configurations; the configuration only numbers the outputs. Overlaps are qualified
// by what the traffic monitor saw on their universe: broadcast or multicast delivery means
// every device on it hears the collision.
//
// The pure steps (claims from one device's answers, counting, overlaps, assembling,
// encoding) are plain functions, tested directly. BuildWithTraffic reads every reachable
// device at once and must run on a single-threaded executor (the device client's): its
// per-device tasks share the result without locks.
//
// Overlaps stay bounded: a large fleet stacked on one universe has millions of pairs, so
// each universe lists at most kOverlapLimit and counts the rest in OverlapsOmitted. Used
// and Free are always exact.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/timefmt.hpp"
#include "device/device.hpp"

namespace corvane::patch {

inline constexpr size_t kOverlapLimit = 1000;

// One channel run one device listens to.
struct Claim {
  std::string MAC;
  std::string Label;
  std::string Fixture;
  int64_t Start = 0;              // first channel, inclusive
  int64_t End = 0;                // last channel, inclusive
  std::optional<int64_t> Output;  // 0-based position of the output that begins the run

  [[nodiscard]] int64_t Channels() const { return End - Start + 1; }
  bool operator==(const Claim&) const = default;
};

// A claim found in a universe, before it is filed under it.
struct Found {
  int64_t Universe = 0;
  Claim C;
  bool operator==(const Found&) const = default;
};

// Two claims of one universe sharing channels; A sorts before B.
struct Overlap {
  int64_t Universe = 0;
  int64_t Start = 0;  // first shared channel
  int64_t End = 0;    // last shared channel
  Claim A;
  Claim B;
  bool SameDevice = false;
  bool Shared = false;    // the universe was seen delivered by broadcast or multicast
  std::string Transport;  // as the traffic monitor names it; empty when not seen
};

struct Universe {
  int64_t Number = 0;
  std::vector<Claim> Claims;  // by Start, then Label
  int64_t Used = 0;           // distinct channels 1..512 that a claim covers
  int64_t Free = 512;
  std::vector<Overlap> Overlaps;  // at most kOverlapLimit
  int64_t OverlapsOmitted = 0;    // overlapping pairs not listed
  std::string Transport;
};

struct Unreached {
  std::string MAC;
  std::string Label;
  std::string Why;
};

struct Fleet {
  std::vector<Universe> Universes;  // ascending
  std::vector<Overlap> Overlaps;    // every universe's, in universe order
  int64_t OverlapsOmitted = 0;
  int64_t Devices = 0;  // read successfully
  std::vector<Unreached> Unreachable;
  Time GeneratedAt;
};

template <typename T>
using Task = boost::asio::awaitable<T>;

// How the build reads a device: its configuration document and its DMX map answer
// ({"map": {"<universe>": [[first, last], ...]}}). The device client is the implementation.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Task<Result<nlohmann::json>> Config(Context ctx, std::string mac, IPv4 addr) = 0;
  virtual Task<Result<nlohmann::json>> DMXMap(Context ctx, std::string mac, IPv4 addr) = 0;
};

// What the traffic monitor last saw on a universe.
struct Sharing {
  bool shared = false;
  std::string transport;
};
class Traffic {
 public:
  virtual ~Traffic() = default;
  [[nodiscard]] virtual Sharing Shared(int64_t universe) const = 0;
};

// Reads every device that is online or stale with a known address (all at once; the
// device client bounds the requests in flight), then assembles. Never fails: each failure
// becomes an Unreached entry. ctx bounds every device request.
Task<Fleet> BuildWithTraffic(Context ctx, Reader& reader, std::vector<device::Device> devices,
                             const Traffic& traffic, Time now);

// One device's claims: its DMX map read first (a failure is the device's), then its
// configuration for output numbers (a failure only leaves them out).
Task<Result<std::vector<Found>>> readDevice(Context ctx, Reader& reader, const device::Device& d);

// The pure part of readDevice: claims from a DMX map answer and, when there is one, the
// configuration. A map answer without a "map" object fails.
[[nodiscard]] Result<std::vector<Found>> claimsOf(const device::Device& d,
                                                  const nlohmann::json& dmxmap,
                                                  const nlohmann::json* config);

// (universe, start channel) → positions of the outputs that begin there, in list order:
// the "fixture" section's "outputs", else its "ledOutputs".
[[nodiscard]] std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> outputStarts(
    const nlohmann::json& config);

// A JSON number, truncated to an integer; nothing for anything else.
[[nodiscard]] std::optional<int64_t> numOf(const nlohmann::json& v);

[[nodiscard]] int64_t usedChannels(const std::vector<Claim>& claims);

// Overlaps of claims sorted by Start, each pair once, A before B; at most limit listed, the
// rest counted in omitted.
[[nodiscard]] std::vector<Overlap> findOverlaps(int64_t universe, const std::vector<Claim>& sorted,
                                                size_t limit, int64_t& omitted);

// Steps 3 and 4 of the build: reads holds, per device position, the result of reading it
// (nothing for a device that was not read).
[[nodiscard]] Fleet assemble(const std::vector<device::Device>& devices,
                             std::vector<std::optional<Result<std::vector<Found>>>> reads,
                             const Traffic& traffic, Time generatedAt);

// The sheet's conflict cell for every claim of u, in claim order: the first overlapping
// pair (in the order findOverlaps lists them, counting those past the limit) that holds a
// claim with the same MAC, start and end. "OVERLAPS ITSELF at 5-10" for a pair on one
// device, "OVERLAPS <other label> at 5-10" otherwise, empty when there is none.
[[nodiscard]] std::vector<std::string> conflictNotes(const Universe& u);

// The sheet: header row, one row per claim, one "NOT READ: " row per unreached device.
[[nodiscard]] std::string sheetCSV(const Fleet& f);

// The fleet patch as the API answers it, encoded as encodeJSON would (keys in the order
// universes, overlaps, overlaps_omitted, devices, unreachable, generated_at; "universes"
// and "overlaps" null when there are none).
[[nodiscard]] std::string encodeFleet(const Fleet& f);

}  // namespace corvane::patch
