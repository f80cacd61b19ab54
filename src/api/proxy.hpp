// The device page proxy resource: POST /api/devices/{mac}/proxy opens (or reopens) a proxy
// to the device's own page on a port of the manager's host (devproxy.hpp) and answers its
// URL on the host the client used to reach the manager.
#pragma once

#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::devproxy {
class Manager;
}

namespace corvane::api {

class ProxyAPI {
 public:
  explicit ProxyAPI(const Env& env) : env_(env) {}

  void Routes(Router& r);
  // The daemon's proxies; without them the route answers 501.
  void Set(devproxy::Manager* m) { proxies_ = m; }

 private:
  HttpResponse openDeviceProxy(const HttpRequest& r, const Params& p);

  const Env& env_;
  devproxy::Manager* proxies_ = nullptr;
};

// The host part of a Host header as the client wrote it, for a URL on another port: the
// port removed (IPv6 brackets kept); the whole header when it has no port; "localhost"
// when there is none.
[[nodiscard]] std::string urlHost(std::string_view hostHeader);

}  // namespace corvane::api
