// The network plan: identities and static IPv4 addresses numbered in member order.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "common/strings.hpp"
#include "plan/internal.hpp"

namespace corvane::plan {

namespace {

// Zero padding wider than any identity a device keeps is not honoured, so a pattern from
// outside cannot ask for a text of a billion digits.
constexpr int64_t kMaxPad = 32;

// The zero-pad width of a placeholder's inner text, or 0 for plain decimal: ":0" and a
// positive decimal width.
int64_t padWidth(std::string_view inner) {
  if (!startsWith(inner, ":0") || inner.size() == 2) return 0;
  std::string_view digits = inner.substr(2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int64_t w = 0;
  for (char c : digits) w = std::min<int64_t>(w * 10 + (c - '0'), kMaxPad);
  return w;
}

}  // namespace

std::string ipString(IPv4 address) {
  return address.valid() ? address.str() : std::string();
}

Result<IPv4> offset(IPv4 base, int64_t n) {
  // In 64 bits: the sum must land inside the address space, never wrap around it.
  int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(base.toUint()), n, &sum) || sum < 0 ||
      sum > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return fail("{} plus {} runs past the end of the address space", base, n);
  }
  IPv4 out = IPv4::fromUint(static_cast<uint32_t>(sum));
  uint32_t last = out.toUint() & 0xFF;
  if (last == 0 || last == 255) {
    return fail("{} would be a network or broadcast address on a /24; move the base or the step",
                out);
  }
  return out;
}

std::string expandPattern(std::string_view pattern, int64_t n) {
  std::string text(pattern);
  // A replacement is digits only, so it can never form a new "{n": carrying on after it
  // finds what a search from the start would.
  size_t from = 0;
  while (true) {
    size_t open = text.find("{n", from);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    int64_t width = padWidth(std::string_view(text).substr(open + 2, close - open - 2));
    std::string number = width > 0 ? fmt::format("{:0{}}", n, width) : std::to_string(n);
    text.replace(open, close - open + 1, number);
    from = open + number.size();
  }
  return text;
}

GatewayCheck checkGateway(IPv4 address, const Group& group, const Device& device) {
  IPv4 gateway = device.Gateway;
  if (!group.IPGateway.empty()) {
    auto parsed = parseIPv4(group.IPGateway);
    if (!parsed)
      return {.Blocked = fmt::format("{} is not an IPv4 gateway", quoteGo(group.IPGateway))};
    gateway = *parsed;
  }
  if (!gateway.valid())
    return {.Warning = "the device reports no gateway, so a static address may not hold"};
  Prefix net = Prefix(address, device.Net.valid() ? device.Net.bits() : 24).masked();
  if (net.contains(gateway)) return {};
  return {.Blocked = fmt::format("{} would sit on {} while the gateway is {}. The firmware refuses "
                                 "that combination — it reverts to "
                                 "DHCP, saves it and restarts — so the write would undo itself. "
                                 "Set a gateway on this group, or "
                                 "correct it on the device",
                                 address, net, gateway)};
}

namespace internal {

std::vector<NetChange> buildNetwork(const DeviceIndex& devices, const Group& group) {
  std::vector<NetChange> out;
  if (group.IPBase.empty() && group.IDPattern.empty()) return out;
  IPv4 base;
  if (!group.IPBase.empty()) {
    auto parsed = parseIPv4(group.IPBase);
    if (!parsed) {
      out.push_back(
          NetChange{.Blocked = fmt::format(
                        "{} is not an IPv4 address, so no addresses can be derived from it",
                        quoteGo(group.IPBase))});
      return out;
    }
    base = *parsed;
  }
  int64_t step = group.IPStep == 0 ? 1 : group.IPStep;

  std::vector<const Device*> taken;
  std::unordered_set<std::string_view> seen;
  for (const auto& m : group.Members) {
    const Device* d = devices.find(SplitRef(m.Ref).first);
    if (d == nullptr || !seen.insert(d->MAC).second) continue;
    taken.push_back(d);
    int64_t n = static_cast<int64_t>(taken.size());
    NetChange c{
        .MAC = d->MAC, .Device = label(*d), .Index = n, .FromID = d->ID, .FromIP = ipString(d->IP)};
    if (!group.IDPattern.empty()) c.ToID = expandPattern(group.IDPattern, n);
    if (base.valid()) {
      int64_t delta = 0;
      auto to = __builtin_mul_overflow(step, n - 1, &delta)
                    ? Result<IPv4>(fail("{} plus {}×{} runs past the end of the address space",
                                        base, step, n - 1))
                    : offset(base, delta);
      if (!to) {
        c.Blocked = to.error().message();
      } else {
        c.ToIP = ipString(*to);
        c.ToGateway = group.IPGateway;
        c.ToSubnet = group.IPSubnet;
        auto check = checkGateway(*to, group, *d);
        c.Blocked = std::move(check.Blocked);
        c.Warning = std::move(check.Warning);
      }
    }
    if (d->Planned) {
      c.Blocked = kBlockedPlanned;
    } else if (!d->Online) {
      c.Blocked = kBlockedOffline;
    }
    out.push_back(std::move(c));
  }

  // A device with blocks outside the group may be numbered by another group as well.
  for (size_t i = 0; i < out.size(); ++i) {
    const Device* d = taken[i];
    for (const auto& b : d->Layout.Blocks) {
      if (b.Channels <= 0 || devices.isMember(Ref(d->MAC, b.Key))) continue;
      if (out[i].Warning.empty()) {
        out[i].Warning = fmt::format(
            "{} is not entirely in this group ({} is not a member), so another group may also be "
            "assigning its "
            "address",
            label(*d), b.Label);
      }
      break;
    }
  }
  return out;
}

}  // namespace internal

std::vector<NetChange> buildNetwork(const std::vector<Device>& devices, const Group& group) {
  internal::DeviceIndex index(devices, group);
  return internal::buildNetwork(index, group);
}

}  // namespace corvane::plan
