// Which Host header values name this machine.
//
// The API and the stream are served only to requests whose Host is this machine: a page on
// any site can make a browser send requests to a name that its own DNS server points at
// 127.0.0.1 (DNS rebinding), and those carry that name, not ours. Allowed, with or without
// a port: "localhost", a loopback address, an address of a local interface, the host name
// and its ".local" form, and the name the mDNS responder announces.
//
// Thread-safety: Allowed may be called from any thread; the interface addresses are read
// again at most once per second, and only when a request names an address not yet known.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvane::api {

class LocalNames {
 public:
  [[nodiscard]] bool Allowed(std::string_view hostHeader, std::string_view mdnsName) const;

 private:
  [[nodiscard]] bool isLocalAddress(const std::string& host) const;

  mutable std::mutex mu_;
  mutable std::set<std::string> addrs_;
  mutable std::chrono::steady_clock::time_point readAt_{};
};

// The host part of a Host header: without the port, without IPv6 brackets, lower case,
// without a trailing dot. Empty when the header is malformed.
[[nodiscard]] std::string hostOnly(std::string_view hostHeader);

}  // namespace corvane::api
