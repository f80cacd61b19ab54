/*
 * Serves groups of fixture blocks over HTTP: it stores them, plans DMX and network addresses for
 * them and writes an accepted plan to the devices. Planning, applying and adopting all start in
 * planDevices, which turns the patch table into the device list they work from. An apply rebuilds
 * the plan from that list, refuses it on conflicts or on a difference from the reviewed one, then
 * runs writePlan before writeNetwork and stores the addresses now held. Writes go one after
 * another, and a failure stays in its own result, so later devices are still tried. The coroutine
 * handlers reach the store through env_.onPool, while the plain handlers call it directly.
 */
#include "api/groups.hpp"

#include <boost/asio.hpp>
#include <set>

#include "api/config_rules.hpp"
#include "api/held.hpp"
#include "api/hub.hpp"
#include "api/patch.hpp"
#include "api/traffic.hpp"
#include "artnet/artnet.hpp"
#include "common/asio_wait.hpp"
#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "plan/plan.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Bounds the device reads of both a plan and an adoption.
constexpr auto kPlanLimit = 60s;
// Covers the whole apply, waits for restarted devices included. Those waits run one after another,
// so at most three can use their full 90 s (270 s) before the context ends the fourth.
constexpr auto kApplyLimit = 300s;
constexpr auto kReturnLimit = 90s;
// The pause before each look at the registry, the first one included; about 45 looks fit into
// kReturnLimit.
constexpr auto kReturnTick = 2s;

// Only mac and refs are sent in every case. The other keys appear when they have something to say,
// so a client tests for presence rather than for an empty or false value.
json toJSON(const WriteResult& w) {
  json j{{"mac", w.MAC}, {"refs", w.Refs}};
  if (!w.Error.empty()) j["error"] = w.Error;
  if (w.RestartNeeded) j["restart_needed"] = true;
  if (!w.RestartReason.empty()) j["restart_reason"] = w.RestartReason;
  if (w.Held) j["held"] = true;
  if (!w.Note.empty()) j["note"] = w.Note;
  return j;
}

json toJSON(const NetResult& n) {
  json j{{"mac", n.MAC}, {"device", n.Device}};
  if (!n.ID.empty()) j["id"] = n.ID;
  if (!n.IP.empty()) j["ip"] = n.IP;
  if (!n.Error.empty()) j["error"] = n.Error;
  if (!n.Skipped.empty()) j["skipped"] = n.Skipped;
  if (!n.Returned.empty()) j["returned"] = n.Returned;
  return j;
}

std::string groupLabel(const plan::Group& g) {
  return quoteGo(g.Name);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The network facts of a patch table row.
std::optional<Prefix> subnetOf(const TableRow& row) {
  // A row whose address or mask does not parse has no network, which leaves the device's Net at
  // its default in planDevices.
  auto ip = parseIPv4(row.IP);
  auto mask = parseIPv4(row.Subnet);
  if (!ip || !mask) return std::nullopt;
  const uint32_t m = mask->toUint();
  if (m != 0 && (~m & (~m + 1)) != 0) return std::nullopt;  // not leading ones only
  // The all-zero and all-one masks are settled here as /0 and /32, so maskBits only sees masks
  // that have both ones and zeros.
  int bits = m == 0 ? 0 : m == 0xFFFFFFFFu ? 32 : maskBits(m);
  return Prefix(*ip, bits);
}

// A planned network wins over what the device reports. One that does not parse falls back to the
// reported address and mask.
std::optional<Prefix> netOf(const TableRow& row) {
  if (!row.PlanNet.empty())
    if (auto p = parsePrefix(row.PlanNet)) return *p;
  return subnetOf(row);
}

// A planned gateway wins here too, but without the fallback of netOf: if it does not parse, the
// row has no gateway, even when the device reports one.
std::optional<IPv4> gatewayOf(const TableRow& row) {
  if (!row.PlanGateway.empty()) {
    if (auto g = parseIPv4(row.PlanGateway)) return *g;
    return std::nullopt;
  }
  if (auto g = parseIPv4(row.Gateway)) return *g;
  return std::nullopt;
}

// The group id of the path, or the answer.
std::expected<std::string, HttpResponse> groupID(const Params& p) {
  if (p.id.empty()) return std::unexpected(errorJSON(400, "missing group id"));
  return p.id;
}

// Every way a body can fail to be a group ends in a 400 answer, including a field of the wrong
// type, which the JSON library reports by throwing.
std::expected<plan::Group, HttpResponse> decodeGroup(const HttpRequest& r) {
  auto body = decodeBody(r);
  if (!body) return std::unexpected(body.error());
  try {
    if (!body->is_object())
      return std::unexpected(errorJSON(400, "malformed body: expected a JSON object"));
    return body->get<plan::Group>();
  } catch (const json::exception& e) {
    return std::unexpected(errorJSON(400, "malformed body: " + jsonErrorText(e)));
  }
}

// Empty when the plan matches the one the user reviewed (or none was sent).
std::string mismatch(const json& expect, const plan::Plan& p) {
  // Null means that no review was sent and anything goes. An empty object is a review of an empty
  // plan: every change is then reported as not reviewed.
  if (!expect.is_object()) return {};
  std::vector<std::string> out;
  std::set<std::string> planned;
  for (const auto& c : p.Changes) {
    // Noted before any of the early exits below, so the last loop reports only refs that have left
    // the plan and not those already reported here.
    planned.insert(c.Ref);
    auto it = expect.find(c.Ref);
    if (it == expect.end()) {
      out.push_back(fmt::format("{} {} was not in the reviewed plan", c.Device, c.Label));
      continue;
    }
    alloc::Address want;
    // An expected address that cannot be decoded is treated as no expectation for that ref, so it
    // blocks the apply instead of passing.
    try {
      want = it->get<alloc::Address>();
    } catch (const json::exception&) {
      out.push_back(fmt::format("{} {} was not in the reviewed plan", c.Device, c.Label));
      continue;
    }
    // With U1/101 reviewed and U2/1 planned now, the text reads "is now planned for U2/1, not
    // U1/101".
    if (want != c.To)
      out.push_back(fmt::format("{} {} is now planned for U{}/{}, not U{}/{}", c.Device, c.Label,
                                c.To.Universe, c.To.Channel, want.Universe, want.Channel));
  }
  // The reverse direction: a ref that was reviewed but is no longer in the changes is a difference
  // too.
  for (auto it = expect.begin(); it != expect.end(); ++it)
    if (!planned.contains(it.key())) out.push_back(it.key() + " is no longer part of the plan");
  return join(out, "; ");
}

}  // namespace

// Handlers that only touch the store are registered as blocking. The three that wait for devices
// are coroutines, so they hold no thread while they wait.
void GroupsAPI::Routes(Router& r) {
  r.blocking("GET", "/api/groups", this, &GroupsAPI::listGroups);
  r.blocking("POST", "/api/groups", this, &GroupsAPI::createGroup);
  r.blocking("PUT", "/api/groups/{id}", this, &GroupsAPI::updateGroup);
  r.blocking("DELETE", "/api/groups/{id}", this, &GroupsAPI::deleteGroup);
  r.async("GET", "/api/groups/{id}/plan", this, &GroupsAPI::getGroupPlan);
  r.async("POST", "/api/groups/{id}/apply", this, &GroupsAPI::applyGroup);
  r.async("POST", "/api/groups/{id}/adopt", this, &GroupsAPI::adoptGroupMembers);
}

void GroupsAPI::publishProgress(const std::string& group, std::string_view stage, size_t done,
                                size_t total, json result) {
  json d{{"group", group},
         {"stage", stage},
         {"done", done},
         {"total", total},
         {"result", std::move(result)}};
  // The message is encoded inside the callback because its sequence number is known only there.
  // The ordered JSON type keeps the keys as t, seq, d.
  hub_.publish([&](uint64_t seq) {
    OJson m;
    m["t"] = "group.progress";
    m["seq"] = seq;
    m["d"] = OJson(d);
    return encodeJSON(m);
  });
}

HttpResponse GroupsAPI::listGroups(const HttpRequest&, const Params&) {
  auto groups = env_.db.ListGroups();
  if (!groups) return errorJSON(500, groups.error().message());
  return writeJSON(200, json(*groups));
}

// A device in a group is one the store holds, even one that has answered only once.
Result<> GroupsAPI::keepMembers(const plan::Group& g) {
  // A member's ref starts with the MAC of its device. A device with several members in the group
  // appears in this list once for each of them.
  std::vector<std::string> macs;
  for (const auto& m : g.Members) macs.push_back(plan::SplitRef(m.Ref).first);
  return env_.reg.Keep(macs);
}

HttpResponse GroupsAPI::createGroup(const HttpRequest& r, const Params&) {
  auto g = decodeGroup(r);
  if (!g) return g.error();
  // An id in the body is dropped, so a create cannot name an existing group and overwrite it.
  g->ID.clear();
  // Devices are kept before the group is saved, so a failure here leaves no saved group whose
  // members the store does not hold.
  if (auto k = keepMembers(*g); !k) return errorJSON(500, k.error().message());
  if (auto s = env_.db.SaveGroup(*g); !s) return errorJSON(400, s.error().message());
  return writeJSON(200, json(*g));
}

HttpResponse GroupsAPI::updateGroup(const HttpRequest& r, const Params& p) {
  auto id = groupID(p);
  if (!id) return id.error();
  auto g = decodeGroup(r);
  if (!g) return g.error();
  // The id of the path replaces any id in the body, so a request changes only the group it
  // addresses.
  g->ID = *id;
  if (auto k = keepMembers(*g); !k) return errorJSON(500, k.error().message());
  if (auto s = env_.db.SaveGroup(*g); !s)
    return errorJSON(is(s.error(), store::ErrNoSuchGroup) ? 404 : 400, s.error().message());
  return writeJSON(200, json(*g));
}

HttpResponse GroupsAPI::deleteGroup(const HttpRequest&, const Params& p) {
  auto id = groupID(p);
  if (!id) return id.error();
  if (auto s = env_.db.DeleteGroup(*id); !s)
    return errorJSON(is(s.error(), store::ErrNoSuchGroup) ? 404 : 500, s.error().message());
  return writeJSON(200, json{{"ok", true}});
}

// Without a device pool, or when the table cannot be read, the result is an empty fleet and not an
// error. Callers go on with no devices: a plan is built on none, and an adoption finds nothing.
Task<GroupsAPI::PlanFleet> GroupsAPI::planDevices(Context ctx, bool refresh) {
  PlanFleet out;
  if (env_.pool == nullptr) co_return out;
  auto rows = co_await patch_.tableRows(ctx, refresh);
  if (!rows) co_return out;
  for (const auto& row : rows->rows) {
    // A row without blocks cannot be planned. It is listed as unreadable only when it carries an
    // error; otherwise it is passed over without a word. A row that has blocks is planned even if
    // it also carries an error.
    if (!row.Layout || row.Layout->Blocks.empty()) {
      if (!row.Error.empty()) out.unreadable.push_back(row.Label + ": " + row.Error);
      continue;
    }
    plan::Device d;
    d.MAC = row.MAC;
    // The device's own identity, not its display name: the network plan compares it with
    // the identity pattern, and a name would make every named device look renamed.
    d.ID = row.ID.empty() ? row.Label : row.ID;
    d.Fixture = row.Fixture;
    // A row in any state other than these two leaves both flags false.
    d.Online = row.State == "online";
    d.Planned = row.State == "planned";
    d.Layout = *row.Layout;
    if (auto ip = parseIPv4(row.IP)) d.IP = *ip;
    if (auto gw = gatewayOf(row)) d.Gateway = *gw;
    if (auto net = netOf(row)) d.Net = *net;
    out.devices.push_back(std::move(d));
  }
  co_return out;
}

// Gives one entry for each universe the plan uses, so the page can set the plan against what is on
// the wire. The result is null, not an empty list, when there is no listener or the plan uses no
// universe.
json GroupsAPI::trafficFor(const plan::Plan& p) const {
  return traffic_.withListener([&](const artnet::Listener* l) -> json {
    if (l == nullptr || p.Used.empty()) return nullptr;
    std::map<int, artnet::Universe> seen;
    for (auto& u : l->Universes()) seen[u.Number] = u;
    json out = json::array();
    for (const auto& [universe, used] : p.Used) {
      // The entry starts out as "not seen" and keeps these values unless the listener has heard
      // the universe.
      json e{{"universe", universe}, {"protocol", ""}, {"transport", "not seen"}};
      e["fps"] = 0.0;
      e["synced"] = false;
      e["shared"] = false;
      // Checked before the narrowing to int: a number outside that range could otherwise wrap onto
      // a different universe that was seen.
      if (universe >= 0 && universe <= std::numeric_limits<int>::max()) {
        if (auto it = seen.find(int(universe)); it != seen.end()) {
          const auto& u = it->second;
          e["protocol"] = u.Protocol;
          e["transport"] = artnet::transportText(u.Transport);
          if (!u.SourceIP.empty()) e["source_ip"] = u.SourceIP;
          if (!u.SourceName.empty()) e["source_name"] = u.SourceName;
          e["fps"] = u.FPS;
          e["synced"] = u.Synced;
          e["shared"] = l->Shared(int(universe)).shared;
          if (!l->TransportObserved()) e["assumed"] = true;
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

Task<HttpResponse> GroupsAPI::getGroupPlan(const HttpRequest& r, const Params& p) {
  auto id = groupID(p);
  if (!id) co_return id.error();
  decltype(env_.db.GetGroup(*id)) g;
  decltype(env_.db.GroupApplied(*id)) applied;
  // Both results are declared outside the lambda because it fills them on the pool while this
  // coroutine is suspended; its locals stay alive until it resumes.
  co_await env_.onPool([&] {
    g = env_.db.GetGroup(*id);
    if (g) applied = env_.db.GroupApplied(*id);
  });
  // Must be tested before applied: when the group is missing, applied was never read and says
  // nothing.
  if (!g) co_return errorJSON(404, g.error().message());
  auto ctx = r.ctx.withTimeout(kPlanLimit);
  if (!applied) co_return errorJSON(500, applied.error().message());
  // Devices are read anew only when the client asks with refresh=1.
  auto fleet = co_await planDevices(ctx, r.param("refresh") == "1");
  plan::Plan pl = plan::Build(fleet.devices, *applied, *g);
  json traffic = trafficFor(pl);
  co_return writeJSON(200,
                      json{{"plan", pl}, {"unreadable", fleet.unreadable}, {"traffic", traffic}});
}

Task<HttpResponse> GroupsAPI::applyGroup(const HttpRequest& r, const Params& p) {
  auto id = groupID(p);
  if (!id) co_return id.error();
  decltype(env_.db.GetGroup(*id)) g;
  co_await env_.onPool([&] { g = env_.db.GetGroup(*id); });
  if (!g) co_return errorJSON(404, g.error().message());
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  if (!body->is_null() && !body->is_object())
    co_return errorJSON(400, "malformed body: expected a JSON object");
  // An empty body is allowed and means no reviewed plan, no force and network changes included.
  json expect = body->is_object() ? body->value("expect", json()) : json();
  if (!expect.is_null() && !expect.is_object())
    co_return errorJSON(400, "malformed body: json: cannot unmarshal " + jsonTypeName(expect) +
                                 " into field expect of type map");
  bool force = false;
  bool skipNetwork = false;
  // Both flags follow the same rule: absent or null leaves false, a boolean is taken, and anything
  // else is refused, so "force": 1 gets a 400 rather than counting as true.
  for (auto [key, out] : {std::pair{"force", &force}, std::pair{"skip_network", &skipNetwork}}) {
    if (!body->is_object()) break;
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_boolean())
      co_return errorJSON(
          400, fmt::format("malformed body: json: cannot unmarshal {} into field {} of type bool",
                           jsonTypeName(*it), key));
    *out = it->get<bool>();
  }

  // Once the plan is accepted the apply is the server's, not the request's.
  Context ctx = env_.ctx.withTimeout(kApplyLimit);
  decltype(env_.db.GroupApplied(*id)) applied;
  co_await env_.onPool([&] { applied = env_.db.GroupApplied(*id); });
  if (!applied) co_return errorJSON(500, applied.error().message());
  // Always refreshed, since the plan is about to be written and compared with a review that may be
  // some minutes old.
  auto fleet = co_await planDevices(ctx, true);
  plan::Plan pl = plan::Build(fleet.devices, *applied, *g);
  // This check and the next come before the first write, so a 409 means no device was touched.
  // Both send the new plan along for the user to review.
  if (!pl.Errors().empty())
    co_return writeJSON(409, json{{"error", "the plan has unresolved conflicts"}, {"plan", pl}});
  if (auto why = mismatch(expect, pl); !why.empty())
    co_return writeJSON(409, json{{"error", "the fleet changed since this plan was reviewed: " +
                                                why + ". Review the new plan and apply again."},
                                  {"plan", pl}});

  // DMX goes first: the network stage can restart devices and move them to other addresses, while
  // these writes still reach them where the registry last saw them.
  auto writes = co_await writePlan(ctx, pl, r.actor);
  std::vector<NetResult> netResults;
  if (!skipNetwork) netResults = co_await writeNetwork(ctx, force, pl, r.actor);

  // What was written (not held) is what the device now holds; so is every member that
  // stays where it is and could have been written.
  std::map<std::string, alloc::Address> record;
  std::map<std::string, alloc::Address> targets;
  for (const auto& c : pl.Changes) targets[c.Ref] = c.To;
  size_t failures = 0;
  json results = json::array();
  for (const auto& w : writes) {
    if (!w.Error.empty()) ++failures;
    // A run is written as one configuration, so its refs are recorded all together or not at all.
    if (w.Error.empty() && !w.Held)
      for (const auto& ref : w.Refs)
        if (auto it = targets.find(ref); it != targets.end()) record[ref] = it->second;
    results.push_back(toJSON(w));
  }
  // Null tells the client that the network stage was skipped on request; an empty list, that it
  // ran and found nothing to change.
  json network = nullptr;
  if (!skipNetwork) {
    network = json::array();
    for (const auto& n : netResults) {
      if (!n.Error.empty()) ++failures;
      network.push_back(toJSON(n));
    }
  }
  for (const auto& c : pl.Changes)
    if (!c.Moved() && c.Blocked.empty()) record[c.Ref] = c.To;
  // The devices are already written at this point, so a failed record is logged and the answer
  // still reports the writes.
  co_await env_.onPool([&] {
    if (auto rec = env_.db.RecordApplied(*id, record); !rec)
      env_.log.error("record applied addresses", {{"group", *id}, {"err", rec.error()}});
  });
  // Done after the writes, which have made the table read by planDevices out of date.
  patch_.dropCaches();
  // Held and skipped results carry no error and count as succeeded: five DMX runs and two network
  // results with one error among them give "6 of 7 writes succeeded".
  const size_t total = writes.size() + netResults.size();
  co_await env_.recordEvent(
      r.actor, failures == 0 ? device::kInfo : device::kError, "", "group.applied",
      fmt::format("group {}: {} of {} writes succeeded", groupLabel(*g), total - failures, total));
  co_return writeJSON(
      200, json{{"ok", failures == 0}, {"results", results}, {"network", network}, {"plan", pl}});
}

// Turns the plan into runs, each a list of refs of one device written together. byRef points into
// pl.Changes, so pl must outlive this coroutine; the caller keeps it by awaiting the result at
// once.
Task<std::vector<WriteResult>> GroupsAPI::writePlan(Context ctx, const plan::Plan& pl,
                                                    std::string actor) {
  std::map<std::string, const plan::Change*> byRef;
  for (const auto& c : pl.Changes) byRef[c.Ref] = &c;
  std::vector<std::vector<std::string>> runs;
  std::string lastMAC;
  // Only neighbours in the order are merged. Refs A1, A2, B1, A3 on devices A and B become the
  // runs [A1, A2], [B1], [A3]: writing A3 together with A1 would put it ahead of B1 and break the
  // dependency order.
  for (const auto& ref : pl.Order) {
    auto it = byRef.find(ref);
    if (it == byRef.end()) continue;
    if (runs.empty() || it->second->MAC != lastMAC) runs.emplace_back();
    runs.back().push_back(ref);
    lastMAC = it->second->MAC;
  }
  // Then the moves that cannot be written now, one hold per device.
  std::vector<std::string> blockedOrder;
  std::map<std::string, std::vector<std::string>> blocked;
  // blockedOrder keeps the devices in the order the plan first names them; walking the map alone
  // would sort them by MAC.
  for (const auto& c : pl.Changes) {
    if (!c.Moved() || c.Blocked.empty()) continue;
    if (!blocked.contains(c.MAC)) blockedOrder.push_back(c.MAC);
    blocked[c.MAC].push_back(c.Ref);
  }
  for (const auto& mac : blockedOrder) runs.push_back(blocked[mac]);

  std::vector<WriteResult> out;
  // Strictly one after another, as a later run may need the channels an earlier one has freed. An
  // error does not end the loop.
  for (size_t i = 0; i < runs.size(); ++i) {
    auto w = co_await writeOne(ctx, runs[i], byRef, actor);
    publishProgress(pl.Group.ID, "dmx", i + 1, runs.size(), toJSON(w));
    out.push_back(std::move(w));
  }
  co_return out;
}

// Needs at least one ref, all of one device and all present in byRef, since at() throws on a
// missing one. The edits are either held for later or patched onto the configuration read from the
// device.
Task<WriteResult> GroupsAPI::writeOne(Context ctx, const std::vector<std::string>& refs,
                                      const std::map<std::string, const plan::Change*>& byRef,
                                      const std::string& actor) {
  WriteResult w;
  w.Refs = refs;
  w.MAC = byRef.at(refs.front())->MAC;
  // Looked up at the time of writing, not taken from the plan, because the device may have gone or
  // changed its address while earlier runs were written.
  auto d = env_.reg.Get(w.MAC);
  if (!d) {
    w.Error = "device is no longer known";
    co_return w;
  }
  SettingsChange change;
  for (const auto& ref : refs) {
    const plan::Change& c = *byRef.at(ref);
    // Blocks that cannot choose their own universe share the device's one, so the first of them
    // sets it for the whole device.
    if (!c.UniverseEditable && !change.universe) change.universe = c.To.Universe;
    // The bridge of a node takes the whole device universe: it moves with it and has no
    // address of its own to write.
    if (c.Block == "pyrix.bridge") continue;
    // An editable block moving to U3/101 gets an edit with universe 3 and channel 101. One that is
    // not editable gets channel 101 and no universe, which change.universe carries instead.
    fixtures::Edit e{c.Block, std::nullopt, c.To.Channel};
    if (c.UniverseEditable) e.Universe = c.To.Universe;
    change.edits.push_back(std::move(e));
  }
  // With no way to reach the device now, the change is handed to the held settings. That counts as
  // held, not as written, so applyGroup does not record these addresses.
  if (d->Planned || !d->Reachable() || env_.pool == nullptr) {
    auto note = held_.Hold(change, *d, actor);
    if (!note) {
      w.Error = note.error().message();
    } else {
      w.Held = true;
      w.Note = *note;
    }
    co_return w;
  }
  auto current = co_await env_.pool->Config(ctx, d->MAC, d->LastIP);
  if (!current) {
    w.Error = "read current configuration: " + current.error().message();
    co_return w;
  }
  std::vector<fixtures::Personality> personalities;
  // Only this fixture type has its personalities read. If that fails, the list stays empty and the
  // patch is still tried.
  if (equalFold(d->Fixture, "Kardel"))
    if (auto list = co_await env_.pool->Personalities(ctx, d->MAC, d->LastIP))
      personalities = personalityList(*list);
  auto patch = fixtures::Patch(d->Fixture, *current, change.universe, std::nullopt, change.edits,
                               personalities);
  if (!patch) {
    w.Error = patch.error().message();
    co_return w;
  }
  // Taken once the patch is known to be valid and before it is sent, so the snapshot shows the
  // configuration that the write replaces.
  co_await env_.recordSnapshot(actor, d->MAC, *current);
  auto applied = co_await env_.applyConfig(ctx, d->MAC, d->LastIP, std::move(*patch));
  if (applied.Err) {
    w.Error = applied.Err->message();
    co_await env_.recordEvent(actor, device::kError, d->MAC, "group.write_failed", w.Error);
    co_return w;
  }
  w.RestartNeeded = applied.Result.RestartNeeded;
  w.RestartReason = applied.Result.RestartReason;
  co_await env_.recordEvent(actor, device::kInfo, d->MAC, "group.written",
                            fmt::format("{} block(s) re-addressed", refs.size()));
  co_return w;
}

// Picks out the devices whose network settings change first, so that the progress total counts
// only those.
Task<std::vector<NetResult>> GroupsAPI::writeNetwork(Context ctx, bool force, const plan::Plan& pl,
                                                     std::string actor) {
  std::vector<const plan::NetChange*> todo;
  for (const auto& n : pl.Network)
    if (n.Changed()) todo.push_back(&n);
  std::vector<NetResult> out;
  for (size_t i = 0; i < todo.size(); ++i) {
    const plan::NetChange& n = *todo[i];
    NetResult r;
    r.MAC = n.MAC;
    r.Device = n.Device;
    r.ID = n.ToID;
    r.IP = n.ToIP;
    // force lifts only the check that this machine can still reach the new address. A change the
    // plan has blocked is skipped either way, with the block as the reason.
    if (!n.Blocked.empty()) {
      r.Skipped = n.Blocked;
    } else if (!n.ToIP.empty() && !force && !api::unreachableAfter(n.ToIP, env_.ifaces).empty()) {
      r.Skipped = api::unreachableAfter(n.ToIP, env_.ifaces);
    } else {
      // Returns only once the device is back or has failed, so at most one device at a time is
      // away because of this stage.
      r = co_await writeOneNetwork(ctx, n, actor);
    }
    publishProgress(pl.Group.ID, "network", i + 1, todo.size(), toJSON(r));
    out.push_back(std::move(r));
  }
  co_return out;
}

// Writes the identity and address, restarts the device if it asks for that and waits until it is
// heard again. A device that does not come back, or comes back under another identity, is an error
// even though the write itself went through.
Task<NetResult> GroupsAPI::writeOneNetwork(Context ctx, const plan::NetChange& n,
                                           const std::string& actor) {
  NetResult r;
  r.MAC = n.MAC;
  r.Device = n.Device;
  r.ID = n.ToID;
  r.IP = n.ToIP;
  auto d = env_.reg.Get(n.MAC);
  if (!d) {
    r.Error = "device is no longer known";
    co_return r;
  }
  auto current = co_await env_.pool->Config(ctx, d->MAC, d->LastIP);
  if (!current) {
    r.Error = "read current configuration: " + current.error().message();
    co_return r;
  }
  co_await env_.recordSnapshot(actor, d->MAC, *current);
  // Holds only what differs from the present settings. A fixed address is sent with DHCP switched
  // off, and gateway and subnet go along only when the plan names them.
  json patch = json::object();
  if (!n.ToID.empty() && n.ToID != n.FromID) patch["ID_fixture"] = n.ToID;
  if (!n.ToIP.empty() && n.ToIP != n.FromIP) {
    json net{{"dhcp", false}, {"ip", n.ToIP}};
    if (!n.ToGateway.empty()) net["gateway"] = n.ToGateway;
    if (!n.ToSubnet.empty()) net["subnet"] = n.ToSubnet;
    patch["network"] = std::move(net);
  }
  if (patch.empty()) {
    r.Skipped = "nothing to change";
    co_return r;
  }
  // From the registry entry fetched before the write; waitForReturn compares later uptimes with it
  // to recognise a restart.
  const uint32_t uptimeBefore = d->UptimeSec;
  // Set whenever the plan names an address, changed or not. When it stays empty, the device may
  // come back at any address.
  std::optional<IPv4> newAddr;
  if (!n.ToIP.empty())
    if (auto a = parseIPv4(n.ToIP)) newAddr = *a;
  auto applied = co_await env_.applyConfig(ctx, d->MAC, d->LastIP, std::move(patch));
  if (applied.Err) {
    r.Error = applied.Err->message();
    co_await env_.recordEvent(actor, device::kError, d->MAC, "group.network_failed", r.Error);
    co_return r;
  }
  if (applied.Result.RestartNeeded) {
    // If the request fails there is no restart to wait for, so the result is given at once and
    // says that the settings are already on the device.
    if (auto rs = co_await env_.pool->Restart(ctx, d->MAC, d->LastIP); !rs) {
      r.Error = "written, but the restart request failed (" + rs.error().message() +
                "); the device applies it on its next boot";
      co_return r;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto back = co_await waitForReturn(ctx, d->MAC, uptimeBefore, newAddr);
  // Rounded to whole seconds, so 13.6 s reads as 14 s. Set before the error check, so a wait that
  // timed out also reports how long it lasted.
  r.Returned = formatDuration(
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started));
  if (!back) {
    r.Error = back.error().message();
    co_return r;
  }
  // Coming back proves only a restart; the identity it answers with shows whether the new one was
  // taken.
  if (!n.ToID.empty() && back->ID != n.ToID) {
    r.Error = fmt::format("came back as {}, not {}", quoteGo(back->ID), quoteGo(n.ToID));
    co_return r;
  }
  co_await env_.recordEvent(
      actor, device::kInfo, d->MAC, "group.network_written",
      fmt::format("id={} ip={}, back in {}", quoteGo(n.ToID), quoteGo(n.ToIP), r.Returned));
  co_return r;
}

// Sends nothing to the device itself: it looks at the registry every two seconds until an entry
// there shows a restart.
Task<Result<device::Device>> GroupsAPI::waitForReturn(Context ctx, std::string mac,
                                                      uint32_t uptimeBefore,
                                                      std::optional<IPv4> addr) {
  // The deadline uses the steady clock, which clock adjustments do not move. The time below comes
  // from env_.clock because it is compared with LastSeen.
  const auto deadline = std::chrono::steady_clock::now() + kReturnLimit;
  const Time asked = env_.clock.now();
  while (std::chrono::steady_clock::now() < deadline) {
    // The sleep fails when the context ends, which can come before the 90 s are over, as the
    // apply's limit covers all devices together.
    if (!co_await sleepFor(ctx, kReturnTick)) co_return fail(ctx.err().value_or(ErrCanceled));
    auto d = env_.reg.Get(mac);
    // Only a reply heard after the write tells anything, and at the new address when one
    // was written.
    if (!d || d->LastSeen <= asked || (addr && d->LastIP != *addr)) continue;
    // Rebooted: its uptime fell below what it was, or it had been up for less time than had
    // passed since the write when it answered (a device that had only just booted before
    // the write comes back with a higher uptime than it had, yet it did restart).
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(d->LastSeen - asked).count();
    // Uptime 5000 before and 8 after: the first test holds. Uptime 5 before, then 20 in a reply 40
    // s after the write: only the second holds, as 20 < 40. Without a restart that device would
    // report about 45, and neither holds.
    if (d->UptimeSec < uptimeBefore || int64_t(d->UptimeSec) < since) co_return *d;
  }
  if (!addr) co_return fail("did not come back within {}", formatDuration(kReturnLimit));
  co_return fail(
      "did not come back at {} within {} — it may be on an address this machine cannot reach, in "
      "which case a "
      "factory reset is the way back",
      addr->str(), formatDuration(kReturnLimit));
}

// Reads the addresses that devices hold now and pins the chosen members to them. Devices are not
// written, only the store is.
Task<HttpResponse> GroupsAPI::adoptGroupMembers(const HttpRequest& r, const Params& p) {
  auto id = groupID(p);
  if (!id) co_return id.error();
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  std::vector<std::string> refs;
  if (body->is_object()) {
    auto it = body->find("refs");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_array())
        co_return errorJSON(400, "malformed body: json: cannot unmarshal " + jsonTypeName(*it) +
                                     " into field refs of type []string");
      for (const auto& e : *it) {
        if (!e.is_string())
          co_return errorJSON(400, "malformed body: json: cannot unmarshal " + jsonTypeName(e) +
                                       " into field refs of type string");
        refs.push_back(e.get<std::string>());
      }
    }
  } else if (!body->is_null()) {
    co_return errorJSON(400, "malformed body: expected a JSON object");
  }
  // Also the answer to an empty body, a missing or null refs and an empty list.
  if (refs.empty()) co_return errorJSON(400, "nothing to adopt");
  decltype(env_.db.GetGroup(*id)) g;
  co_await env_.onPool([&] { g = env_.db.GetGroup(*id); });
  // An early check, so that an unknown group is refused before the slow reading of the devices.
  if (!g) co_return errorJSON(404, g.error().message());

  // On the request's context, unlike an apply: nothing has been saved yet, so a client that leaves
  // costs nothing.
  auto fleet = co_await planDevices(r.ctx.withTimeout(kPlanLimit), true);
  std::map<std::string, alloc::Address> found;
  // A set, so a ref sent twice is looked up once.
  const std::set<std::string> wanted(refs.begin(), refs.end());
  for (const auto& ref : wanted) {
    // A ref is matched by device MAC and block key. One whose device could not be read, or whose
    // block is no longer there, stays out of found and is not adopted.
    auto [mac, key] = plan::SplitRef(ref);
    for (const auto& d : fleet.devices) {
      if (d.MAC != mac) continue;
      for (const auto& b : d.Layout.Blocks)
        if (b.Key == key) found[ref] = alloc::Address{b.Universe, b.Channel};
    }
  }
  // The group is read again only now, just before saving, and only the pins change: edits
  // saved while the devices were read are kept.
  co_await env_.onPool([&] { g = env_.db.GetGroup(*id); });
  if (!g) co_return errorJSON(404, g.error().message());
  std::map<std::string, alloc::Address> adopted;
  // Walks the group's members rather than the refs sent, so a ref that is not a member is ignored
  // and members not asked for keep their pins.
  for (auto& m : g->Members) {
    auto it = found.find(m.Ref);
    if (it == found.end()) continue;
    m.Pin = it->second;
    adopted[m.Ref] = it->second;
  }
  if (adopted.empty())
    co_return errorJSON(502, "none of those could be read from their devices just now");
  Result<> saved;
  co_await env_.onPool([&] {
    // The addresses are recorded as applied only once the pins are saved, so a refused save leaves
    // no record behind.
    saved = env_.db.SaveGroup(*g);
    if (saved) saved = env_.db.RecordApplied(*id, adopted);
  });
  if (!saved) co_return errorJSON(500, saved.error().message());
  co_await env_.recordEvent(
      r.actor, device::kInfo, "", "group.adopted",
      fmt::format("group {}: adopted and pinned {} member(s) at the addresses their devices hold",
                  groupLabel(*g), adopted.size()));
  // Lists just the members that were pinned, so a client can tell which of its refs were left out.
  co_return writeJSON(200, json{{"ok", true}, {"adopted", adopted}});
}

}  // namespace corvane::api
