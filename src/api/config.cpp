/*
 * Answers the per-device requests that read, change, back up, undo and restore a device's
 * configuration. A handler finds the device, then talks to it through the pool with a time limit
 * on the request's context. Writes that take a body check it before contacting the device, read
 * the current configuration to record a snapshot, send the change through applyConfig, and on
 * success record an event and drop the caches of patch_. Undo goes back to the newest snapshot in
 * the database. A device without a known address is an error, except in patchDeviceSettings, which
 * can hold the change.
 */
#include "api/config.hpp"

#include <boost/asio.hpp>
#include <ctime>

#include "api/config_rules.hpp"
#include "api/held.hpp"
#include "api/patch.hpp"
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

namespace {

constexpr auto kReadLimit = 20s;
constexpr auto kPatchLimit = 30s;

// The device a route names, or the answer that ends the request.
std::expected<device::Device, HttpResponse> reachable(device::Registry& reg, devclient::Pool* pool,
                                                      const Params& p) {
  // The order decides the answer: an unknown device gives 404, a known one without an address 409,
  // a missing pool 501. Past these checks a handler may use the address and the pool without
  // testing them again.
  auto d = reg.Get(p.mac);
  if (!d) return std::unexpected(errorJSON(404, "no such device"));
  if (!d->LastIP.valid())
    return std::unexpected(errorJSON(409, "no known address for this device"));
  if (pool == nullptr) return std::unexpected(errorJSON(501, "device client not configured"));
  return std::move(*d);
}

json restartAnswer(const devclient::Applied& a) {
  return json{{"ok", true},
              {"restart_needed", a.Result.RestartNeeded},
              {"restart_reason", a.Result.RestartReason}};
}

// The sections of doc named in keys, those present only.
json sectionsOf(const json& doc, std::initializer_list<const char*> keys) {
  // A key that doc lacks is left out and not set to null, so callers can test the result with
  // empty(). Asked for network, dmx and fixture, a document holding only dmx and name yields just
  // dmx.
  json out = json::object();
  if (!doc.is_object()) return out;
  for (const char* k : keys)
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  return out;
}

}  // namespace

void ConfigAPI::Routes(Router& r) {
  r.async("GET", "/api/devices/{mac}/config", this, &ConfigAPI::getDeviceConfig);
  r.async("PUT", "/api/devices/{mac}/config", this, &ConfigAPI::putDeviceConfig);
  r.async("POST", "/api/devices/{mac}/patch", this, &ConfigAPI::patchDeviceSettings);
  r.async("GET", "/api/devices/{mac}/features", this, &ConfigAPI::getDeviceFeatures);
  r.async("GET", "/api/devices/{mac}/personalities", this, &ConfigAPI::getDevicePersonalities);
  r.async("GET", "/api/devices/{mac}/dmxmap", this, &ConfigAPI::getDeviceDMXMap);
  r.async("GET", "/api/devices/{mac}/backup", this, &ConfigAPI::getDeviceBackup);
  // needs names no route itself, so this call has to stay right behind the backup route it is
  // meant for.
  r.needs(Needs::kOperator);  // a backup holds the device's secrets in clear
  r.async("POST", "/api/devices/{mac}/config/restore", this, &ConfigAPI::restoreDeviceConfig);
  r.async("GET", "/api/devices/{mac}/undo", this, &ConfigAPI::getDeviceUndo);
  r.async("POST", "/api/devices/{mac}/undo", this, &ConfigAPI::applyDeviceUndo);
}

// Passes one JSON document from the device on without masking, so a path whose answer holds
// secrets needs a handler of its own, as getDeviceConfig is. path and failPrefix come by value, so
// the coroutine frame owns them across the wait.
Task<HttpResponse> ConfigAPI::readDevice(const HttpRequest& r, const Params& p, std::string path,
                                         std::string failPrefix) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  // Refers into found, which lives in the coroutine frame, so d stays valid across the co_await
  // below; the other handlers do the same.
  const device::Device& d = *found;
  auto doc = co_await env_.pool->GetJSON(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP, path);
  if (!doc) co_return errorJSON(502, failPrefix + doc.error().message());
  co_return writeJSON(200, *doc);
}

Task<HttpResponse> ConfigAPI::getDeviceFeatures(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/features", "");
}

Task<HttpResponse> ConfigAPI::getDevicePersonalities(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/personalities",
                                "this firmware does not report its personalities: ");
}

Task<HttpResponse> ConfigAPI::getDeviceDMXMap(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/dmxmap", "");
}

Task<HttpResponse> ConfigAPI::getDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto doc = co_await env_.pool->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!doc) co_return errorJSON(502, doc.error().message());
  // Every client may read this route, so secrets are masked before the document goes out.
  co_return writeJSON(200, maskSecrets(*doc));
}

Task<HttpResponse> ConfigAPI::putDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  // A null body passes here and is caught by the next line as an empty patch; numbers, strings and
  // arrays are refused.
  if (!body->is_null() && !body->is_object())
    co_return errorJSON(400, "malformed body: expected a JSON object");
  if (body->empty()) co_return errorJSON(400, "empty patch");
  if (auto bad = checkNetwork(*body); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  auto current = co_await env_.pool->Config(ctx, d.MAC, d.LastIP);
  // Without the current configuration there would be no snapshot to go back to, so nothing is
  // written.
  if (!current)
    co_return errorJSON(502,
                        "could not read the current configuration: " + current.error().message());
  co_await env_.recordSnapshot(r.actor, d.MAC, *current);
  // The body is moved away here, so the answer below takes what was written from applied.Sent.
  auto applied = co_await env_.applyConfig(ctx, d.MAC, d.LastIP, std::move(*body));
  if (applied.Err) {
    co_await env_.recordEvent(r.actor, device::kError, d.MAC, "config.failed",
                              applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  // Read after the write, so that the answer shows the map under the new configuration. A failure
  // here does not turn a finished write into an error: dmxmap becomes null and the status stays
  // 200.
  auto map = co_await env_.pool->DMXMap(ctx, d.MAC, d.LastIP);
  co_await env_.recordEvent(r.actor, device::kInfo, d.MAC, "config.written",
                            fmt::format("restart_needed={} reason={}", applied.Result.RestartNeeded,
                                        quoteGo(applied.Result.RestartReason)));
  // patch_ may hold data from before the write, so each successful write has to drop it, here and
  // in the three other writing handlers.
  patch_.dropCaches();
  json out = restartAnswer(applied);
  out["sent"] = maskSecrets(applied.Sent);
  out["dmxmap"] = map && map->is_object() && map->contains("map") ? (*map)["map"] : json(nullptr);
  co_return writeJSON(200, out);
}

Task<HttpResponse> ConfigAPI::patchDeviceSettings(const HttpRequest& r, const Params& p) {
  // Does not use reachable, because a device that cannot be reached is no error here: the change
  // can be held for it.
  auto d = env_.reg.Get(p.mac);
  if (!d) co_return errorJSON(404, "no such device");
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  auto change = decodeSettingsChange(*body);
  if (!change) co_return errorJSON(400, "malformed body: " + change.error().message());
  if (auto bad = checkNetwork(*body); !bad) co_return errorJSON(400, bad.error().message());

  // Covers a missing pool too. The answer is 200 with held true although nothing has been sent,
  // and this path ends before the snapshot and the cache drop below.
  if (!d->Reachable() || env_.pool == nullptr) {
    Result<std::string> note;
    // The lambda refers to locals of this coroutine, so it has to be awaited here and not left
    // running.
    co_await env_.onPool([&] { note = held_.Hold(*change, *d, r.actor); });
    if (!note) co_return errorJSON(409, note.error().message());
    co_return writeJSON(
        200, json{{"ok", true}, {"held", true}, {"restart_needed", false}, {"note", *note}});
  }

  auto ctx = r.ctx.withTimeout(kPatchLimit);
  auto current = co_await env_.pool->Config(ctx, d->MAC, d->LastIP);
  if (!current)
    co_return errorJSON(502, "read current configuration: " + current.error().message());
  co_await env_.recordSnapshot(r.actor, d->MAC, *current);
  // A Kardel's blocks are sized by its personalities: without them a late channel could
  // not be checked against the end of the universe. Other families need none.
  std::vector<fixtures::Personality> personalities;
  if (equalFold(d->Fixture, "Kardel") && (!change->edits.empty() || change->personality)) {
    if (auto list = co_await env_.pool->Personalities(ctx, d->MAC, d->LastIP))
      personalities = personalityList(*list);
  }
  // Turns the change into a patch against what the device has now, which is why the configuration
  // is read first. An error counts as the client's and gives 400, and an empty patch stops before
  // a write without effect.
  auto patch = settingsPatch(*change, d->Fixture, *current, personalities);
  if (!patch) co_return errorJSON(400, patch.error().message());
  if (patch->empty()) co_return errorJSON(400, "nothing to change");
  auto applied = co_await env_.applyConfig(ctx, d->MAC, d->LastIP, std::move(*patch));
  if (applied.Err) {
    co_await env_.recordEvent(r.actor, device::kError, d->MAC, "device.write_failed",
                              applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  co_await env_.recordEvent(r.actor, device::kInfo, d->MAC, "device.configured",
                            "settings written from the group page");
  patch_.dropCaches();
  co_return writeJSON(200, restartAnswer(applied));
}

Task<HttpResponse> ConfigAPI::getDeviceBackup(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  // The text goes out as it came, neither parsed nor masked, because masked secrets could not be
  // restored from the file.
  auto raw = co_await env_.pool->ConfigRaw(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!raw) co_return errorJSON(502, raw.error().message());
  HttpResponse res;
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Content-Disposition",
          fmt::format("attachment; filename=\"{}\"",
                      backupFileName(d.Fixture, d.Label(), std::time(nullptr))));
  res.body = std::move(*raw);
  co_return res;
}

namespace {

struct Snapshot {
  json doc;
  Time ts;
};

// The newest snapshot, or the answer that ends the request.
std::expected<Snapshot, HttpResponse> newestSnapshot(store::DB& db, const std::string& mac) {
  // Having no snapshot is a normal case and gives 404; other database errors and a recorded text
  // that is not a JSON object give 500. Callers can therefore rely on doc being an object.
  auto snap = db.LastConfigSnapshot(mac);
  if (!snap) {
    if (is(snap.error(), store::ErrNoRows))
      return std::unexpected(
          errorJSON(404, "no earlier configuration was recorded for this device"));
    return std::unexpected(errorJSON(500, snap.error().message()));
  }
  auto doc = decodeJSON(snap->JSON);
  if (!doc || !doc->is_object())
    return std::unexpected(errorJSON(500, "the recorded configuration is unreadable"));
  return Snapshot{std::move(*doc), snap->TS};
}

}  // namespace

Task<HttpResponse> ConfigAPI::getDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  std::expected<Snapshot, HttpResponse> snap;
  co_await env_.onPool([&] { snap = newestSnapshot(env_.db, d.MAC); });
  if (!snap) co_return snap.error();
  const Snapshot& s = *snap;
  auto current = co_await env_.pool->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!current) co_return errorJSON(502, current.error().message());
  // What undo writes: the three sections as recorded, so the preview is the difference
  // between them and what the device has now.
  auto changes =
      devclient::Redact(devclient::Diff(sectionsOf(*current, {"network", "dmx", "fixture"}),
                                        sectionsOf(s.doc, {"network", "dmx", "fixture"})));
  // The two lists run in the same order, so each label in summary belongs to the entry at the same
  // place in changes.
  json list = json::array();
  json summary = json::array();
  for (const auto& c : changes) {
    list.push_back(c);
    summary.push_back(c.Label());
  }
  co_return writeJSON(
      200, json{{"recorded_at", formatRFC3339(s.ts)}, {"changes", list}, {"summary", summary}});
}

// An undo can itself be undone: with A recorded and B on the device, it writes A and then records
// B, so a second call writes B again.
Task<HttpResponse> ConfigAPI::applyDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  std::expected<Snapshot, HttpResponse> snap;
  co_await env_.onPool([&] { snap = newestSnapshot(env_.db, d.MAC); });
  if (!snap) co_return snap.error();
  const Snapshot& s = *snap;
  json restore = sectionsOf(s.doc, {"network", "dmx", "fixture"});
  if (restore.empty())
    co_return errorJSON(409, "the recorded configuration has nothing to restore");

  auto ctx = r.ctx.withTimeout(kReadLimit);
  // Read before the write, because afterwards the state to record is gone. The result is tested
  // only further down: if the read failed, the undo still goes ahead, without a new snapshot.
  auto current = co_await env_.pool->Config(ctx, d.MAC, d.LastIP);
  // The sections go back whole, keys added since removed: a merge would keep them.
  auto applied = co_await env_.applyConfig(ctx, d.MAC, d.LastIP, restore,
                                           devclient::ApplyMode::ReplaceSections);
  if (applied.Err) co_return errorJSON(502, applied.Err->message());
  // Recorded only now, so a refused undo leaves the snapshot it was going back to newest.
  if (current) co_await env_.recordSnapshot(r.actor, d.MAC, *current);
  co_await env_.recordEvent(
      r.actor, device::kInfo, d.MAC, "config.reverted",
      fmt::format("restored the configuration recorded at {}", formatRFC3339(s.ts)));
  patch_.dropCaches();
  json out = restartAnswer(applied);
  out["restored_from"] = formatRFC3339(s.ts);
  out["sent"] = maskSecrets(applied.Sent);
  co_return writeJSON(200, out);
}

// Takes a body such as {"config": {...}, "network": true} and writes the chosen sections of
// config. The checks on the file all come before the device is contacted, so a refused file
// changes nothing.
Task<HttpResponse> ConfigAPI::restoreDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(env_.reg, env_.pool, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return errorJSON(400, "malformed body: expected a JSON object");
  // value throws on anything but an object, hence the check above. A missing config gives null,
  // which the next line refuses.
  const json config = body->value("config", json());
  if (!config.is_object() || config.empty())
    co_return errorJSON(400, "that file has no configuration in it");
  // Network settings are written only on request, so a file saved from another unit does not bring
  // that unit's settings along by default.
  bool withNetwork = false;
  if (auto it = body->find("network"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean())
      co_return errorJSON(400, "malformed body: network must be true or false");
    withNetwork = it->get<bool>();
  }
  // Answers 409 and not 400: the file may be well formed, but it belongs to another model than
  // this device.
  if (auto other = modelMismatch(config, d.Fixture))
    co_return errorJSON(
        409, fmt::format("that file is for a {} and {} is a {}", *other, d.Label(), d.Fixture));
  json patch = withNetwork ? sectionsOf(config, {"fixture", "dmx", "network"})
                           : sectionsOf(config, {"fixture", "dmx"});
  if (patch.empty())
    co_return errorJSON(400, "no fixture or dmx section in that file — is it a device backup?");
  // Checks only what will be written, so a network section left out above cannot cause a refusal.
  if (auto bad = checkNetwork(patch); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  // Unlike putDeviceConfig, this goes on when the configuration cannot be read; no snapshot is
  // then recorded for the state before the restore.
  if (auto current = co_await env_.pool->Config(ctx, d.MAC, d.LastIP))
    co_await env_.recordSnapshot(r.actor, d.MAC, *current);
  // Counted before the patch is moved away: fixture and dmx give 2, and network makes it 3.
  const size_t wrote = patch.size();
  auto applied = co_await env_.applyConfig(ctx, d.MAC, d.LastIP, std::move(patch));
  if (applied.Err) {
    co_await env_.recordEvent(r.actor, device::kError, d.MAC, "device.write_failed",
                              "restore: " + applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  co_await env_.recordEvent(r.actor, device::kInfo, d.MAC, "device.configured",
                            "configuration restored from a file");
  patch_.dropCaches();
  json out = restartAnswer(applied);
  out["wrote"] = wrote;
  co_return writeJSON(200, out);
}

}  // namespace corvane::api
