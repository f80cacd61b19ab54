#include "api/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "api/config.hpp"
#include "api/devices.hpp"
#include "api/firmware.hpp"
#include "api/groups.hpp"
#include "api/held.hpp"
#include "api/history.hpp"
#include "api/ota.hpp"
#include "api/patch.hpp"
#include "api/planned.hpp"
#include "api/project.hpp"
#include "api/proxy.hpp"
#include "api/session.hpp"
#include "api/system.hpp"
#include "api/traffic.hpp"
#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "device/json.hpp"
#include "device/registry.hpp"
#include "discovery/protocol.hpp"
#include "firmware/catalog.hpp"
#include "store/db.hpp"

namespace corvane::api {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

HttpResponse streamWithoutUpgrade(const HttpRequest&, const Params&) {
  HttpResponse res = HttpResponse::text(426, "Upgrade Required\n");
  res.set("Upgrade", "websocket");
  return res;
}

}  // namespace

Server::Server(device::Registry& reg, store::DB& db, std::vector<discovery::Interface> ifaces,
               std::string addr, Logger log, const Clock& clock)
    : blocking_(std::make_unique<boost::asio::thread_pool>(2)),
      env_{reg, db, std::move(log), clock, *blocking_, std::move(ifaces), std::move(addr)},
      access_(Access::Options{}, clock, env_.log) {
  traffic_ = std::make_unique<TrafficAPI>(reg);
  held_ = std::make_unique<HeldSettings>(env_, [this] { patch_->dropCaches(); });
  system_ = std::make_unique<SystemAPI>(env_);
  history_ = std::make_unique<HistoryAPI>(env_);
  devices_ = std::make_unique<DevicesAPI>(env_);
  patch_ = std::make_unique<PatchAPI>(env_, *traffic_, *held_);
  config_ = std::make_unique<ConfigAPI>(env_, *held_, *patch_);
  groups_ = std::make_unique<GroupsAPI>(env_, hub_, *patch_, *held_, *traffic_);
  firmware_ = std::make_unique<FirmwareAPI>(env_);
  ota_ = std::make_unique<OtaAPI>(env_, hub_);
  planned_ = std::make_unique<PlannedAPI>(env_, *patch_);
  project_ = std::make_unique<ProjectAPI>(env_, *patch_);
  proxy_ = std::make_unique<ProxyAPI>(env_);
  session_ = std::make_unique<SessionAPI>(env_, access_);

  // The API by resource; each module's Routes lists its own.
  system_->Routes(router_);
  history_->Routes(router_);
  devices_->Routes(router_);
  config_->Routes(router_);
  patch_->Routes(router_);
  groups_->Routes(router_);
  traffic_->Routes(router_);
  firmware_->Routes(router_);
  ota_->Routes(router_);
  planned_->Routes(router_);
  project_->Routes(router_);
  proxy_->Routes(router_);
  session_->Routes(router_);
  router_.add("GET", "/api/stream", Runs::kInMemory, kMaxBody, streamWithoutUpgrade);

  fanOutSub_ = std::make_shared<device::Subscription>(reg.Subscribe());
  fanOut_ = std::jthread([this](std::stop_token stop) { fanOut(stop); });
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  env_.ctx.cancel();
  system_->Stop();
  firmware_->Stop();
  planned_->Stop();
  if (fanOut_.joinable()) {
    fanOut_.request_stop();
    if (fanOutSub_) fanOutSub_->cancel();
    fanOut_.join();
  }
  if (blocking_) blocking_->join();
}

namespace {

// {"t":type,"seq":N,["ahead":true,]"d":record}
std::string deviceMessage(std::string_view type, uint64_t seq, bool ahead,
                          const std::string& record) {
  std::string m;
  m.reserve(record.size() + 64);
  m += R"({"t":")";
  m += type;
  m += R"(","seq":)";
  m += std::to_string(seq);
  if (ahead) m += R"(,"ahead":true)";
  m += R"(,"d":)";
  m += record;
  m += '}';
  return m;
}

}  // namespace

// Moves registry changes into the hub in batches, a user's changes first. The registry's
// mailbox keeps only the latest state per device, so nothing is lost however far behind
// this falls. A batch is published only once the clients that keep reading have caught up
// with the one before: the rest of a wave waits in the mailbox, where a user's change goes
// to the front, instead of in every client's queue ahead of it. A client that stopped
// reading is not waited for (its own queue merges what it misses, or it is closed).
//
// Each device change is published whole and, for clients that take changes, as what
// changed since the state published before it ("device.telemetry") when only telemetry
// did, or marked "ahead" when a person made it.
void Server::fanOut(std::stop_token stop) {
  // Small batches keep what waits in each client's queue short, so a user's change, which
  // is published ahead of the wave, has little queued before it.
  constexpr size_t kBatch = 16;
  constexpr auto kReading = 200ms;  // a client that took nothing for this long has stopped
  constexpr auto kPaceLimit = 250ms;
  auto& q = fanOutSub_->updates();
  // Each device's telemetry as last published and a fingerprint of the rest of its record,
  // which its next state is told against (a few bytes, not the record: the registry's
  // newer record waits in the mailbox meanwhile). A forgotten device leaves it, and should
  // records the registry dropped unannounced pile up it starts over.
  std::unordered_map<std::string, device::TelemetryMark> published;
  while (!stop.stop_requested()) {
    if (!q.wait(200ms)) {
      if (q.finished()) return;
      continue;
    }
    for (const auto& [u, urgent] : q.takeItems(kBatch)) {
      if (u->Removed) {
        published.erase(u->MAC);
        hub_.publishForms(u->MAC, urgent, [&](uint64_t seq) {
          return Encoded{deviceMessage("device.gone", seq, false, u->json),
                         urgent ? deviceMessage("device.gone", seq, true, u->json) : ""};
        });
        continue;
      }
      const auto mark = device::telemetryMark(*u);
      auto [at, isNew] = published.try_emplace(u->MAC, mark);
      const auto before = isNew ? std::nullopt : std::optional(std::exchange(at->second, mark));
      hub_.publishForms(u->MAC, urgent, [&](uint64_t seq) {
        Encoded e{deviceMessage("device.upsert", seq, false, u->json), ""};
        if (urgent) {
          e.brief = deviceMessage("device.upsert", seq, true, u->json);
        } else if (before) {
          std::string changes;
          if (device::appendTelemetryChanges(changes, u->MAC, *before, mark))
            e.brief = deviceMessage("device.telemetry", seq, false, changes);
        }
        return e;
      });
    }
    if (published.size() > 2 * device::kMaxDevices) published.clear();
    // A user's change arriving meanwhile ends the wait: it goes out at once, ahead of the
    // rest of the wave still in the mailbox.
    (void)hub_.waitCaughtUp(kBatch, kReading, std::chrono::steady_clock::now() + kPaceLimit,
                            [&q] { return q.hasUrgent(); });
  }
}

void Server::SetHistory(const HistoryOptions& o) {
  history_->Configure(o);
}

void Server::SetControl(Control* c) {
  ctrl_ = c;
  system_->SetControl(c);
}

void Server::SetProber(std::shared_ptr<discovery::Prober> p) {
  system_->SetProber(std::move(p));
}

void Server::SetDataDir(std::string dir) {
  env_.dataDir = std::move(dir);
}

void Server::SetCatalog(firmware::Catalog* c) {
  firmware_->SetCatalog(c);
  if (c != nullptr) planned_->SetFeed(c->feed());
}

void Server::SetUpdates(ota::Runner* runner, firmware::Catalog* c) {
  ota_->Set(runner, c);
}

void Server::SetTraffic(std::shared_ptr<artnet::Listener> l) {
  traffic_->Set(std::move(l));
}

void Server::SetPool(devclient::Pool* p, boost::asio::any_io_executor ex) {
  env_.pool = p;
  env_.exec = ex;
  held_->Load();
}

void Server::SetProxy(devproxy::Manager* m) {
  proxy_->Set(m);
}

void Server::DeviceAnswered(const std::string& mac) {
  held_->DeviceAnswered(mac);
}

OJson Server::systemInfo() const {
  return system_->Info();
}

void Server::logAnswer(const HttpRequest& r, const HttpResponse& res,
                       std::chrono::steady_clock::duration took) const {
  if (res.status >= 400) {
    env_.log.warn("http", {{"method", r.method},
                           {"path", r.path},
                           {"status", res.status},
                           {"took", formatDuration(took)}});
  } else if (took > 2s) {
    env_.log.warn("http slow",
                  {{"method", r.method}, {"path", r.path}, {"took", formatDuration(took)}});
  }
}

HttpResponse Server::Handle(const HttpRequest& req) {
  auto start = std::chrono::steady_clock::now();
  HttpRequest r = req;
  Found f = find(r);
  r.actor = f.actor;
  HttpResponse res = runSync(r, std::move(f));
  logAnswer(r, res, std::chrono::steady_clock::now() - start);
  return res;
}

boost::asio::awaitable<HttpResponse> Server::HandleAsync(HttpRequest r) {
  auto start = std::chrono::steady_clock::now();
  HttpResponse res;
  Found f = find(r);
  r.actor = f.actor;
  // Handlers that read only memory answer on the I/O thread; the others may wait on the
  // database (behind a batch of discovery writes) or the settings file, so they run on
  // the blocking pool and the I/O thread serves other connections meanwhile.
  if (f.route == nullptr || f.route->runs != Runs::kAsync) {
    if (f.route == nullptr || f.route->runs == Runs::kInMemory) {
      res = runSync(r, std::move(f));
    } else {
      res = co_await boost::asio::co_spawn(blocking_->get_executor(), runBlocking(r, std::move(f)),
                                           boost::asio::use_awaitable);
    }
  } else {
    try {
      res = co_await f.route->async(r, f.params);
    } catch (const std::exception& e) {
      env_.log.error("handler failed", {{"path", r.path}, {"err", e.what()}});
      res = errorJSON(500, "internal error");
    }
  }
  logAnswer(r, res, std::chrono::steady_clock::now() - start);
  co_return res;
}

size_t Server::BodyLimit(std::string_view method, std::string_view rawPath) const {
  Params ignored;
  const Route* rt = router_.best(method, rawPath, ignored, nullptr);
  return rt ? rt->bodyLimit : kSmallBody;
}

bool Server::SpoolsBody(std::string_view method, std::string_view rawPath) const {
  Params ignored;
  const Route* rt = router_.best(method, rawPath, ignored, nullptr);
  return rt != nullptr && rt->spool;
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

std::optional<HttpResponse> Server::Precheck(const HttpRequest& r) {
  Found f = find(r);
  if (f.route == nullptr) return std::move(f.refusal);
  return std::nullopt;
}

std::optional<HttpResponse> Server::RefuseProxy(const HttpRequest& r) {
  if (auto refused = Refuse(r)) return refused;
  if (!access_.Decide(r).operatorRights)
    return HttpResponse::text(401,
                              "Sign in to Corvane as the operator to open a device's own page.\n");
  return std::nullopt;
}

Server::Found Server::find(const HttpRequest& r) {
  Found f;
  if (auto refused = Refuse(r)) {
    f.refusal = std::move(*refused);
    return f;
  }
  std::set<std::string> allowed;
  const Route* route = router_.best(r.method, r.rawPath, f.params, &allowed);
  if (route != nullptr) {
    // Reading is open to every client; changing the rig, and the reads that hand out
    // secrets, are the operator's.
    Caller who = access_.Decide(r);
    if (route->forOperator(r.method) && !who.operatorRights) {
      f.refusal = errorJSON(401, "sign in as the operator to change the rig");
      return f;
    }
    f.route = route;
    f.actor = std::move(who.actor);
    // A MAC in the path names its device in any spelling a device may send (either letter
    // case, ":" or "-"); handlers, the database and the device client all go by the MAC as
    // the record holds it, and one the registry no longer holds by its canonical form,
    // which is how the store keys its history.
    if (!f.params.mac.empty()) {
      if (auto stored = env_.reg.StoredMAC(f.params.mac)) {
        f.params.mac = std::move(*stored);
      } else if (auto canonical = discovery::canonicalMAC(f.params.mac)) {
        f.params.mac = std::move(*canonical);
      }
    }
    return f;
  }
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
    return f.route->fn(r, f.params);
  } catch (const std::exception& e) {
    // A bug in a handler: answer 500 and keep serving.
    env_.log.error("handler failed", {{"path", r.path}, {"err", e.what()}});
    return errorJSON(500, "internal error");
  }
}

Server::Stream Server::OpenStream(uint64_t since, Form form) {
  // Clients that connect together (a page reloaded in many browsers, a server restart)
  // share one "hello" made within this long; each gets what was published after it.
  constexpr auto kHelloShared = 250ms;
  Stream s;
  if (since != 0) {
    s.sub = hub_.subscribe(since, form);
    if (s.sub.resumed) return s;
    hub_.unsubscribe(s.sub.queue);
  }
  std::lock_guard lock(helloMu_);
  const auto now = std::chrono::steady_clock::now();
  if (!hello_.text.empty() && now - hello_.at < kHelloShared) {
    s.sub = hub_.subscribe(hello_.seq, form);
    // Resumed: the backlog carries what came after the snapshot. Number 0 never resumes,
    // and is good only while nothing has been published yet.
    if (s.sub.resumed || hello_.seq == hub_.currentSeq()) {
      s.hello = hello_.text;
      return s;
    }
    hub_.unsubscribe(s.sub.queue);
  }
  s.sub = hub_.subscribe(0, form);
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
  tail += encodeJSON(system_->Info());
  tail += "}}";
  return {std::make_shared<const std::string>(std::move(head)), env_.reg.Listing(),
          std::make_shared<const std::string>(std::move(tail))};
}

void Server::CloseStream(const Stream& s) {
  hub_.unsubscribe(s.sub.queue);
}

}  // namespace corvane::api
