#include "api/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "device/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

struct Server::Route {
  std::string_view method;
  std::string_view pattern;
  HandlerFn fn;
  size_t bodyLimit = kMaxBody;  // the server reads no more of a request body than this
  AsyncFn async = nullptr;      // device-bound: runs as a coroutine instead of fn
};

// Every route of the API. Paths match exactly; {mac}, {id} and {action} stand for one
// segment each. Routes whose features are not in this build answer 501.
const std::vector<Server::Route>& Server::routes() {
  static const std::vector<Route> table = {
      {"GET", "/api/system", &Server::getSystem},
      {"POST", "/api/system/pause", &Server::setPause, kSmallBody},
      {"POST", "/api/system/listen", &Server::setListening, kSmallBody},
      {"GET", "/api/devices", &Server::listDevices},
      {"GET", "/api/devices/{mac}", &Server::getDevice},
      {"PATCH", "/api/devices/{mac}", &Server::patchDevice, kSmallBody},
      {"POST", "/api/devices/{mac}/actions/{action}", &Server::deviceAction},
      {"DELETE", "/api/devices/{mac}", &Server::forgetDevice},
      {"GET", "/api/catalog", &Server::notImplemented},
      {"POST", "/api/catalog/update", &Server::notImplemented},
      {"POST", "/api/devices/planned", &Server::notImplemented},
      {"POST", "/api/devices/{mac}/bind", &Server::notImplemented},
      {"GET", "/api/devices/{mac}/config", nullptr, kMaxBody, &Server::getDeviceConfig},
      {"PUT", "/api/devices/{mac}/config", nullptr, kMaxBody, &Server::putDeviceConfig},
      {"POST", "/api/devices/{mac}/patch", nullptr, kMaxBody, &Server::patchDeviceSettings},
      {"GET", "/api/devices/{mac}/features", nullptr, kMaxBody, &Server::getDeviceFeatures},
      {"GET", "/api/devices/{mac}/personalities", nullptr, kMaxBody,
       &Server::getDevicePersonalities},
      {"GET", "/api/devices/{mac}/dmxmap", nullptr, kMaxBody, &Server::getDeviceDMXMap},
      {"GET", "/api/devices/{mac}/backup", nullptr, kMaxBody, &Server::getDeviceBackup},
      {"POST", "/api/devices/{mac}/config/restore", nullptr, kMaxBody,
       &Server::restoreDeviceConfig},
      {"GET", "/api/devices/{mac}/undo", nullptr, kMaxBody, &Server::getDeviceUndo},
      {"POST", "/api/devices/{mac}/undo", nullptr, kMaxBody, &Server::applyDeviceUndo},
      {"POST", "/api/devices/{mac}/proxy", &Server::notImplemented},
      {"POST", "/api/discovery/scan", &Server::startScan, kSmallBody},
      {"GET", "/api/discovery/settings", &Server::getDiscoverySettings},
      {"PUT", "/api/discovery/settings", &Server::setDiscoverySettings},
      {"GET", "/api/firmware", &Server::notImplemented},
      {"POST", "/api/firmware/check", &Server::notImplemented},
      {"POST", "/api/firmware/import", &Server::notImplemented},
      {"GET", "/api/ota", &Server::notImplemented},
      {"POST", "/api/ota", &Server::notImplemented},
      {"POST", "/api/ota/cancel", &Server::notImplemented},
      {"GET", "/api/patchtable", nullptr, kMaxBody, &Server::getPatchTable},
      {"PUT", "/api/patchtable/{mac}", nullptr, kMaxBody, &Server::putPatchTableRow},
      {"GET", "/api/project/export", &Server::notImplemented},
      {"POST", "/api/project/import", &Server::notImplemented},
      {"POST", "/api/project/new", &Server::notImplemented},
      {"GET", "/api/groups", &Server::listGroups},
      {"POST", "/api/groups", &Server::createGroup},
      {"PUT", "/api/groups/{id}", &Server::updateGroup},
      {"DELETE", "/api/groups/{id}", &Server::deleteGroup},
      {"GET", "/api/groups/{id}/plan", nullptr, kMaxBody, &Server::getGroupPlan},
      {"POST", "/api/groups/{id}/apply", nullptr, kMaxBody, &Server::applyGroup},
      {"POST", "/api/groups/{id}/adopt", nullptr, kMaxBody, &Server::adoptGroupMembers},
      {"GET", "/api/traffic", &Server::getTraffic},
      {"GET", "/api/nodes", &Server::listNodes},
      {"POST", "/api/traffic/poll", &Server::pollTraffic},
      {"GET", "/api/patch", nullptr, kMaxBody, &Server::getPatch},
      {"GET", "/api/patch/sheet.csv", nullptr, kMaxBody, &Server::getPatchSheet},
      {"GET", "/api/events", &Server::listEvents},
      {"GET", "/api/stream", &Server::streamWithoutUpgrade},
  };
  return table;
}

namespace {

// Matches a raw path against a pattern; fills the wildcards with their decoded segments.
// Splitting before decoding keeps an encoded "/" inside its segment. Returns the number of
// wildcards used (fewer is more specific), or -1 when it does not match.
int match(std::string_view pattern, std::string_view rawPath, Params& out) {
  auto ps = split(pattern, '/');
  auto xs = split(rawPath, '/');
  if (ps.size() != xs.size()) return -1;
  Params p;
  int wild = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    auto seg = unescapeSegment(xs[i]);
    if (!seg) return -1;
    if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      if (seg->empty()) return -1;
      ++wild;
      if (ps[i] == "{mac}")
        p.mac = std::move(*seg);
      else if (ps[i] == "{id}")
        p.id = std::move(*seg);
      else
        p.action = std::move(*seg);
    } else if (ps[i] != *seg) {
      return -1;
    }
  }
  out = std::move(p);
  return wild;
}

}  // namespace

HttpResponse writeJSON(int status, const nlohmann::json& value) {
  HttpResponse res;
  res.status = status;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "*");
  res.body = encodeJSON(value) + "\n";
  return res;
}

HttpResponse writeJSON(int status, const nlohmann::ordered_json& value) {
  HttpResponse res;
  res.status = status;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "*");
  res.body = encodeJSON(value) + "\n";
  return res;
}

HttpResponse rawJSON(int status, std::string encoded) {
  HttpResponse res;
  res.status = status;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "*");
  encoded += '\n';
  res.body = std::move(encoded);
  return res;
}

HttpResponse errorJSON(int status, std::string_view msg) {
  return writeJSON(status, nlohmann::json{{"error", {{"message", std::string(msg)}}}});
}

std::expected<nlohmann::json, HttpResponse> decodeBody(const HttpRequest& r, size_t limit) {
  auto refuse = [](std::string_view why) {
    return std::unexpected(errorJSON(400, fmt::format("malformed body: {}", why)));
  };
  if (r.bodyTooLarge || r.body.size() > limit) return refuse("http: request body too large");
  if (trim(r.body).empty()) return refuse("EOF");
  auto j = decodeJSON(r.body);
  if (!j) return refuse(j.error().message());
  return std::move(*j);
}

Server::Server(device::Registry& reg, store::DB& db, std::vector<discovery::Interface> ifaces,
               std::string addr, Logger log, const Clock& clock)
    : reg_(reg),
      db_(db),
      ifaces_(std::move(ifaces)),
      addr_(std::move(addr)),
      log_(std::move(log)),
      clock_(clock),
      started_(clock.now()),
      blocking_(std::make_unique<boost::asio::thread_pool>(2)) {
  fanOutSub_ = std::make_shared<device::Subscription>(reg_.Subscribe());
  fanOut_ = std::jthread([this](std::stop_token stop) { fanOut(stop); });
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  ctx_.cancel();
  std::jthread scan;
  {
    std::lock_guard lock(mu_);
    scan = std::move(scanThread_);
  }
  if (scan.joinable()) scan.join();
  if (fanOut_.joinable()) {
    fanOut_.request_stop();
    if (fanOutSub_) fanOutSub_->cancel();
    fanOut_.join();
  }
  if (blocking_) blocking_->join();
}

// Moves registry changes into the hub in batches, a user's changes first. The registry's
// mailbox keeps only the latest state per device, so nothing is lost however far behind
// this falls. A batch is published only once the clients that keep reading have caught up
// with the one before: the rest of a wave waits in the mailbox, where a user's change goes
// to the front, instead of in every client's queue ahead of it. A client that stopped
// reading is not waited for (its own queue merges what it misses, or it is closed).
void Server::fanOut(std::stop_token stop) {
  constexpr size_t kBatch = 32;
  constexpr auto kReading = 200ms;  // a client that took nothing for this long has stopped
  constexpr auto kPaceLimit = 250ms;
  auto& q = fanOutSub_->updates();
  while (!stop.stop_requested()) {
    auto first = q.pop(200ms);
    if (!first) {
      if (q.finished()) return;
      continue;
    }
    auto batch = q.take(kBatch - 1);
    batch.insert(batch.begin(), std::move(*first));
    for (const auto& u : batch) {
      const std::string_view type = u->Removed ? "device.gone" : "device.upsert";
      hub_.publish(u->MAC, [&](uint64_t seq) {
        std::string m;
        m.reserve(u->json.size() + 48);
        m += R"({"t":")";
        m += type;
        m += R"(","seq":)";
        m += std::to_string(seq);
        m += R"(,"d":)";
        m += u->json;
        m += '}';
        return m;
      });
    }
    (void)hub_.waitCaughtUp(kBatch, kReading, std::chrono::steady_clock::now() + kPaceLimit);
  }
}

void Server::SetProber(std::shared_ptr<discovery::Prober> p) {
  std::lock_guard lock(mu_);
  prober_ = std::move(p);
}

std::shared_ptr<discovery::Prober> Server::currentProber() const {
  std::lock_guard lock(mu_);
  return prober_;
}

void Server::SetDataDir(std::string dir) {
  dataDir_ = std::move(dir);
}

void Server::logAnswer(const HttpRequest& r, const HttpResponse& res,
                       std::chrono::steady_clock::duration took) const {
  if (res.status >= 400) {
    log_.warn("http", {{"method", r.method},
                       {"path", r.path},
                       {"status", res.status},
                       {"took", formatDuration(took)}});
  } else if (took > 2s) {
    log_.warn("http slow",
              {{"method", r.method}, {"path", r.path}, {"took", formatDuration(took)}});
  }
}

HttpResponse Server::Handle(const HttpRequest& r) {
  auto start = std::chrono::steady_clock::now();
  HttpResponse res = route(r);
  logAnswer(r, res, std::chrono::steady_clock::now() - start);
  return res;
}

boost::asio::awaitable<HttpResponse> Server::HandleAsync(HttpRequest r) {
  auto start = std::chrono::steady_clock::now();
  HttpResponse res;
  Found f = find(r);
  // Handlers that read only memory answer on the I/O thread; the others may wait on the
  // database (behind a batch of discovery writes) or the settings file, so they run on
  // the blocking pool and the I/O thread serves other connections meanwhile.
  const bool inMemory = f.route == nullptr || f.route->fn == &Server::listDevices ||
                        f.route->fn == &Server::getDevice || f.route->fn == &Server::getSystem ||
                        f.route->fn == &Server::notImplemented ||
                        f.route->fn == &Server::streamWithoutUpgrade;
  if (f.route == nullptr || f.route->async == nullptr) {
    if (inMemory) {
      res = runSync(r, std::move(f));
    } else {
      res = co_await boost::asio::co_spawn(blocking_->get_executor(), runBlocking(r, std::move(f)),
                                           boost::asio::use_awaitable);
    }
  } else {
    try {
      res = co_await (this->*(f.route->async))(r, f.params);
    } catch (const std::exception& e) {
      log_.error("handler failed", {{"path", r.path}, {"err", e.what()}});
      res = errorJSON(500, "internal error");
    }
  }
  logAnswer(r, res, std::chrono::steady_clock::now() - start);
  co_return res;
}

const Server::Route* Server::bestRoute(std::string_view method, std::string_view rawPath,
                                       Params& params, std::set<std::string>* allowed) {
  const std::string_view m = method == "HEAD" ? "GET" : method;
  const Route* best = nullptr;
  int bestWild = 0;
  for (const auto& rt : routes()) {
    Params p;
    int wild = match(rt.pattern, rawPath, p);
    if (wild < 0) continue;
    if (allowed != nullptr) {
      allowed->insert(std::string(rt.method));
      if (rt.method == "GET") allowed->insert("HEAD");
    }
    if (rt.method != m) continue;
    if (best == nullptr || wild < bestWild) {
      best = &rt;
      bestWild = wild;
      params = std::move(p);
    }
  }
  return best;
}

size_t Server::BodyLimit(std::string_view method, std::string_view rawPath) const {
  Params ignored;
  const Route* rt = bestRoute(method, rawPath, ignored, nullptr);
  return rt ? rt->bodyLimit : kSmallBody;
}

std::optional<HttpResponse> Server::Refuse(const HttpRequest& r) const {
  // A page on another site must not drive the API from the operator's browser, and a page
  // whose own name was rebound to this machine must not either.
  if (auto host = r.header("Host");
      host && !localNames_.Allowed(*host, ctrl_ ? ctrl_->MDNSName() : ""))
    return errorJSON(403,
                     fmt::format("request refused: {} does not name this machine", quoteGo(*host)));
  if (crossOrigin(r)) return errorJSON(403, "cross-origin request refused");
  return std::nullopt;
}

Server::Found Server::find(const HttpRequest& r) const {
  Found f;
  if (auto refused = Refuse(r)) {
    f.refusal = std::move(*refused);
    return f;
  }
  std::set<std::string> allowed;
  f.route = bestRoute(r.method, r.rawPath, f.params, &allowed);
  if (f.route != nullptr) return f;
  if (allowed.empty()) {
    f.refusal = HttpResponse::text(404, "404 page not found\n");
  } else {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    f.refusal = HttpResponse::text(405, "Method Not Allowed\n");
    f.refusal.set("Allow", allow);
  }
  return f;
}

HttpResponse Server::route(const HttpRequest& r) {
  return runSync(r, find(r));
}

// A coroutine of its own with the request and route held by value: the request's
// connection may end (and its coroutine with it) while this still runs on the pool.
boost::asio::awaitable<HttpResponse> Server::runBlocking(HttpRequest r, Found f) {
  co_return runSync(r, std::move(f));
}

HttpResponse Server::runSync(const HttpRequest& r, Found f) {
  if (f.route == nullptr) return std::move(f.refusal);
  if (f.route->fn == nullptr)
    return errorJSON(500, "this route waits on devices and runs only asynchronously");
  try {
    return (this->*(f.route->fn))(r, f.params);
  } catch (const std::exception& e) {
    // A bug in a handler: answer 500 and keep serving.
    log_.error("handler failed", {{"path", r.path}, {"err", e.what()}});
    return errorJSON(500, "internal error");
  }
}

HttpResponse Server::notImplemented(const HttpRequest&, const Params&) {
  return errorJSON(501, "not implemented yet");
}

HttpResponse Server::streamWithoutUpgrade(const HttpRequest&, const Params&) {
  HttpResponse res = HttpResponse::text(426, "Upgrade Required\n");
  res.set("Upgrade", "websocket");
  return res;
}

Server::Stream Server::OpenStream(uint64_t since) {
  // Clients that connect together (a page reloaded in many browsers, a server restart)
  // share one "hello" made within this long; each gets what was published after it.
  constexpr auto kHelloShared = 250ms;
  Stream s;
  if (since != 0) {
    s.sub = hub_.subscribe(since);
    if (s.sub.resumed) return s;
    hub_.unsubscribe(s.sub.queue);
  }
  std::lock_guard lock(helloMu_);
  const auto now = std::chrono::steady_clock::now();
  if (!hello_.text.empty() && now - hello_.at < kHelloShared) {
    s.sub = hub_.subscribe(hello_.seq);
    // Resumed: the backlog carries what came after the snapshot. Number 0 never resumes,
    // and is good only while nothing has been published yet.
    if (s.sub.resumed || hello_.seq == hub_.currentSeq()) {
      s.hello = hello_.text;
      return s;
    }
    hub_.unsubscribe(s.sub.queue);
  }
  s.sub = hub_.subscribe(0);
  // Read the sequence before the snapshot: anything published meanwhile is already queued,
  // so the client may see a change twice but never miss one.
  const uint64_t seq = hub_.currentSeq();
  s.hello = buildHello(seq);
  hello_ = {seq, s.hello, now};
  return s;
}

std::vector<std::shared_ptr<const std::string>> Server::buildHello(uint64_t seq) const {
  std::string head = R"({"t":"hello","seq":)";
  head += std::to_string(seq);
  head += R"(,"snapshot":{"devices":)";
  std::string tail = R"(,"server":)";
  tail += encodeJSON(systemInfo());
  tail += "}}";
  return {std::make_shared<const std::string>(std::move(head)), reg_.Listing(),
          std::make_shared<const std::string>(std::move(tail))};
}

void Server::CloseStream(const Stream& s) {
  hub_.unsubscribe(s.sub.queue);
}

boost::asio::awaitable<void> Server::onPool(std::function<void()> f) {
  co_await boost::asio::co_spawn(
      blocking_->get_executor(),
      [&f]() -> boost::asio::awaitable<void> {
        f();
        co_return;
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Server::recordEvent(std::string_view level, std::string mac,
                                                 std::string kind, std::string msg) {
  co_await onPool([&] { appendEvent(level, std::move(mac), std::move(kind), std::move(msg)); });
}

void Server::appendEvent(std::string_view level, std::string mac, std::string kind,
                         std::string msg) {
  device::Event e;
  e.TS = clock_.now();
  e.Level = std::string(level);
  e.MAC = std::move(mac);
  e.Kind = std::move(kind);
  e.Msg = std::move(msg);
  if (auto r = db_.AppendEvent(e); !r)
    log_.warn("event append failed", {{"err", r.error()}, {"kind", e.Kind}});
}

}  // namespace corvane::api
