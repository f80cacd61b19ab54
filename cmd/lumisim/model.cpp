#include "model.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "common/strings.hpp"
#include "documents.hpp"

namespace corvane::lumisim {
namespace {

// Entries must stand in the order of Kind, because modelOf indexes this table with the enum value.
constexpr std::array<Model, 3> kModels{{
    {Kind::Kardel, "kardel", "Kardel", "PXB v2.2", "kardel_pxb2", 1},
    {Kind::Brisel, "brisel", "Brisel", "Pixwell Dig-Octa", "brisel_pixwell_octa", 8},
    {Kind::Hovane, "hovane", "Hovane", "LED Hoist v5", "hovane_led_hoist_v5", 2},
}};

// The loopback network is 127.0.0.0/8; its first and last addresses are not hosts.
constexpr uint32_t kLoopbackNet = 127u << 24;
constexpr uint32_t kLoopbackLast = kLoopbackNet | 0xFFFFFEu;
// More devices than that range holds cannot be addressed; refusing early also keeps a typo
// like "kardel=9999999999" from allocating the list.
constexpr int64_t kMaxDevices = 0xFFFFFE;

std::optional<Kind> kindNamed(std::string_view name) {
  for (const auto& m : kModels)
    if (m.name == name) return m.kind;
  return std::nullopt;
}

// Takes decimal digits only. from_chars reports overflow as an error, and the end pointer check
// rejects trailing text such as 12x. A minus sign would still pass both, so the digit loop turns
// away -5.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return v;
}

}  // namespace

const Model& modelOf(Kind k) {
  return kModels[static_cast<size_t>(k)];
}

Result<std::vector<Kind>> parseMix(std::string_view mix, int64_t n) {
  std::vector<Kind> kinds;
  if (trim(mix).empty()) {
    if (n > kMaxDevices) return fail("-n {} is more devices than the loopback range holds", n);
    for (int64_t i = 0; i < n; ++i) kinds.push_back(kModels[static_cast<size_t>(i % 3)].kind);
    return kinds;
  }
  for (const auto& raw : split(mix, ',')) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      return fail("bad -mix entry {}: expected kind=count", quoteGo(entry));
    std::string name = toLower(trim(entry.substr(0, eq)));
    auto kind = kindNamed(name);
    if (!kind) return fail("unknown fixture {} in -mix", quoteGo(name));
    auto count = parseCount(trim(entry.substr(eq + 1)));
    if (!count) return fail("bad count in {}", quoteGo(entry));
    // Comparing with the room left, rather than adding the count to the size, cannot overflow. The
    // check comes before the insert, so an oversized count allocates nothing.
    if (*count > kMaxDevices - static_cast<int64_t>(kinds.size()))
      return fail("-mix asks for more devices than the loopback range holds");
    kinds.insert(kinds.end(), static_cast<size_t>(*count), *kind);
  }
  if (kinds.empty()) return fail("-mix asked for no devices");
  return kinds;
}

Result<IPv4> deviceAddress(int64_t base, size_t i) {
  int64_t host = base + static_cast<int64_t>(i);
  // A host below 1 is refused first, because the cast would turn a negative number into a huge
  // one. With base 2, i = 254 gives host 256, which is 127.0.1.0.
  if (host < 1 || kLoopbackNet + static_cast<uint64_t>(host) > kLoopbackLast)
    return fail("-base {} with {} device(s) leaves the loopback range 127.0.0.1-127.255.255.254",
                base, i + 1);
  return IPv4::fromUint(kLoopbackNet + static_cast<uint32_t>(host));
}

std::string macFor(size_t position) {
  return fmt::format("E8:31:CD:F0:{:02X}:{:02X}", (position >> 8) & 0xFF, position & 0xFF);
}

std::string idFor(Kind k, int number) {
  return fmt::format("SX{}{:02d}", toUpper(modelOf(k).fixture.substr(0, 1)), number);
}

Result<Fleet> buildFleet(const std::vector<Kind>& kinds, int64_t base, TimePoint now) {
  Fleet fleet;
  fleet.reserve(kinds.size());
  std::array<int, 3> numbers{};
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto ip = deviceAddress(base, i);
    if (!ip) return fail(ip.error());
    auto dev = std::make_unique<Fake>();
    dev->ip = *ip;
    dev->model = &modelOf(kinds[i]);
    dev->id = idFor(kinds[i], ++numbers[static_cast<size_t>(kinds[i])]);
    dev->mac = macFor(i);
    dev->booted = now;
    dev->index = fleet.size();
    dev->cfg = defaultConfig(*dev);
    fleet.push_back(std::move(dev));
  }
  return fleet;
}

Result<> markNamed(Fleet& fleet, std::string_view names, std::string_view flag,
                   const std::function<void(Fake&)>& mark) {
  for (const auto& raw : split(names, ',')) {
    std::string name = toUpper(trim(raw));
    if (name.empty()) continue;
    bool found = false;
    for (auto& dev : fleet) {
      if (toUpper(dev->id) != name) continue;
      mark(*dev);
      found = true;
    }
    if (!found) return fail("-{} names {}, which is not in this fleet", flag, name);
  }
  return {};
}

Result<> markDead(Fleet& fleet, std::string_view names, Duration after, TimePoint now) {
  return markNamed(fleet, names, "dead", [&](Fake& dev) { dev.deadAt = now + after; });
}

Telemetry telemetryOf(const Fake& dev, TimePoint now) {
  using std::chrono::duration;
  const double t = duration<double>(now.time_since_epoch()).count();
  const double phase = double(dev.index % 16);
  Telemetry out;
  // A level of its own between 36 and 48 degrees, swinging 2.5 degrees over 15 minutes.
  const double level = dev.hot ? 84.0 : 36.0 + 1.5 * double(dev.index % 9);
  out.temp = std::round((level + 2.5 * std::sin(t * 2 * M_PI / 900 + phase)) * 10) / 10;
  out.mode = dev.wifi || dev.weak ? "STA" : "ETH";
  if (out.mode == "STA") {
    const double base = dev.weak ? -86.0 : -50.0 - double(dev.index % 15);
    out.rssi = std::lround(base + 3 * std::sin(t * 2 * M_PI / 300 + phase));
  }
  out.fps = 44;
  TimePoint since = dev.booted;
  if (dev.rebootEvery && *dev.rebootEvery > Duration::zero() && now > dev.booted)
    since += (now - dev.booted) / *dev.rebootEvery * *dev.rebootEvery;
  out.uptimeSec =
      now < since ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return out;
}

bool isProbe(std::string_view datagram) {
  return trim(datagram) == kProbe;
}

std::vector<Fake*> probeTargets(const Fleet& fleet, IPv4 dst, TimePoint now) {
  std::vector<Fake*> out;
  if (fleet.empty()) return out;
  // Addresses run on from the first device without gaps.
  uint64_t index = uint64_t{dst.toUint()} - fleet.front()->ip.toUint();
  // For a dst below the first address the subtraction wraps, hence the explicit comparison. The ip
  // check catches a device that has since moved away from its slot.
  if (dst.toUint() >= fleet.front()->ip.toUint() && index < fleet.size() &&
      fleet[index]->ip == dst) {
    // A silent device still claims its address: the list stays empty instead of falling through to
    // the whole fleet.
    if (fleet[index]->alive(now)) out.push_back(fleet[index].get());
    return out;
  }
  // A device that moved to a static address of its own answers probes sent there.
  for (const auto& dev : fleet) {
    if (dev->ip != dst) continue;
    if (dev->alive(now)) out.push_back(dev.get());
    return out;
  }
  for (const auto& dev : fleet)
    if (dev->alive(now)) out.push_back(dev.get());
  return out;
}

std::string versionFromName(std::string_view name) {
  // Searching from the end skips a board revision in the name: hovane_led_hoist_v5_v2.24.0.bin
  // gives 2.24.0.
  auto p = name.rfind("_v");
  if (p == std::string_view::npos) return "";
  std::string_view v = name.substr(p + 2);
  if (v.size() > 3 && v.ends_with(".bin")) v.remove_suffix(4);
  return std::string(v);
}

}  // namespace corvane::lumisim
