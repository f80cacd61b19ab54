#include "api/proxy.hpp"

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "device/registry.hpp"
#include "devproxy/devproxy.hpp"

namespace corvane::api {

using OJson = nlohmann::ordered_json;

void ProxyAPI::Routes(Router& r) {
  // Binding a listening port and reading the interface list are quick system calls.
  r.memory("POST", "/api/devices/{mac}/proxy", this, &ProxyAPI::openDeviceProxy, kSmallBody);
}

std::string urlHost(std::string_view h) {
  h = trim(h);
  if (h.empty()) return "localhost";
  if (h.starts_with('[')) {
    auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h : h.substr(0, end + 1));
  }
  auto colon = h.rfind(':');
  // More than one colon without brackets is no host:port: leave it whole.
  if (colon == std::string_view::npos || h.find(':') != colon) return std::string(h);
  return std::string(h.substr(0, colon));
}

HttpResponse ProxyAPI::openDeviceProxy(const HttpRequest& r, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  if (!d->LastIP.valid()) return errorJSON(409, "no known address for this device");
  if (proxies_ == nullptr) return errorJSON(501, "proxy not configured");
  // Only where discovery itself reaches devices: a reply's word alone never points the
  // proxy at this machine or anywhere else.
  std::vector<devproxy::Network> nets;
  for (const auto& i : env_.ifaces) nets.push_back({i.Addr, i.Prefix});
  if (auto ok = devproxy::CheckTarget(d->LastIP, nets, devproxy::OwnAddress); !ok)
    return errorJSON(409, ok.error().message());
  auto opened = proxies_->Open(d->MAC, d->LastIP);
  if (!opened) return errorJSON(503, opened.error().message());
  return writeJSON(
      200, OJson{{"url", fmt::format("http://{}:{}/", urlHost(r.header("Host").value_or("")),
                                     opened->port)},
                 {"expires", formatRFC3339(opened->expires)},
                 {"device", d->LastIP.str()}});
}

}  // namespace corvane::api
