/*
 * Lists the machine's usable IPv4 addresses with their subnets, and picks from such a list the
 * entry that best reaches a given address. An interface with several IPv4 addresses gives one
 * entry for each.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "discovery/discovery.hpp"

namespace corvane::discovery {

Result<std::vector<Interface>> InterfacesIncluding(bool includeLoopback) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("list interfaces: {}", std::strerror(errno));
  std::vector<Interface> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0 && !includeLoopback) continue;
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    IPv4 addr = IPv4::fromUint(ntohl(sin->sin_addr.s_addr));
    if (addr.isLinkLocal()) continue;
    // The address is tested as well as the flag, since a loopback address can sit on an interface
    // not marked as loopback.
    if (addr.isLoopback() && !includeLoopback) continue;
    uint32_t mask = 0;
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET)
      mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
    IPPrefix prefix = IPPrefix(addr, maskBits(mask)).masked();
    out.push_back(Interface{ifa->ifa_name, addr, prefix, broadcastOf(prefix)});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<Interface> SourceFor(const std::vector<Interface>& ifaces, IPv4 addr) {
  const Interface* best = nullptr;
  for (const auto& i : ifaces) {
    if (!i.Prefix.contains(addr)) continue;
    if (best == nullptr || i.Prefix.bits() > best->Prefix.bits()) best = &i;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace corvane::discovery
