/*
 * Decides whether a Host header names this machine. Allowed reduces the header to a bare
 * lower-case host, then tries the cheap fixed names, the IPv4 forms, the host name and the mDNS
 * name, and turns to the cached interface addresses only for address literals.
 */
#include "api/local_names.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/ip.hpp"
#include "common/strings.hpp"

namespace corvane::api {

std::string hostOnly(std::string_view h) {
  h = trim(h);
  std::string_view host;
  if (h.starts_with('[')) {
    auto end = h.find(']');
    if (end == std::string_view::npos) return {};
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest is ":8080".
    host = h.substr(1, end - 1);
    std::string_view rest = h.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
  } else {
    // Two colons without brackets leave no way to tell address from port, so the header counts as
    // malformed.
    auto colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) != std::string_view::npos)
      return {};
    host = h.substr(0, colon);
  }
  std::string out = toLower(host);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

namespace {

std::string hostName() {
  // Zero-filled and passed one byte short, so the text ends in a null even if the name is
  // truncated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return toLower(buf);
}

}  // namespace

bool LocalNames::Allowed(std::string_view hostHeader, std::string_view mdnsName) const {
  const std::string host = hostOnly(hostHeader);
  if (host.empty()) return false;
  if (host == "localhost" || host == "::1") return true;
  if (auto ip = parseIPv4(host)) {
    if ((ip->toUint() >> 24) == 127) return true;
    return isLocalAddress(host);
  }
  const std::string name = hostName();
  // Without the empty check, a failed lookup would let the host ".local" match.
  if (!name.empty() && (host == name || host == name + ".local")) return true;
  std::string mdns = toLower(mdnsName);
  if (mdns.ends_with('.')) mdns.pop_back();
  if (!mdns.empty() && host == mdns) return true;
  // An IPv6 literal of an interface: compared as text, as getifaddrs writes it.
  return host.find(':') != std::string::npos && isLocalAddress(host);
}

bool LocalNames::isLocalAddress(const std::string& host) const {
  std::lock_guard lock(mu_);
  if (addrs_.contains(host)) return true;
  auto now = std::chrono::steady_clock::now();
  if (now - readAt_ < std::chrono::seconds(1)) return false;
  // Set before the read, so a failing getifaddrs is also retried at most once per second, with the
  // old addresses kept.
  readAt_ = now;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  addrs_.clear();
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    addrs_.insert(toLower(buf));
  }
  ::freeifaddrs(list);
  return addrs_.contains(host);
}

}  // namespace corvane::api
