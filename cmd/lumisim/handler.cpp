/*
 * Maps one request to one response. handle picks the route, get answers reads under the device's
 * lock, and postConfig is the only route that changes the device at once. A restart or an upload
 * merely attaches a Reboot to its response; the change comes when the server later calls reboot,
 * which updates the device and tells the server whether to move to another address.
 */
#include "handler.hpp"

#include <fmt/format.h>

#include "documents.hpp"
#include "multipart.hpp"

namespace corvane::lumisim {
namespace {

constexpr size_t kMaxConfigBody = 1 << 20;
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kStyle = "body{background:#0a0a09;color:#f4f4f2;font-family:sans-serif}";

Response json(const Json& doc) {
  return {200, std::string(kJSON), jsonBody(doc), std::nullopt};
}
Response text(int status, std::string body) {
  return {status, std::string(kText), std::move(body), std::nullopt};
}

// Replaces in a single pass over the input, so the ampersand of an entity it has just written is
// not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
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
      default:
        out += c;
    }
  }
  return out;
}

// The device's own page. It links its stylesheet from the root, as the real firmware does,
// which is the case a page proxy under a path prefix has to rewrite.
std::string page(const Fake& dev) {
  std::string title = htmlEscape(fmt::format("{} {}", dev.model->fixture, dev.id));
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<link rel=\"stylesheet\" href=\"/style.css\"></head>\n<body><h1>{0}</h1>\n"
      "<p>An emulated {1} device at {2}.</p>\n"
      "<p>This page loads its stylesheet from the root, which is why a device UI cannot be "
      "proxied behind a path prefix.</p>\n</body></html>\n",
      title, htmlEscape(dev.model->fixture), dev.ip.str());
}

Response postConfig(Fake& dev, const Request& req) {
  if (req.body.size() > kMaxConfigBody) return text(400, "http: request body too large\n");
  auto body = decodeJSON(req.body);
  if (!body) return text(400, body.error().message() + "\n");
  // A JSON null passes and changes nothing; a list, string or number is refused here, since
  // applyConfig would ignore it and answer ok.
  if (!body->is_object() && !body->is_null())
    return text(400, fmt::format("json: cannot unmarshal {} into a configuration object\n",
                                 jsonTypeName(*body)));
  // Taken only after parsing, so a large body does not hold up others who need the device.
  std::lock_guard lock(dev.mu);
  return json(applyConfig(dev.cfg, *body));
}

Response upload(Fake& dev, const Request& req, const Logger& log) {
  auto parts = parseMultipart(req.contentType, req.body);
  if (!parts) return text(400, parts.error().message() + "\n");
  for (const auto& part : *parts) {
    // The first part named file that has a filename decides; parts before it are passed over.
    if (part.name != "file" || part.filename.empty()) continue;
    std::string version = versionFromName(part.filename);
    log.info(fmt::format("{}: flashed {} ({} bytes) -> {}", dev.ip.str(), part.filename,
                         part.content.size(), version));
    Response r = json({{"ok", true}});
    // dev.fw stays as it is until the reboot, so status answers sent before then still show the
    // old version.
    r.reboot = Reboot{version};
    return r;
  }
  return text(400, "no file\n");
}

Response get(Fake& dev, std::string_view path, TimePoint now) {
  std::lock_guard lock(dev.mu);
  if (path == "/api/status") return json(statusDoc(dev, now));
  if (path == "/api/features") return json(featuresDoc(*dev.model));
  if (path == "/api/config") return json(dev.cfg);
  if (path == "/api/personalities") return json(personalitiesDoc(*dev.model));
  if (path == "/dmxmap") return json(dmxMap(*dev.model, dev.cfg));
  if (path == "/style.css") return {200, "text/css", std::string(kStyle), std::nullopt};
  // Any other path gets the page with status 200; there is no 404.
  return {200, "text/html; charset=utf-8", page(dev), std::nullopt};
}

}  // namespace

Response handle(Fake& dev, const Request& req, TimePoint now, const Logger& log) {
  std::string_view path = req.target;
  // Without a question mark find gives npos and the whole target stays; /api/config?x=1 becomes
  // /api/config.
  path = path.substr(0, path.find('?'));
  // HEAD gets the full body too, because the server needs its length for the header before
  // dropping it.
  if (req.method == "GET" || req.method == "HEAD") return get(dev, path, now);
  if (req.method == "POST") {
    if (path == "/api/config") return postConfig(dev, req);
    if (path == "/restart") {
      Response r = text(200, "Restarting...");
      r.reboot = Reboot{};
      return r;
    }
    if (path == "/highlight" || path == "/ledhighlight") return text(200, "ok");
    if (path == "/api/ota/upload") return upload(dev, req, log);
  }
  return text(405, "Method Not Allowed\n");
}

// Leaves dev.ip alone: the server changes it when it moves. An early return without a note carries
// an empty Booted, which means staying put.
Booted reboot(Fake& dev, const Reboot& r, TimePoint now) {
  std::lock_guard lock(dev.mu);
  if (!r.fw.empty()) dev.fw = r.fw;
  dev.booted = now;
  Booted out;
  if (auto id = dev.cfg.find("ID_fixture");
      id != dev.cfg.end() && id->is_string() && !id->get<std::string>().empty())
    dev.id = id->get<std::string>();
  auto net = dev.cfg.find("network");
  if (net == dev.cfg.end() || !net->is_object()) return out;
  auto dhcp = net->find("dhcp");
  auto ip = net->find("ip");
  // dhcp must be exactly the boolean false: a missing key, null or 0 counts as no static address.
  if (dhcp == net->end() || *dhcp != false || ip == net->end() || !ip->is_string()) return out;
  auto addr = parseIPv4(ip->get<std::string>());
  if (!addr || *addr == dev.ip) return out;
  if (!addr->isLoopback()) {
    out.note =
        fmt::format("stays at {}: {} is not a loopback address, so the emulator cannot move there",
                    dev.ip.str(), ip->get<std::string>());
    return out;
  }
  out.moveTo = *addr;
  return out;
}

}  // namespace corvane::lumisim
