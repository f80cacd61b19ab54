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
std::expected<device::Device, HttpResponse> reachable(device::Registry& reg, devclient::Pool* pool,
                                                      const Params& p) {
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
  json out = json::object();
  if (!doc.is_object()) return out;
  for (const char* k : keys)
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  return out;
}

}  // namespace

Task<void> Server::recordSnapshot(const std::string& mac, const json& doc) {
  co_await recordEvent(device::kInfo, mac, "config.snapshot",
                       doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

Task<HttpResponse> Server::readDevice(const HttpRequest& r, const Params& p, std::string path,
                                      std::string failPrefix) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto doc = co_await pool_->GetJSON(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP, path);
  if (!doc) co_return errorJSON(502, failPrefix + doc.error().message());
  co_return writeJSON(200, *doc);
}

Task<HttpResponse> Server::getDeviceFeatures(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/features", "");
}

Task<HttpResponse> Server::getDevicePersonalities(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/api/personalities",
                                "this firmware does not report its personalities: ");
}

Task<HttpResponse> Server::getDeviceDMXMap(const HttpRequest& r, const Params& p) {
  co_return co_await readDevice(r, p, "/dmxmap", "");
}

Task<HttpResponse> Server::getDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto doc = co_await pool_->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!doc) co_return errorJSON(502, doc.error().message());
  co_return writeJSON(200, maskSecrets(*doc));
}

Task<HttpResponse> Server::putDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_null() && !body->is_object())
    co_return errorJSON(400, "malformed body: expected a JSON object");
  if (body->empty()) co_return errorJSON(400, "empty patch");
  if (auto bad = checkNetwork(*body); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP);
  if (!current)
    co_return errorJSON(502,
                        "could not read the current configuration: " + current.error().message());
  co_await recordSnapshot(d.MAC, *current);
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, std::move(*body));
  if (applied.Err) {
    co_await recordEvent(device::kError, d.MAC, "config.failed", applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  auto map = co_await pool_->DMXMap(ctx, d.MAC, d.LastIP);
  co_await recordEvent(device::kInfo, d.MAC, "config.written",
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
    Result<std::string> note;
    co_await onPool([&] { note = holdSettings(*change, *d); });
    if (!note) co_return errorJSON(409, note.error().message());
    co_return writeJSON(
        200, json{{"ok", true}, {"held", true}, {"restart_needed", false}, {"note", *note}});
  }

  auto ctx = r.ctx.withTimeout(kPatchLimit);
  auto current = co_await pool_->Config(ctx, d->MAC, d->LastIP);
  if (!current)
    co_return errorJSON(502, "read current configuration: " + current.error().message());
  co_await recordSnapshot(d->MAC, *current);
  // A Kardel's blocks are sized by its personalities: without them a late channel could
  // not be checked against the end of the universe. Other families need none.
  std::vector<fixtures::Personality> personalities;
  if (equalFold(d->Fixture, "Kardel") && (!change->edits.empty() || change->personality)) {
    if (auto list = co_await pool_->Personalities(ctx, d->MAC, d->LastIP))
      personalities = personalityList(*list);
  }
  auto patch = settingsPatch(*change, d->Fixture, *current, personalities);
  if (!patch) co_return errorJSON(400, patch.error().message());
  if (patch->empty()) co_return errorJSON(400, "nothing to change");
  auto applied = co_await pool_->ApplyConfig(ctx, d->MAC, d->LastIP, std::move(*patch));
  if (applied.Err) {
    co_await recordEvent(device::kError, d->MAC, "device.write_failed", applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  co_await recordEvent(device::kInfo, d->MAC, "device.configured",
                       "settings written from the group page");
  dropPatchCaches();
  co_return writeJSON(200, restartAnswer(applied));
}

Result<std::string> Server::holdSettings(const SettingsChange& change, const device::Device& d) {
  json base = json::object();
  std::vector<fixtures::Personality> personalities;
  auto readPersonalities = [&](const std::string& text) {
    if (auto parsed = decodeJSON(text)) personalities = personalityList(*parsed);
  };
  if (d.Planned) {
    if (!d.PlanConfig.empty()) {
      auto parsed = decodeJSON(d.PlanConfig);
      if (parsed && parsed->is_object()) base = std::move(*parsed);
    }
    readPersonalities(d.PlanPersonalities);
  } else if (auto last = db_.LastConfig(d.MAC)) {
    auto parsed = decodeJSON(last->JSON);
    if (parsed && parsed->is_object()) base = std::move(*parsed);
    readPersonalities(last->Personalities);
  }
  if (base.empty())
    return fail("{} has never been read, so there is no configuration here to change", d.Label());

  auto held = holdDocument(change, d.Fixture, std::move(base), d.Planned, personalities);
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
    {
      std::lock_guard lock(heldMu_);
      held_.try_emplace(d.MAC);
    }
    appendEvent(device::kInfo, d.MAC, "device.config_held",
                "settings recorded while the fixture was not answering");
  }
  dropPatchCaches();
  if (d.Planned)
    return std::string(
        "Kept in Corvane. It goes to the fixture that takes this placeholder's place.");
  return fmt::format("Kept in Corvane. It goes to {} when it answers again.", d.Label());
}

Task<HttpResponse> Server::getDeviceBackup(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto raw = co_await pool_->ConfigRaw(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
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

Task<HttpResponse> Server::getDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  std::expected<Snapshot, HttpResponse> snap;
  co_await onPool([&] { snap = newestSnapshot(db_, d.MAC); });
  if (!snap) co_return snap.error();
  const Snapshot& s = *snap;
  auto current = co_await pool_->Config(r.ctx.withTimeout(kReadLimit), d.MAC, d.LastIP);
  if (!current) co_return errorJSON(502, current.error().message());
  // What undo writes: the three sections as recorded, so the preview is the difference
  // between them and what the device has now.
  auto changes =
      devclient::Redact(devclient::Diff(sectionsOf(*current, {"network", "dmx", "fixture"}),
                                        sectionsOf(s.doc, {"network", "dmx", "fixture"})));
  json list = json::array();
  json summary = json::array();
  for (const auto& c : changes) {
    list.push_back(c);
    summary.push_back(c.Label());
  }
  co_return writeJSON(
      200, json{{"recorded_at", formatRFC3339(s.ts)}, {"changes", list}, {"summary", summary}});
}

Task<HttpResponse> Server::applyDeviceUndo(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  std::expected<Snapshot, HttpResponse> snap;
  co_await onPool([&] { snap = newestSnapshot(db_, d.MAC); });
  if (!snap) co_return snap.error();
  const Snapshot& s = *snap;
  json restore = sectionsOf(s.doc, {"network", "dmx", "fixture"});
  if (restore.empty())
    co_return errorJSON(409, "the recorded configuration has nothing to restore");

  auto ctx = r.ctx.withTimeout(kReadLimit);
  auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP);
  // The sections go back whole, keys added since removed: a merge would keep them.
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, restore,
                                             devclient::ApplyMode::ReplaceSections);
  if (applied.Err) co_return errorJSON(502, applied.Err->message());
  // Recorded only now, so a refused undo leaves the snapshot it was going back to newest.
  if (current) co_await recordSnapshot(d.MAC, *current);
  co_await recordEvent(
      device::kInfo, d.MAC, "config.reverted",
      fmt::format("restored the configuration recorded at {}", formatRFC3339(s.ts)));
  dropPatchCaches();
  json out = restartAnswer(applied);
  out["restored_from"] = formatRFC3339(s.ts);
  out["sent"] = maskSecrets(applied.Sent);
  co_return writeJSON(200, out);
}

Task<HttpResponse> Server::restoreDeviceConfig(const HttpRequest& r, const Params& p) {
  auto found = reachable(reg_, pool_, p);
  if (!found) co_return found.error();
  const device::Device& d = *found;
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return errorJSON(400, "malformed body: expected a JSON object");
  const json config = body->value("config", json());
  if (!config.is_object() || config.empty())
    co_return errorJSON(400, "that file has no configuration in it");
  bool withNetwork = false;
  if (auto it = body->find("network"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean())
      co_return errorJSON(400, "malformed body: network must be true or false");
    withNetwork = it->get<bool>();
  }
  if (auto other = modelMismatch(config, d.Fixture))
    co_return errorJSON(
        409, fmt::format("that file is for a {} and {} is a {}", *other, d.Label(), d.Fixture));
  json patch = withNetwork ? sectionsOf(config, {"fixture", "dmx", "network"})
                           : sectionsOf(config, {"fixture", "dmx"});
  if (patch.empty())
    co_return errorJSON(400, "no fixture or dmx section in that file — is it a device backup?");
  if (auto bad = checkNetwork(patch); !bad) co_return errorJSON(400, bad.error().message());

  auto ctx = r.ctx.withTimeout(kReadLimit);
  if (auto current = co_await pool_->Config(ctx, d.MAC, d.LastIP))
    co_await recordSnapshot(d.MAC, *current);
  const size_t wrote = patch.size();
  auto applied = co_await pool_->ApplyConfig(ctx, d.MAC, d.LastIP, std::move(patch));
  if (applied.Err) {
    co_await recordEvent(device::kError, d.MAC, "device.write_failed",
                         "restore: " + applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  co_await recordEvent(device::kInfo, d.MAC, "device.configured",
                       "configuration restored from a file");
  dropPatchCaches();
  json out = restartAnswer(applied);
  out["wrote"] = wrote;
  co_return writeJSON(200, out);
}

void Server::SetPool(devclient::Pool* p, boost::asio::any_io_executor ex) {
  pool_ = p;
  exec_ = ex;
  auto keys = db_.MetaKeys(heldKey(""));
  if (!keys) {
    log_.error("read held settings", {{"err", keys.error()}});
    return;
  }
  std::lock_guard lock(heldMu_);
  for (const auto& k : *keys) held_.try_emplace(k.substr(heldKey("").size()));
}

void Server::DeviceAnswered(const std::string& mac) {
  constexpr auto kRetryAfter = std::chrono::minutes(1);
  {
    std::lock_guard lock(heldMu_);
    auto it = held_.find(mac);
    if (it == held_.end() || it->second.delivering || pool_ == nullptr || !exec_) return;
    auto now = std::chrono::steady_clock::now();
    if (it->second.lastTry != std::chrono::steady_clock::time_point{} &&
        now - it->second.lastTry < kRetryAfter)
      return;
    it->second.delivering = true;
    it->second.lastTry = now;
  }
  boost::asio::co_spawn(*exec_, deliverHeld(mac), [this, mac](std::exception_ptr e) {
    if (e) log_.error("deliver held settings", {{"mac", mac}, {"err", "internal error"}});
    std::lock_guard lock(heldMu_);
    if (auto it = held_.find(mac); it != held_.end()) it->second.delivering = false;
  });
}

Task<void> Server::deliverHeld(std::string mac) {
  auto d = reg_.Get(mac);
  std::optional<store::LastConfig> last;
  co_await onPool([&] { last = db_.LastConfig(mac); });
  if (!d || !d->Reachable() || !last) co_return;
  auto heldDoc = decodeJSON(last->JSON);
  if (!heldDoc || !heldDoc->is_object()) co_return;
  auto ctx = ctx_.withTimeout(kPatchLimit);
  auto current = co_await pool_->Config(ctx, mac, d->LastIP);
  if (!current) {
    co_await recordEvent(device::kWarn, mac, "device.write_failed",
                         "held settings: " + current.error().message());
    co_return;
  }
  // Only the sections the hold changes go out: what the device changed by itself elsewhere
  // since it was last read stays.
  json patch = json::object();
  for (const char* key : {"network", "dmx", "fixture"}) {
    auto want = heldDoc->find(key);
    if (want == heldDoc->end()) continue;
    auto have = current->find(key);
    if (have == current->end() || *have != *want) patch[key] = *want;
  }
  if (!patch.empty()) {
    co_await recordSnapshot(mac, *current);
    auto applied = co_await pool_->ApplyConfig(ctx, mac, d->LastIP, std::move(patch));
    if (applied.Err) {
      co_await recordEvent(device::kError, mac, "device.write_failed",
                           "held settings: " + applied.Err->message());
      co_return;
    }
    co_await onPool([&] {
      if (auto r = db_.SaveLastConfig(
              mac, applied.Sent.dump(-1, ' ', false, json::error_handler_t::replace),
              last->Personalities);
          !r)
        log_.error("save delivered settings", {{"mac", mac}, {"err", r.error()}});
    });
    co_await recordEvent(device::kInfo, mac, "device.configured",
                         "held settings written now that the fixture answers again");
    dropPatchCaches();
  }
  Result<> cleared;
  co_await onPool([&] { cleared = db_.DeleteMeta(heldKey(mac)); });
  if (!cleared) {
    log_.error("clear held settings", {{"mac", mac}, {"err", cleared.error()}});
    co_return;
  }
  std::lock_guard lock(heldMu_);
  held_.erase(mac);
}

}  // namespace corvane::api
