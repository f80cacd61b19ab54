/*
 * Keeps settings changes for devices that cannot take them now and writes them out later. Hold
 * applies a change to the last known document and saves it; for a real device it also sets a mark
 * in the meta table and an entry in held_, which Load rebuilds from the marks. DeviceAnswered
 * looks in held_ and starts deliver, which sends the sections that differ and drops mark and entry
 * once the device has them. mu_ is never held across a database or device call.
 */
#include "api/held.hpp"

#include <boost/asio.hpp>

#include "api/config_rules.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "fixtures/fixtures.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Covers one delivery as a whole: reading the device's current settings and writing the changed
// ones share the context made from it.
constexpr auto kDeliverLimit = 30s;

}  // namespace

bool HeldSettings::Holds(const std::string& mac) const {
  std::lock_guard lock(mu_);
  return held_.contains(mac);
}

Result<std::string> HeldSettings::Hold(const SettingsChange& change, const device::Device& d,
                                       const std::string& actor) {
  json base = json::object();
  std::vector<fixtures::Personality> personalities;
  auto readPersonalities = [&](const std::string& text) {
    // Text that does not parse leaves the list empty; Hold goes on without personalities.
    if (auto parsed = decodeJSON(text)) personalities = personalityList(*parsed);
  };
  if (d.Planned) {
    if (!d.PlanConfig.empty()) {
      auto parsed = decodeJSON(d.PlanConfig);
      if (parsed && parsed->is_object()) base = std::move(*parsed);
    }
    readPersonalities(d.PlanPersonalities);
  } else if (auto last = env_.db.LastConfig(d.MAC)) {
    auto parsed = decodeJSON(last->JSON);
    if (parsed && parsed->is_object()) base = std::move(*parsed);
    readPersonalities(last->Personalities);
  }
  // Still empty when nothing was stored or the stored text was not a JSON object. Going on would
  // build a document from the change alone.
  if (base.empty())
    return fail("{} has never been read, so there is no configuration here to change", d.Label());

  auto held = holdDocument(change, d.Fixture, std::move(base), d.Planned, personalities);
  if (!held) return fail(held.error());
  // The replace handler writes a substitute character for invalid UTF-8, where the default one
  // would throw.
  const std::string text = held->dump(-1, ' ', false, json::error_handler_t::replace);
  if (d.Planned) {
    if (auto r = env_.reg.UpdatePlanned(d.MAC, text); !r) return fail(r.error());
    env_.appendEvent(actor, device::kInfo, d.MAC, "device.planned_configured",
                     "placeholder settings changed");
  } else {
    // The document goes first, then the mark, then the entry, so neither mark nor entry stands for
    // settings that were not saved.
    if (auto r = env_.db.SaveWantedConfig(d.MAC, text); !r) return fail(r.error());
    // Marked so the settings reach the device when it answers again, and so nothing
    // replaces them unseen.
    if (auto r = env_.db.SetMeta(heldKey(d.MAC), "1"); !r) return fail(r.error());
    {
      std::lock_guard lock(mu_);
      // An entry already there is left as it is, so a second change does not reset a running
      // delivery or the retry pause.
      held_.try_emplace(d.MAC);
    }
    env_.appendEvent(actor, device::kInfo, d.MAC, "device.config_held",
                     "settings recorded while the fixture was not answering");
  }
  changed_();
  if (d.Planned)
    return std::string(
        "Kept in Corvane. It goes to the fixture that takes this placeholder's place.");
  return fmt::format("Kept in Corvane. It goes to {} when it answers again.", d.Label());
}

void HeldSettings::Load() {
  // The key for an empty MAC serves as the prefix; cutting its length off a key below leaves the
  // MAC.
  auto keys = env_.db.MetaKeys(heldKey(""));
  if (!keys) {
    env_.log.error("read held settings", {{"err", keys.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& k : *keys) held_.try_emplace(k.substr(heldKey("").size()));
}

void HeldSettings::DeviceAnswered(const std::string& mac) {
  constexpr auto kRetryAfter = std::chrono::minutes(1);
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(mac);
    if (it == held_.end() || it->second.delivering || env_.pool == nullptr || !env_.exec) return;
    auto now = std::chrono::steady_clock::now();
    // A default lastTry means not tried yet, so the first reply after a start goes straight
    // through. After a try at 12:00:00 a reply at 12:00:40 is ignored and one at 12:01:05 tries
    // again.
    if (it->second.lastTry != std::chrono::steady_clock::time_point{} &&
        now - it->second.lastTry < kRetryAfter)
      return;
    // Set under the same lock as the check, so two replies on different threads cannot both start
    // a delivery.
    it->second.delivering = true;
    it->second.lastTry = now;
  }
  boost::asio::co_spawn(*env_.exec, deliver(mac), [this, mac](std::exception_ptr e) {
    if (e) env_.log.error("deliver held settings", {{"mac", mac}, {"err", "internal error"}});
    std::lock_guard lock(mu_);
    // Runs after success, early return or exception alike. After a success the entry is gone,
    // hence the lookup.
    if (auto it = held_.find(mac); it != held_.end()) it->second.delivering = false;
  });
}

// Takes mac by value because the coroutine outlives the caller's string. An early return leaves
// mark and entry in place, so a later reply tries again.
Task<void> HeldSettings::deliver(std::string mac) {
  auto d = env_.reg.Get(mac);
  std::optional<store::LastConfig> last;
  co_await env_.onPool([&] { last = env_.db.LastConfig(mac); });
  if (!d || !d->Reachable() || !last) co_return;
  auto heldDoc = decodeJSON(last->JSON);
  if (!heldDoc || !heldDoc->is_object()) co_return;
  auto ctx = env_.ctx.withTimeout(kDeliverLimit);
  auto current = co_await env_.pool->Config(ctx, mac, d->LastIP);
  if (!current) {
    co_await env_.recordEvent("", device::kWarn, mac, "device.write_failed",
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
  // An empty patch means the device already matches: no snapshot, write or event, only the mark is
  // cleared.
  if (!patch.empty()) {
    co_await env_.recordSnapshot("", mac, *current);
    auto applied = co_await env_.applyConfig(ctx, mac, d->LastIP, std::move(patch));
    if (applied.Err) {
      co_await env_.recordEvent("", device::kError, mac, "device.write_failed",
                                "held settings: " + applied.Err->message());
      co_return;
    }
    co_await env_.onPool([&] {
      if (auto r = env_.db.SaveLastConfig(
              mac, applied.Sent.dump(-1, ' ', false, json::error_handler_t::replace),
              last->Personalities);
          !r)
        env_.log.error("save delivered settings", {{"mac", mac}, {"err", r.error()}});
    });
    co_await env_.recordEvent("", device::kInfo, mac, "device.configured",
                              "held settings written now that the fixture answers again");
    changed_();
  }
  Result<> cleared;
  // The mark goes before the entry. If deleting it fails the entry stays too, and a later reply
  // repeats the delivery.
  co_await env_.onPool([&] { cleared = env_.db.DeleteMeta(heldKey(mac)); });
  if (!cleared) {
    env_.log.error("clear held settings", {{"mac", mac}, {"err", cleared.error()}});
    co_return;
  }
  std::lock_guard lock(mu_);
  held_.erase(mac);
}

}  // namespace corvane::api
