/*
 * Decides whether a proxy may be opened to an address, and builds the page a browser gets when the
 * device behind one does not answer. CheckTarget refuses this machine's own addresses and then
 * requires a probed network. OwnAddress matches the signature of its isOwn parameter and asks the
 * system's interface list.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "devproxy/devproxy.hpp"

namespace corvane::devproxy {

Result<> CheckTarget(IPv4 addr, const std::vector<Network>& nets,
                     const std::function<bool(IPv4)>& isOwn) {
  if (!addr.valid()) return fail("no known address for this device");
  const bool loopbackProbed =
      std::any_of(nets.begin(), nets.end(), [](const Network& n) { return n.addr.isLoopback(); });
  // 0.0.0.0 reaches this machine too.
  const bool own = addr.isLoopback() || addr.isUnspecified() || (isOwn && isOwn(addr));
  if (own && !loopbackProbed)
    return fail(
        "{} is an address of this machine, not of a device on the lighting network; no "
        "proxy was opened",
        addr.str());
  const bool onNetwork = std::any_of(nets.begin(), nets.end(),
                                     [&](const Network& n) { return n.prefix.contains(addr); });
  if (!onNetwork)
    return fail("{} is not on a network discovery probes; no proxy was opened", addr.str());
  return {};
}

bool OwnAddress(IPv4 addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition rather than a return, so the list is still freed.
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    found = IPv4::fromUint(ntohl(sin->sin_addr.s_addr)) == addr;
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// Each input character is replaced once, so the ampersands this adds are not escaped again: <a&b>
// becomes &lt;a&amp;b&gt;.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The doubled braces in the style rules are literal braces to fmt; only the two single pairs take
// arguments.
std::string UnreachablePage(std::string_view mac, std::string_view addr) {
  // The MAC is whatever a discovery reply said: never markup.
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Device did not answer</title>"
      "<style>body{{background:#0a0a09;color:#f4f4f2;font:14px/1.5 system-ui,-apple-system,"
      "\"Segoe UI\",sans-serif;padding:40px}}h2{{color:#ff6b6b}}</style></head>\n"
      "<body><h2>Device did not answer</h2>\n<p>{} at {} is not responding. It may be "
      "rebooting, or it may have left the network.</p></body></html>\n",
      escapeHTML(mac), escapeHTML(addr));
}

}  // namespace corvane::devproxy
