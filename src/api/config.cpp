// Device configuration: read, write, back up, restore, undo and change addresses of one
// device through its own HTTP API. Every handler here waits on a device, so each is a
// coroutine on the request's Context (the route's time limit on top).
#include <boost/asio.hpp>

#include <ctime>

#include "api/config_rules.hpp"
#include "api/server.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "devclient/documents.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "fixtures/fixtures.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
template <typename T>
using Task = boost::asio::awaitable<T>;

namespace {

constexpr auto kReadLimit = 20s;
constexpr auto kPatchLimit = 30s;

// The device a route names, or the answer that ends the request.
std::variant<device::Device, HttpResponse> reachable(device::Registry& reg, devclient::Pool* pool,
                                                     const Params& p) {
  auto d = reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  if (!d->LastIP.valid()) return errorJSON(409, "no known address for this device");
  if (pool == nullptr) return errorJSON(501, "device client not configured");
  return *d;
}

json restartAnswer(const devclient::Applied& a) {
  return json{{"ok", true}, {"restart_needed", a.Result.RestartNeeded}, {"restart_reason", a.Result.RestartReason}};
}

// The sections of doc named in keys, those present only.
json sectionsOf(const json& doc, std::initializer_list<const char*> keys) {
  json out = json::object();
  if (!doc.is_object()) return out;
  for (const char* k : keys)
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  return out;
}

}  // namespace

void Server::recordSnapshot(const std::string& mac, const json& doc) {
  appendEvent(device::kInfo, mac, "config.snapshot", doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

Task<HttpResponse> Server::readDevice(const HttpRequest& r, const Params& p, std::string path,
                                      std::string failPrefix) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto doc = co_await pool_->GetJSON(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP, path);
  if (!doc) co_return errorJSON(502, failPrefix + doc.error().message());
  co_return writeJSON(200, *doc);
}

Task<HttpResponse> Server::getDeviceFeatures(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/features", "");
}

Task<HttpResponse> Server::getDevicePersonalities(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/personalities", "this firmware does not report its personalities: ");
}

Task<HttpResponse> Server::getDeviceDMXMap(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/dmxmap", "");
}

Task<HttpResponse> Server::getDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto doc = co_await pool_->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!doc) co_return errorJSON(502, doc.error().message());
  co_return writeJSON(200, maskSecrets(*doc));
}

Task<HttpResponse> Server::putDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_null() && !body->is_object()) co_return errorJSON(400, "malformed body: expected a JSON object");
  if (body->empty()) co_return errorJSON(400, "empty patch");
  if (auto bad = checkNetwork(*body); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP);
  if (!current) co_return errorJSON(502, "could not read the current configuration: " + current.error().message());
  recordSnapshot(d.MAC, *current);
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, std::move(*body));
  if (applied.Err) {
    appendEvent(device::kError, d.MAC, "config.failed", applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  auto map = co_await pool_->DMXMap(ctx, d.MAC, d.LastIP);
  appendEvent(device::kInfo, d.MAC, "config.written",
              fmt::format("restart_needed={} reason={}", applied.Result.RestartNeeded,
                          quoteGo(applied.Result.RestartReason)));
  dropPatchCaches();
  json out = restartAnswer(applied);
  out["sent"] = maskSecrets(applied.Sent);
  out["dmxmap"] = map && map->is_object() && map->contains("map") ? (*map)["map"] : json(nullptr);
  co_return writeJSON(200, out);
}

Task<HttpResponse> Server::patchDeviceSettings(const HttpRequest& r, const Params& p) {
  auto d = reg_.Get(p.mac);
  if (!d) co_return errorJSON(404, "no such device");
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  auto change = decodeSettingsChange(*body);
  if (!change) co_return errorJSON(400, "malformed body: " + change.error().message());
  if (auto bad = checkNetwork(*body); !bad) co_return errorJSON(400, bad.error().message());

  if (!d->Reachable() || pool_ == nullptr) {
    auto note = holdSettings(*body, *d);
    if (!note) co_return errorJSON(409, note.error().message());
    co_return writeJSON(200, json{{"ok", true}, {"held", true}, {"restart_needed", false}, {"note", *note}});
  }

  auto ctx = r.ctx.withTimeout(kPatchLimit);
  auto current = co_await pool_->Config(ctx, d->MAC, d->LastIP);
  if (!current) co_return errorJSON(502, "read current configuration: " + current.error().message());
  recordSnapshot(d->MAC, *current);
  auto patch = settingsPatch(*change, d->Fixture, *current);
  if (!patch) co_return errorJSON(400, patch.error().message());
  if (patch->empty()) co_return errorJSON(400, "nothing to change");
  auto applied = co_await pool_->ApplyConfig(ctx, d->MAC, d->LastIP, std::move(*patch));
  if (applied.Err) {
    appendEvent(device::kError, d->MAC, "device.write_failed", applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  appendEvent(device::kInfo, d->MAC, "device.configured", "settings written from the group page");
  dropPatchCaches();
  co_return writeJSON(200, restartAnswer(applied));
}

Result<std::string> Server::holdSettings(const json& body, const device::Device& d) {
  auto change = decodeSettingsChange(body);
  if (!change) return fail(change.error());
  json base = json::object();
  if (d.Planned) {
    if (!d.PlanConfig.empty()) {
      auto parsed = decodeJSON(d.PlanConfig);
      if (parsed && parsed->is_object()) base = std::move(*parsed);
    }
  } else if (auto last = db_.LastConfig(d.MAC)) {
    auto parsed = decodeJSON(last->JSON);
    if (parsed && parsed->is_object()) base = std::move(*parsed);
  }
  if (base.empty()) return fail("{} has never been read, so there is no configuration here to change", d.Label());

  auto held = holdDocument(*change, d.Fixture, std::move(base), d.Planned);
  if (!held) return fail(held.error());
  const std::string text = held->dump(-1, ' ', false, json::error_handler_t::replace);
  if (d.Planned) {
    if (auto r = reg_.UpdatePlanned(d.MAC, text); !r) return fail(r.error());
    appendEvent(device::kInfo, d.MAC, "device.planned_configured", "placeholder settings changed");
  } else {
    if (auto r = db_.SaveWantedConfig(d.MAC, text); !r) return fail(r.error());
    // Marked so the settings reach the device when it answers again, and so nothing
    // replaces them unseen.
    if (auto r = db_.SetMeta(heldKey(d.MAC), "1"); !r) return fail(r.error());
    appendEvent(device::kInfo, d.MAC, "device.config_held", "settings recorded while the fixture was not answering");
  }
  dropPatchCaches();
  if (d.Planned) return std::string("Kept in Corvane. It goes to the fixture that takes this placeholder's place.");
  return fmt::format("Kept in Corvane. It goes to {} when it answers again.", d.Label());
}

Task<HttpResponse> Server::getDeviceBackup(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto raw = co_await pool_->ConfigRaw(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!raw) co_return errorJSON(502, raw.error().message());
  HttpResponse res;
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Content-Disposition",
          fmt::format("attachment; filename=\"{}\"", backupFileName(d.Fixture, d.Label(), std::time(nullptr))));
  res.body = std::move(*raw);
  co_return res;
}

namespace {

struct Snapshot {
  json doc;
  Time ts;
};

// The newest snapshot, or the answer that ends the request.
std::variant<Snapshot, HttpResponse> newestSnapshot(store::DB& db, const std::string& mac) {
  auto snap = db.LastConfigSnapshot(mac);
  if (!snap) {
    if (is(snap.error(), store::ErrNoRows)) return errorJSON(404, "no earlier configuration was recorded for this device");
    return errorJSON(500, snap.error().message());
  }
  auto doc = decodeJSON(snap->JSON);
  if (!doc || !doc->is_object()) return errorJSON(500, "the recorded configuration is unreadable");
  return Snapshot{std::move(*doc), snap->TS};
}

}  // namespace

Task<HttpResponse> Server::getDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto snap = newestSnapshot(db_, d.MAC);
  if (auto* res = std::get_if<HttpResponse>(&snap)) co_return *res;
  const auto& s = std::get<Snapshot>(snap);
  auto current = co_await pool_->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!current) co_return errorJSON(502, current.error().message());
  // What undo writes: the three sections as recorded, so the preview is the difference
  // between them and what the device has now.
  auto changes = devclient::Redact(devclient::Diff(sectionsOf(*current, {"network", "dmx", "fixture"}),
                                                   sectionsOf(s.doc, {"network", "dmx", "fixture"})));
  json list = json::array();
  json summary = json::array();
  for (const auto& c : changes) {
    list.push_back(c);
    summary.push_back(c.Label());
  }
  co_return writeJSON(200, json{{"recorded_at", formatRFC3339(s.ts)}, {"changes", list}, {"summary", summary}});
}

Task<HttpResponse> Server::applyDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto snap = newestSnapshot(db_, d.MAC);
  if (auto* res = std::get_if<HttpResponse>(&snap)) co_return *res;
  const auto& s = std::get<Snapshot>(snap);
  json restore = sectionsOf(s.doc, {"network", "dmx", "fixture"});
  if (restore.empty()) co_return errorJSON(409, "the recorded configuration has nothing to restore");

  auto ctx = r.ctx.withTimeout(kReadLimit);
  auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP);
  // The sections go back whole, keys added since removed: a merge would keep them.
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, restore, devclient::ApplyMode::ReplaceSections);
  if (applied.Err) co_return errorJSON(502, applied.Err->message());
  // Recorded only now, so a refused undo leaves the snapshot it was going back to newest.
  if (current) recordSnapshot(d.MAC, *current);
  appendEvent(device::kInfo, d.MAC, "config.reverted",
              fmt::format("restored the configuration recorded at {}", formatRFC3339(s.ts)));
  dropPatchCaches();
  json out = restartAnswer(applied);
  out["restored_from"] = formatRFC3339(s.ts);
  out["sent"] = maskSecrets(applied.Sent);
  co_return writeJSON(200, out);
}

Task<HttpResponse> Server::restoreDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (auto* res = std::get_if<HttpResponse>(&found)) co_return *res;
  const auto& d = std::get<device::Device>(found);
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return errorJSON(400, "malformed body: expected a JSON object");
  const json config = body->value("config", json());
  if (!config.is_object() || config.empty()) co_return errorJSON(400, "that file has no configuration in it");
  bool withNetwork = false;
  if (auto it = body->find("network"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) co_return errorJSON(400, "malformed body: network must be true or false");
    withNetwork = it->get<bool>();
  }
  if (auto other = modelMismatch(config, d.Fixture))
    co_return errorJSON(409, fmt::format("that file is for a {} and {} is a {}", *other, d.Label(), d.Fixture));
  json patch = withNetwork ? sectionsOf(config, {"fixture", "dmx", "network"}) : sectionsOf(config, {"fixture", "dmx"});
  if (patch.empty()) co_return errorJSON(400, "no fixture or dmx section in that file — is it a device backup?");
  if (auto bad = checkNetwork(patch); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  if (auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP)) recordSnapshot(d.MAC, *current);
  const size_t wrote = patch.size();
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, std::move(patch));
  if (applied.Err) {
    appendEvent(device::kError, d.MAC, "device.write_failed", "restore: " + applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  appendEvent(device::kInfo, d.MAC, "device.configured", "configuration restored from a file");
  dropPatchCaches();
  json out = restartAnswer(applied);
  out["wrote"] = wrote;
  co_return writeJSON(200, out);
}

}  // namespace corvane::api
