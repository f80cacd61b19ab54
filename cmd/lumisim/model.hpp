// The emulated device and the fleet it belongs to: the three models, how a fleet is laid out
// from the command line (kinds, addresses, ids, MACs) and which devices fall silent.
//
// Everything here is plain data and functions of it; sockets live in discovery, http and
// artnet. Times are steady-clock points so a wall-clock change never makes a device age.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/json.hpp"

namespace corvane::lumisim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class Kind { Kardel, Brisel, Hovane };

struct Model {
  Kind kind;
  std::string_view name;  // the kind as typed on the command line: "kardel"
  std::string_view fixture;
  std::string_view board;
  std::string_view fwBase;
  int outputs;
};

[[nodiscard]] const Model& modelOf(Kind k);

inline constexpr std::string_view kInitialFirmware = "2.23.15";

// One emulated device. `mu` guards fw, booted and cfg, which the HTTP handlers and the
// pretended reboots change. id and ip change only at a pretended reboot (a new identity or
// static address written before it), on the event loop's one thread like every reader.
struct Fake {
  IPv4 ip;
  std::string id;
  std::string mac;
  const Model* model = nullptr;
  std::optional<TimePoint> deadAt;
  size_t index = 0;  // its place in the fleet, which varies its telemetry
  // Telemetry as -hot, -wifi and -weak seed it: a device running hot; a Wi-Fi link ("STA")
  // instead of Ethernet, with a good or a weak signal.
  bool hot = false, wifi = false, weak = false;
  // -rebooting: the device restarts this often (its uptime starts again from 0).
  std::optional<Duration> rebootEvery;

  mutable std::mutex mu;
  std::string fw{kInitialFirmware};
  TimePoint booted;
  Json cfg;

  [[nodiscard]] bool alive(TimePoint now) const { return !deadAt || now < *deadAt; }
};

using Fleet = std::vector<std::unique_ptr<Fake>>;

// The kinds of the fleet, one per device. An empty or blank mix cycles kardel, brisel,
// hovane over n devices; otherwise the mix ("kardel=20,hovane=16") is taken exactly and n
// is ignored.
[[nodiscard]] Result<std::vector<Kind>> parseMix(std::string_view mix, int64_t n);

// Device i's address: 127.0.0.0 + base + i as one 32-bit number, so fleets larger than
// 253 continue in 127.0.1.0 and on. Fails when that leaves 127.0.0.1 to 127.255.255.254.
[[nodiscard]] Result<IPv4> deviceAddress(int64_t base, size_t i);
[[nodiscard]] std::string macFor(size_t position);
// "SX" + the model's initial + the device's 1-based number within its model, two digits.
[[nodiscard]] std::string idFor(Kind k, int number);

// Builds every device with its default configuration, booted at now.
[[nodiscard]] Result<Fleet> buildFleet(const std::vector<Kind>& kinds, int64_t base, TimePoint now);

// Applies -dead: names are split at ",", trimmed and compared in upper case; every named
// device goes quiet at now + after. A name that matches no device is an error.
[[nodiscard]] Result<> markDead(Fleet& fleet, std::string_view names, Duration after,
                                TimePoint now);
// Applies a flag naming devices (-hot, -wifi, ...) the way markDead does: mark(device) for
// each named one; a name that matches no device is an error naming the flag.
[[nodiscard]] Result<> markNamed(Fleet& fleet, std::string_view names, std::string_view flag,
                                 const std::function<void(Fake&)>& mark);

// What a device reports of itself at now: temperature (a slow swing about a level of its
// own), link mode and signal, frame rate, and its uptime (restarted every rebootEvery).
struct Telemetry {
  double temp = 0;
  std::string mode;
  int64_t rssi = 0;
  int64_t fps = 0;
  int64_t uptimeSec = 0;
};
[[nodiscard]] Telemetry telemetryOf(const Fake& dev, TimePoint now);

inline constexpr std::string_view kProbe = "S_DISCOVER";
[[nodiscard]] bool isProbe(std::string_view datagram);

// The devices that answer a probe sent to dst: the device at that address, or every device
// when dst is a broadcast or belongs to none of them; of those, only the ones still alive.
[[nodiscard]] std::vector<Fake*> probeTargets(const Fleet& fleet, IPv4 dst, TimePoint now);

// The version an uploaded image carries in its file name: the text after the last "_v",
// without a final ".bin"; empty when the name has no "_v".
[[nodiscard]] std::string versionFromName(std::string_view name);

}  // namespace corvane::lumisim
