/*
 * Lists and updates the catalogue of device profiles, adds placeholders for fixtures that are not
 * there yet, and hands a place over to a real device. A placeholder's configuration comes from an
 * imported file, a profile or a live device; all three meet in one path that shapes, checks and
 * stores it. Binding checks the request and any settings to be pushed, then moves the references
 * and forgets the old place, and only then writes to the device. Adding and binding drop the patch
 * caches, since both change what the table shows.
 */
#include "api/planned.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/config_rules.hpp"
#include "api/patch.hpp"
#include "api/planned_rules.hpp"
#include "catalog/catalog.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/strings.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "firmware/feed.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Covers both reads from the template device together, not each one.
constexpr auto kTemplateLimit = 30s;
constexpr auto kPushLimit = 30s;
constexpr auto kFeedLimit = 30s;
// 4 << 20 is 4,194,304, the bound handed to fetchText for the profile list.
constexpr size_t kMaxProfileList = 4 << 20;

// Copies only the named members, so whatever else a document holds stays behind: from "fixture",
// "dmx" and "_planned_net", the keys "fixture" and "dmx" keep the first two. Absent keys are
// skipped and a non-object gives an empty object, so callers can test empty() for "nothing
// usable".
json sections(const json& doc, std::initializer_list<const char*> keys) {
  json out = json::object();
  if (!doc.is_object()) return out;
  for (const char* k : keys)
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  return out;
}

// A missing member and one that is not a string both give an empty text, so callers have one case
// to handle and nothing throws.
std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The list view of a profile: empty optional texts are left out, and personalities are given as a
// count instead of in full. A profile whose personalities are not an array counts 0.
OJson row(const catalog::Profile& p) {
  OJson r;
  r["id"] = p.ID;
  r["name"] = p.Name;
  r["fixture"] = p.Fixture;
  if (!p.Board.empty()) r["board"] = p.Board;
  r["source"] = p.Source;
  r["from"] = p.Captured.From;
  if (!p.Captured.FW.empty()) r["fw"] = p.Captured.FW;
  if (!p.Captured.At.empty()) r["at"] = p.Captured.At;
  if (!p.Captured.Note.empty()) r["note"] = p.Captured.Note;
  r["personalities"] = p.Personalities.is_array() ? p.Personalities.size() : 0;
  auto modes = catalog::decodeModes(p.Personalities);
  if (!modes.empty()) r["modes"] = json(modes);
  return r;
}

}  // namespace

PlannedAPI::~PlannedAPI() {
  Stop();
}

// Waits for a transfer or file write still running on the fetch thread. The destructor calls this
// too, so it can run twice on one object.
void PlannedAPI::Stop() {
  fetch_.join();
}

void PlannedAPI::Routes(Router& r) {
  // Blocking, because the handler loads the profiles from the data folder itself instead of
  // awaiting the pool.
  r.blocking("GET", "/api/catalog", this, &PlannedAPI::listCatalog);
  r.async("POST", "/api/catalog/update", this, &PlannedAPI::updateCatalog);
  r.async("POST", "/api/devices/planned", this, &PlannedAPI::addPlanned);
  r.async("POST", "/api/devices/{mac}/bind", this, &PlannedAPI::bindPlanned);
}

HttpResponse PlannedAPI::listCatalog(const HttpRequest&, const Params&) {
  auto profiles = catalog::Load(env_.dataDir);
  if (!profiles) return errorJSON(500, profiles.error().message());
  OJson out = OJson::array();
  for (const auto& p : *profiles) out.push_back(row(p));
  return writeJSON(200, out);
}

// Fetches the published list and writes its profiles to the data folder. The fetch step only
// records what happened; the answers are chosen after it, back in this coroutine. A failed
// transfer, another status than 200 or 404, and an unreadable list give 502, a failed write 500.
Task<HttpResponse> PlannedAPI::updateCatalog(const HttpRequest& r, const Params&) {
  if (feed_.base.empty()) co_return errorJSON(501, "no profile list is configured");
  if (env_.dataDir.empty()) co_return errorJSON(500, "no data folder to keep profiles in");
  const std::string url = feed_.base + "/corvane/profiles.json";
  firmware::FeedOptions feed = feed_;
  // The same 30 seconds are set on the feed and on the request's context; the context also ends
  // the work when the request does.
  feed.timeout = std::chrono::duration_cast<std::chrono::seconds>(kFeedLimit);
  const Context ctx = r.ctx.withTimeout(kFeedLimit);

  // The transfer blocks: it runs on this module's own thread, and the file writes after it.
  Result<firmware::Fetched> got = fail("not fetched");
  // Starts as a failure, so an early return in the step below can never look like a successful
  // write.
  Result<catalog::Written> written = fail("not written");
  json list;
  std::string unreadable;
  // Captures by reference, which holds because the closure is a named local and this coroutine
  // stays suspended until the step has ended. For the same reason the results need no lock: they
  // are written before the await completes and read after.
  auto fetchAndWrite = [&]() -> Task<void> {
    got = firmware::fetchText(ctx, feed, url, kMaxProfileList);
    if (!got || got->status != 200) co_return;
    auto decoded = decodeJSON(got->body);
    if (!decoded || !decoded->is_array()) {
      unreadable = decoded ? "expected a list of profiles" : decoded.error().message();
      co_return;
    }
    written = catalog::WriteProfiles(env_.dataDir, *decoded);
  };
  // Suspends this coroutine instead of its thread while the transfer blocks the fetch thread.
  co_await boost::asio::co_spawn(fetch_.get_executor(), fetchAndWrite, boost::asio::use_awaitable);

  // Tested in the order in which the step can stop: transfer, status, decoding, writing. got must
  // be known good before its status is read.
  if (!got) co_return errorJSON(502, "could not reach the profile list: " + got.error().message());
  if (got->status == 404)
    co_return errorJSON(
        404, "there is no published profile list yet — the built-in ones are all there is");
  if (got->status != 200)
    co_return errorJSON(502, fmt::format("the profile list answered {}", got->statusText));
  if (!unreadable.empty())
    co_return errorJSON(502, "the profile list is not readable: " + unreadable);
  if (!written) co_return errorJSON(500, written.error().message());

  co_await env_.recordEvent(
      r.actor, device::kInfo, "", "catalog.updated",
      fmt::format("{} device profile(s) updated from {}", written->updated, feed_.base));
  // A skipped profile does not fail the update; each reason is logged here and also returned to
  // the client.
  for (const auto& why : written->reasons) env_.log.warn("profile skipped", {{"err", why}});
  co_return writeJSON(200, json{{"ok", true},
                                {"updated", written->updated},
                                {"skipped", written->skipped},
                                {"skipped_why", written->reasons}});
}

// Reads a live device as the pattern for placeholders and returns its shaped configuration and its
// personalities. Only a failed configuration read is an error.
Task<Result<std::pair<json, json>>> PlannedAPI::readTemplate(Context ctx, const device::Device& t) {
  ctx = ctx.withTimeout(kTemplateLimit);
  auto doc = co_await env_.pool->Config(ctx, t.MAC, t.LastIP);
  if (!doc) co_return fail("could not read {}: {}", t.Label(), doc.error().message());
  // The network section is not copied: each placeholder gets its own, and a copied address would
  // clash with the template's.
  json planned = sections(*doc, {"fixture", "dmx"});
  if (auto net = doc->find("network"); net != doc->end() && net->is_object()) {
    // Kept beside the sections under their own keys. A later push picks its sections by name, so
    // these notes stay out of what is written to a device.
    if (auto s = subnetOf(t.LastIP, textOf(*net, "subnet"))) planned["_planned_net"] = *s;
    if (auto g = textOf(*net, "gateway"); !g.empty()) planned["_planned_gateway"] = g;
  }
  // Stays an empty array when the personalities cannot be read; the placeholder is then made
  // without them.
  json personalities = json::array();
  if (auto list = co_await env_.pool->Personalities(ctx, t.MAC, t.LastIP))
    personalities = json(personalityList(*list));
  co_return std::pair{std::move(planned), std::move(personalities)};
}

// Each source fills the same variables (fixture, board, firmware base, document, personalities),
// and the rest treats them alike. All documents are made and checked before the first placeholder
// is stored, so a bad value in the last one adds none.
Task<HttpResponse> PlannedAPI::addPlanned(const HttpRequest& r, const Params&) {
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  auto req = decodePlannedRequest(*body);
  if (!req) co_return errorJSON(400, req.error().message());

  std::string fixture, board, fwBase;
  json doc = json::object();
  json personalities = json::array();
  std::string source = req->source;
  // An imported file supplies no personalities here, so the shaping and the checks run with an
  // empty list.
  if (source == "import") {
    if (!req->config.is_object() || req->config.empty())
      co_return errorJSON(400, "the file has no configuration in it");
    doc = sections(req->config, {"fixture", "dmx"});
    if (doc.empty())
      co_return errorJSON(400, "no fixture or dmx section in that file — is it a device backup?");
    fixture = textOf(req->config, "fixture_type");
    // "fixture_type" wins when both are present. With neither there is nothing to check the
    // settings against, hence the refusal below.
    if (fixture.empty()) fixture = textOf(req->config, "fixture_name");
    if (fixture.empty()) co_return errorJSON(400, "that file does not say which fixture it is for");
    board = textOf(req->config, "board");
    fwBase = textOf(req->config, "fw_base");
  } else if (source == "catalog") {
    Result<std::vector<catalog::Profile>> profiles = fail("not loaded");
    // Loading the profiles reads files, so it runs on the pool while this coroutine waits.
    co_await env_.onPool([&] { profiles = catalog::Load(env_.dataDir); });
    if (!profiles) co_return errorJSON(500, profiles.error().message());
    auto it = std::find_if(profiles->begin(), profiles->end(),
                           [&](const catalog::Profile& p) { return p.ID == req->profile; });
    if (it == profiles->end()) co_return errorJSON(404, "no such profile: " + req->profile);
    fixture = it->Fixture;
    board = it->Board;
    fwBase = it->FWBase;
    doc = sections(it->Config, {"fixture", "dmx"});
    personalities = it->Personalities;
  } else {
    // Any source other than the two above is treated as a device; the name is set because the
    // subnet step and the event text below rely on it.
    source = "device";
    auto t = env_.reg.Get(req->templ);
    if (!t) co_return errorJSON(404, "no such template device");
    if (t->Planned)
      co_return errorJSON(400, "the template has to be a real device, not another placeholder");
    if (env_.pool == nullptr) co_return errorJSON(501, "device client not configured");
    auto read = co_await readTemplate(r.ctx, *t);
    if (!read) co_return errorJSON(502, read.error().message());
    std::tie(doc, personalities) = std::move(*read);
    fixture = t->Fixture;
    board = t->Board;
    fwBase = t->FWBase;
  }
  // A device template has already noted its own network in readTemplate; the other sources know
  // none, so it is worked out from the request and the local interfaces.
  if (source != "device") {
    if (auto net = plannedSubnet(req->subnet, env_.ifaces)) doc["_planned_net"] = *net;
  }
  auto modes = personalityList(personalities);
  doc = shapePlanned(fixture, std::move(doc), modes, req->personality, req->universe, req->channel);
  const std::string planPersonalities =
      personalities.dump(-1, ' ', false, json::error_handler_t::replace);

  const std::string prefix = req->prefix.empty() ? "PLAN" : req->prefix;
  // Whatever the source, nothing out of range is held: a bind would write it to a fixture,
  // and a bad address makes the fixture unreachable. All are checked before any is added.
  std::vector<std::string> docs;
  // Names count from 1 and network offsets from 0: a count of 3 with the default prefix gives
  // PLAN01, PLAN02 and PLAN03 with offsets 0, 1 and 2. The number is padded to two digits, so the
  // hundredth is PLAN100.
  for (int64_t i = 1; i <= req->count; ++i) {
    // Replaces the network section of the previous round; everything else in the document is
    // common to all placeholders.
    doc["network"] = plannedNetwork(*req, i - 1);
    if (auto bad = checkPlanned(fixture, doc, modes); !bad)
      co_return errorJSON(400, fmt::format("the planned {} {}{:02d}: {}", fixture, prefix, i,
                                           bad.error().message()));
    docs.push_back(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  std::vector<std::string> added;
  std::optional<Error> failed;
  // One pool task stores all placeholders and the event that counts them.
  co_await env_.onPool([&] {
    for (int64_t i = 1; i <= req->count; ++i) {
      device::Device d;
      d.MAC = device::PlannedKey();
      d.ID = fmt::format("{}{:02d}", prefix, i);
      d.Fixture = fixture;
      d.Board = board;
      d.FWBase = fwBase;
      // Each text is used once and can be moved out; docs holds exactly count entries, so i - 1 is
      // in range.
      d.PlanConfig = std::move(docs[size_t(i - 1)]);
      d.PlanPersonalities = planPersonalities;
      if (auto res = env_.reg.AddPlanned(d); !res) {
        // Stops at the first failure. Placeholders stored before it remain: if the third of five
        // fails, two stay and are named in the event's count, and the answer is 500.
        failed = res.error();
        break;
      }
      added.push_back(d.MAC);
    }
    if (!added.empty())
      env_.appendEvent(r.actor, device::kInfo, "", "device.planned",
                       fmt::format("{} planned {} added from {}", added.size(), fixture, source));
  });
  // Comes before the failure answer, because a partly completed request has changed the table too.
  if (!added.empty()) patch_.dropCaches();
  if (failed) co_return errorJSON(500, failed->message());
  co_return writeJSON(200, json{{"ok", true}, {"added", added}});
}

// Returns what was written and the error text, one of them empty. Problems come back as text and
// not as a response, because the place has already changed hands when this runs.
Task<std::pair<std::string, std::string>> PlannedAPI::pushHeld(Context ctx, const json& doc,
                                                               bool network,
                                                               const std::string& target,
                                                               const std::string& actor) {
  json patch =
      network ? sections(doc, {"fixture", "dmx", "network"}) : sections(doc, {"fixture", "dmx"});
  // An empty patch is reported instead of being sent as a write that changes nothing.
  if (patch.empty())
    co_return std::pair{std::string(),
                        std::string("there was nothing stored for that place to write")};
  // Looked up again, since the binding awaited other work in between: this gives the device's
  // present address and state.
  auto t = env_.reg.Get(target);
  if (!t || !t->Reachable()) {
    std::string why = t ? t->Label() : target;
    why += " stopped answering before its settings could be written";
    co_return std::pair{std::string(), std::move(why)};
  }
  if (env_.pool == nullptr) co_return std::pair{std::string(), "device client not configured"};
  auto applied = co_await env_.applyConfig(ctx.withTimeout(kPushLimit), t->MAC, t->LastIP, patch);
  if (applied.Err) {
    co_await env_.recordEvent(actor, device::kError, t->MAC, "device.write_failed",
                              "settings of the fixture it replaced: " + applied.Err->message());
    co_return std::pair{std::string(), applied.Err->message()};
  }
  const std::string what = network ? "DMX and network settings" : "DMX settings";
  co_await env_.recordEvent(actor, device::kInfo, t->MAC, "device.configured",
                            "took over the " + what + " of the fixture it replaced");
  co_return std::pair{what, std::string()};
}

// Refuses before it changes anything: request, place, target and the settings to push are all
// checked first. After the move there is no way back in here, so a failed push is reported beside
// the success, not as an error status.
Task<HttpResponse> PlannedAPI::bindPlanned(const HttpRequest& r, const Params& p) {
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  std::string to;
  bool push = false, pushNetwork = false;
  try {
    jsonfields::requireObject(*body, "bindRequest");
    jsonfields::readString(*body, "to", to);
    jsonfields::readBool(*body, "push", push);
    jsonfields::readBool(*body, "push_network", pushNetwork);
  } catch (const json::exception& e) {
    co_return errorJSON(400, "malformed body: " + jsonErrorText(e));
  }
  auto place = env_.reg.Get(p.mac);
  if (!place) co_return errorJSON(404, "no such placeholder");
  // A refusal because of the place's state, not of the request.
  if (place->Reachable())
    co_return errorJSON(409, place->Label() +
                                 " is answering — a fixture is replaced when it has stopped, not "
                                 "while it works");
  auto target = env_.reg.Get(to);
  if (!target) co_return errorJSON(404, "no such device to bind to");
  if (target->Planned) co_return errorJSON(400, "bind to a real device, not another placeholder");
  // MAC addresses are compared without regard to case, so the same device spelled differently is
  // still caught.
  if (equalFold(target->MAC, place->MAC))
    co_return errorJSON(400, "a place cannot be handed to the fixture that holds it");
  if (target->Fixture != place->Fixture)
    co_return errorJSON(
        409, fmt::format("{} is a {} and the placeholder is a {} — the footprints would not match",
                         target->Label(), target->Fixture, place->Fixture));

  json doc = json::object();
  // A placeholder carries its settings itself; for a real device that stopped answering, the last
  // configuration in the store stands in. That lookup is why this runs on the pool.
  co_await env_.onPool([&] {
    const std::string held = place->Planned ? place->PlanConfig : [&] {
      auto last = env_.db.LastConfig(place->MAC);
      return last ? last->JSON : std::string();
    }();
    if (!held.empty()) {
      // Text that does not parse, or is no object, leaves the document empty, the same as nothing
      // held.
      if (auto parsed = decodeJSON(held); parsed && parsed->is_object()) doc = std::move(*parsed);
    }
  });
  // What is pushed is checked again, whatever path brought it in: nothing out of range
  // reaches the fixture, and nothing moves when it would.
  if (push) {
    // The same choice of sections as in pushHeld, so what is checked here is what is sent there.
    // The two have to change together.
    json pushed = pushNetwork ? sections(doc, {"fixture", "dmx", "network"})
                              : sections(doc, {"fixture", "dmx"});
    if (auto bad =
            checkPlanned(target->Fixture, pushed,
                         personalityList(decodeJSON(place->PlanPersonalities).value_or(json())));
        !bad)
      co_return errorJSON(400, fmt::format("the settings held for {} cannot go to {}: {}",
                                           place->Label(), target->Label(), bad.error().message()));
  }
  // Both start as failures, so a step that is not reached cannot pass for done.
  Result<int64_t> moved = fail("not moved");
  Result<device::Removed> forgot = fail("not forgotten");
  co_await env_.onPool([&] {
    // The fixture takes the place's group blocks: it is kept from now on.
    if (auto kept = env_.reg.Keep(target->MAC); !kept) {
      moved = fail(kept.error());
      return;
    }
    // The order matters: the place is forgotten only once its references have moved. If the move
    // is refused, the place stays as it was.
    moved = env_.db.RebindRefs(place->MAC, target->MAC);
    if (moved) forgot = env_.reg.Forget(place->MAC);
  });
  if (!moved) {
    // This one refusal is a conflict the user can resolve, so it gets 409; the rest are 500.
    if (is(moved.error(), store::ErrAlreadyPatched))
      co_return errorJSON(409, moved.error().message());
    co_return errorJSON(500, moved.error().message());
  }
  if (!forgot) co_return errorJSON(500, forgot.error().message());

  std::pair<std::string, std::string> wrote;
  // Written last, when the device holds the place. If it fails, the answer still says "ok" with
  // the count moved, and "write_error" carries the reason.
  if (push) wrote = co_await pushHeld(r.ctx, doc, pushNetwork, target->MAC, r.actor);
  // Named before the co_await: GCC 12 destroys temporaries of a conditional inside one twice.
  std::string boundMsg =
      fmt::format("{} took the place of {}{} ({} membership row(s) moved)", target->Label(),
                  place->Planned ? "the planned " : "", place->Label(), *moved);
  co_await env_.recordEvent(r.actor, device::kInfo, target->MAC, "device.bound",
                            std::move(boundMsg));
  // The old place is gone and the device may have new settings, so both cached views are out of
  // date.
  patch_.dropCaches();
  co_return writeJSON(200, json{{"ok", true},
                                {"moved", *moved},
                                {"wrote", wrote.first},
                                {"write_error", wrote.second},
                                {"note", fmt::format("{} now holds the place {} was standing in",
                                                     target->Label(), place->Label())}});
}

}  // namespace corvane::api
