/*
 * Gathers groups and devices into one JSON document, reads such a document back, and clears the
 * current ones for a fresh start. ProjectFixture is the form in between: export fills it from the
 * registry, the live table and the stored configurations and hands it to toJSON, while import gets
 * it from fixtureFrom. Import works in a fixed order: decode, check, write the database, then tell
 * the registry. The three handlers share the "project.name" entry, and the two that replace or
 * clear a project also drop the caches of patch_.
 */
#include "api/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/config_rules.hpp"
#include "api/patch.hpp"
#include "api/planned_rules.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "device/registry.hpp"
#include "discovery/protocol.hpp"
#include "plan/plan.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Written by export and compared for equality by import, so raising it makes import refuse the
// files written before.
constexpr int kSchema = 1;
// Bounds how long an export waits for the device table. When the table fails, the export goes on
// with what the registry and the database hold.
constexpr auto kTableLimit = 60s;

// One fixture of a project file.
struct ProjectFixture {
  // An empty string stands for "not known": toJSON leaves most such keys out, and export fills an
  // empty fixture or id from the live table.
  std::string mac, id, name, fixture, board, fwBase, fw, mdns, notes, lastIP;
  bool planned = false;
  json config;         // object or null
  json personalities;  // list or null
};

// The ordered type keeps keys in the order they are set here. The mac, id and fixture keys are
// written even when empty; the others appear only when they hold something.
OJson toJSON(const ProjectFixture& f) {
  OJson j;
  j["mac"] = f.mac;
  j["id"] = f.id;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("name", f.name);
  j["fixture"] = f.fixture;
  opt("board", f.board);
  opt("fw_base", f.fwBase);
  opt("fw", f.fw);
  opt("mdns", f.mdns);
  opt("notes", f.notes);
  opt("last_ip", f.lastIP);
  if (f.planned) j["planned"] = true;
  if (f.config.is_object() && !f.config.empty()) j["config"] = f.config;
  if (f.personalities.is_array() && !f.personalities.empty()) j["personalities"] = f.personalities;
  return j;
}

// Runs inside importProject's try block, where a json::exception becomes a 400 answer, so one
// badly typed field refuses the whole file.
ProjectFixture fixtureFrom(const json& j) {
  ProjectFixture f;
  jsonfields::requireObject(j, "ProjectFixture");
  jsonfields::readString(j, "mac", f.mac);
  jsonfields::readString(j, "id", f.id);
  jsonfields::readString(j, "name", f.name);
  jsonfields::readString(j, "fixture", f.fixture);
  jsonfields::readString(j, "board", f.board);
  jsonfields::readString(j, "fw_base", f.fwBase);
  jsonfields::readString(j, "fw", f.fw);
  jsonfields::readString(j, "mdns", f.mdns);
  jsonfields::readString(j, "notes", f.notes);
  jsonfields::readString(j, "last_ip", f.lastIP);
  jsonfields::readBool(j, "planned", f.planned);
  // A null counts as absent and leaves f.config null, which later tests with is_object() rely on.
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) jsonfields::wrongKind(*it, "config", "map[string]interface {}");
    f.config = *it;
  }
  if (auto it = j.find("personalities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) jsonfields::wrongKind(*it, "personalities", "[]fixtures.Personality");
    f.personalities = *it;
  }
  return f;
}

// Compact text for the database. The replace handler puts U+FFFD in place of invalid UTF-8, where
// dump would otherwise throw.
std::string encode(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Export is a coroutine because it waits on devices; the other two wait on the database and run on
// the pool. Import raises the body limit to kProjectBody, while new keeps the router's default.
void ProjectAPI::Routes(Router& r) {
  r.async("GET", "/api/project/export", this, &ProjectAPI::exportProject);
  r.blocking("POST", "/api/project/import", this, &ProjectAPI::importProject, kProjectBody);
  r.blocking("POST", "/api/project/new", this, &ProjectAPI::newProject);
}

// Collects the MACs first, then fills each fixture from its record, then from its table row, and
// last from the stored document. A later source fills only what the earlier ones left empty.
Task<HttpResponse> ProjectAPI::exportProject(const HttpRequest& r, const Params&) {
  std::string name(trim(r.param("name").value_or("")));
  if (name.empty()) name = "Corvane project";

  // Starts as a failure and is overwritten on the pool. The coroutine stays suspended until that
  // work ends, so the lambda may capture locals by reference.
  Result<std::vector<plan::Group>> groups = fail("not read");
  co_await env_.onPool([&] { groups = env_.db.ListGroups(); });
  if (!groups) co_return errorJSON(500, groups.error().message());

  // Every device of the fleet, and every member's device even when it has been forgotten.
  const auto records = env_.reg.Records();
  // The list keeps the spelling and order, and the set of keys drops repeats: a device in the
  // registry and in two groups gets one entry.
  std::vector<std::string> macs;
  std::set<std::string> seen;
  for (const auto& d : records)
    if (seen.insert(device::macKey(d->MAC)).second) macs.push_back(d->MAC);
  for (const auto& g : *groups)
    for (const auto& m : g.Members) {
      // Several members may refer to one device; only the MAC part matters here, and a reference
      // without one adds nothing.
      auto [mac, key] = plan::SplitRef(m.Ref);
      if (!mac.empty() && seen.insert(device::macKey(mac)).second) macs.emplace_back(mac);
    }

  auto table = co_await patch_.tableRows(r.ctx.withTimeout(kTableLimit), false);
  // Holds pointers into table->rows, so the table must stay alive and unchanged while this map is
  // used. If two rows share a key, emplace keeps the first.
  std::map<std::string, const TableRow*> rows;
  if (table)
    for (const auto& row : table->rows) rows.emplace(device::macKey(row.MAC), &row);

  std::vector<ProjectFixture> fixtures;
  fixtures.reserve(macs.size());
  std::vector<size_t> needSections;  // fixtures whose config comes from the stored document
  for (const auto& mac : macs) {
    ProjectFixture f;
    f.mac = mac;
    if (auto d = env_.reg.Get(mac)) {
      // The record's spelling replaces the one a group reference may have brought in.
      f.mac = d->MAC;
      f.id = d->ID;
      f.name = d->Name;
      f.fixture = d->Fixture;
      f.board = d->Board;
      f.fwBase = d->FWBase;
      f.fw = d->FW;
      f.mdns = d->MDNS;
      f.notes = d->Notes;
      f.planned = d->Planned;
      if (d->LastIP.valid()) f.lastIP = d->LastIP.str();
      // A placeholder's settings live in its own record. Text that does not decode leaves the
      // field null and does not fail the export.
      if (d->Planned) {
        if (auto doc = decodeJSON(d->PlanConfig); doc && doc->is_object()) f.config = *doc;
        if (auto list = decodeJSON(d->PlanPersonalities))
          if (auto modes = personalityList(*list); !modes.empty()) f.personalities = json(modes);
      }
    }
    if (auto it = rows.find(device::macKey(mac)); it != rows.end()) {
      const TableRow& row = *it->second;
      if (f.fixture.empty()) f.fixture = row.Fixture;
      if (f.id.empty()) f.id = row.ID;
      // The index is taken before the push_back below, so it is this fixture's own: with two
      // fixtures stored, the third notes 2. A device without a table row is not noted and gets no
      // stored configuration.
      if (!f.config.is_object() || f.config.empty()) needSections.push_back(fixtures.size());
      if ((!f.personalities.is_array() || f.personalities.empty()) && row.Layout &&
          !row.Layout->Personalities.empty())
        f.personalities = json(row.Layout->Personalities);
    }
    fixtures.push_back(std::move(f));
  }

  std::string file;
  Result<> stored;
  // Database reads, sorting and encoding all happen on the pool, which keeps the I/O thread free
  // for other connections.
  co_await env_.onPool([&] {
    // The indices refer to the order before sorting, so this loop must finish before stable_sort
    // moves the fixtures.
    for (size_t i : needSections) {
      auto& f = fixtures[i];
      auto last = env_.db.LastConfig(f.mac);
      if (!last) continue;
      auto doc = decodeJSON(last->JSON);
      if (!doc) continue;
      // An empty or unreadable address becomes a default IPv4, and the sections are still taken.
      auto addr = parseIPv4(f.lastIP);
      if (auto s = fixtureSections(*doc, addr ? *addr : IPv4())) f.config = std::move(*s);
    }
    // IDs compare as text, so "10" comes before "9". Fixtures with equal IDs keep the order in
    // which they were collected.
    std::stable_sort(fixtures.begin(), fixtures.end(),
                     [](const ProjectFixture& a, const ProjectFixture& b) { return a.id < b.id; });
    OJson out;
    out["schema"] = kSchema;
    out["name"] = name;
    out["written"] = formatRFC3339(env_.clock.now());
    out["groups"] = OJson::array();
    // Going through text turns the plain json value into the ordered type; a group's keys
    // therefore come out in alphabetical order.
    for (const auto& g : *groups) out["groups"].push_back(OJson::parse(json(g).dump()));
    out["fixtures"] = OJson::array();
    for (const auto& f : fixtures) out["fixtures"].push_back(toJSON(f));
    file = out.dump(2, ' ', false, OJson::error_handler_t::replace);
    file += '\n';
    // Exporting also names the current project, including with the default name. If that cannot be
    // stored, the answer is a 500 and no file is sent.
    stored = env_.db.SetMeta("project.name", name);
  });
  if (!stored) co_return errorJSON(500, stored.error().message());

  HttpResponse res;
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.set("Content-Disposition",
          fmt::format("attachment; filename=\"{}\"",
                      projectFileName(name, std::chrono::system_clock::to_time_t(
                                                std::chrono::system_clock::now()))));
  res.body = std::move(file);
  co_return res;
}

// Nothing is changed until the whole file has been decoded and checked. Devices already here keep
// their records' fields; only unknown ones are built from the file.
HttpResponse ProjectAPI::importProject(const HttpRequest& r, const Params&) {
  // Looks at the raw text before it is parsed. A larger body skips this and is left to decodeBody,
  // which enforces the same limit.
  if (r.body.size() <= kProjectBody)
    if (auto big = checkProjectEntries(r.body); !big) return errorJSON(400, big.error().message());
  auto body = decodeBody(r, kProjectBody);
  if (!body) return body.error();
  if (!body->is_object()) return errorJSON(400, "malformed body: expected a JSON object");
  // The file's content is the value of this key: what exportProject writes has to be wrapped in an
  // object before it is posted.
  auto pj = body->find("project");
  if (pj == body->end() || pj->is_null()) return errorJSON(400, "there is no project in that file");

  // Zero differs from kSchema, so a schema that is never set is refused too.
  int64_t schema = 0;
  std::string name;
  std::vector<plan::Group> groups;
  std::vector<ProjectFixture> fixtures;
  try {
    jsonfields::requireObject(*pj, "ProjectFile");
    jsonfields::readInt(*pj, "schema", schema);
    jsonfields::readString(*pj, "name", name);
    // Compared before groups and fixtures are read, so a file of another version gets this message
    // and not a complaint about some field.
    if (schema != kSchema)
      return errorJSON(400, fmt::format("this file is a version {} project and Corvane reads "
                                        "version {}",
                                        schema, kSchema));
    jsonfields::readList(*pj, "groups", groups, "[]plan.Group");
    if (auto it = pj->find("fixtures"); it != pj->end() && !it->is_null()) {
      if (!it->is_array()) jsonfields::wrongKind(*it, "fixtures", "[]api.ProjectFixture");
      for (const auto& f : *it) fixtures.push_back(fixtureFrom(f));
    }
  } catch (const json::exception& e) {
    return errorJSON(400, "malformed body: " + jsonErrorText(e));
  }
  // Either list alone is enough: a project may have groups without fixtures, or the reverse.
  if (groups.empty() && fixtures.empty()) return errorJSON(400, "there is no project in that file");

  // Every entry is checked before anything changes: a placeholder carries a placeholder
  // key and a real fixture a hardware MAC, so no real MAC becomes a placeholder that its
  // replies would never update.
  for (const auto& f : fixtures) {
    // An entry without a MAC is passed over here and again when devices are added; it does not
    // refuse the file.
    if (f.mac.empty()) continue;
    const std::string who = f.id.empty() ? quoteGo(f.mac) : quoteGo(f.id);
    if (f.planned && !isPlannedKey(f.mac))
      return errorJSON(400, fmt::format("fixture {}: a placeholder's key is \"PLAN-\" and eight "
                                        "lower-case hex digits, not {}",
                                        who, quoteGo(f.mac)));
    if (!f.planned && !isHardwareMAC(f.mac))
      return errorJSON(400, fmt::format("fixture {}: {} is not a hardware MAC (six pairs of hex "
                                        "digits separated by \":\" or \"-\")",
                                        who, quoteGo(f.mac)));
    // The settings a placeholder holds, or an expected fixture is to be given, reach the
    // hardware later: nothing out of range is taken in.
    if (f.config.is_object() && !f.config.empty())
      if (auto bad = checkPlanned(f.fixture, f.config, personalityList(f.personalities)); !bad)
        return errorJSON(400, fmt::format("fixture {}: {}", who, bad.error().message()));
  }

  // A fixture's MAC is taken in the form its replies are kept in, whichever spelling the
  // file has (an older build kept what its devices sent).
  for (auto& f : fixtures)
    if (!f.planned)
      if (auto mac = discovery::canonicalMAC(f.mac)) f.mac = std::move(*mac);

  // These hold labels or IDs for the answer. Placeholders go to stoodIn whether they were here
  // already or are added now, while real devices are split into matched and expected.
  std::vector<std::string> matched, expected, stoodIn;
  std::vector<store::DB::ProjectDevice> add;
  std::set<std::string> seen;
  const Time now = env_.clock.now();
  for (const auto& f : fixtures) {
    // The first entry for a device wins. The key comes from macKey, as in export, so both sides
    // agree on what a repeat is.
    if (f.mac.empty() || !seen.insert(device::macKey(f.mac)).second) continue;
    // What the record says decides the list, not the file's planned flag.
    if (auto d = env_.reg.Get(f.mac)) {
      (d->Planned ? stoodIn : matched).push_back(d->Label());
      continue;
    }
    store::DB::ProjectDevice pd;
    device::Device& d = pd.device;
    d.MAC = f.mac;
    // The fallback serves real devices as well as placeholders, so an added device has an ID to be
    // listed under.
    d.ID = f.id.empty() ? "PLAN" : f.id;
    d.Name = f.name;
    d.Fixture = f.fixture;
    d.Board = f.board;
    d.FWBase = f.fwBase;
    d.FW = f.fw;
    d.MDNS = f.mdns;
    d.Notes = f.notes;
    if (auto ip = parseIPv4(f.lastIP)) d.LastIP = *ip;
    d.FirstSeen = now;
    const bool hasConfig = f.config.is_object() && !f.config.empty();
    const bool hasModes = f.personalities.is_array() && !f.personalities.empty();
    // A placeholder keeps its settings in the device record itself. For a real device they travel
    // beside the record in pd, and its personalities go along only when there is a configuration
    // too.
    if (f.planned) {
      d.Planned = true;
      d.State = device::State::Planned;
      if (hasConfig) d.PlanConfig = encode(f.config);
      if (hasModes) d.PlanPersonalities = encode(f.personalities);
      stoodIn.push_back(d.ID);
    } else {
      d.State = device::State::NeverSeen;
      if (hasConfig) pd.wanted = encode(f.config);
      if (hasConfig && hasModes) pd.personalities = encode(f.personalities);
      expected.push_back(d.ID);
    }
    add.push_back(std::move(pd));
  }

  // Devices here that the project names, as a fixture or a group's member, are kept by the
  // store from now on, even those that have answered only once.
  std::vector<std::string> named;
  for (const auto& f : fixtures) named.push_back(f.mac);
  for (const auto& g : groups)
    for (const auto& m : g.Members) named.push_back(plan::SplitRef(m.Ref).first);
  // Comes before OpenProject, so a failure here ends the import with the old groups still in
  // place.
  if (auto kept = env_.reg.Keep(named); !kept) return errorJSON(500, kept.error().message());
  // The devices, the old groups' removal and the new groups, all or nothing.
  if (auto r = env_.db.OpenProject(add, groups); !r) {
    // A refused group is the file's fault and answers 400; other failures are the server's and
    // answer 500.
    if (is(r.error(), store::ErrGroupRefused)) return errorJSON(400, r.error().message());
    return errorJSON(500, r.error().message());
  }
  // The rows are stored; the registry now takes the devices in and announces them. One
  // that discovery added meanwhile is already there.
  for (auto& pd : add) {
    const device::Device& d = pd.device;
    auto res = d.Planned ? env_.reg.AddPlanned(d) : env_.reg.AddKnown(d);
    // An error counts only if the registry still lacks the device, since another path may have
    // added it first.
    if (!res && !env_.reg.Get(d.MAC))
      return errorJSON(
          500, fmt::format("{} {}: {}", d.Planned ? "could not stand in for" : "could not record",
                           d.ID, res.error().message()));
  }
  if (auto r = env_.db.SetMeta("project.name", name); !r)
    return errorJSON(500, r.error().message());
  env_.appendEvent(
      r.actor, device::kInfo, "", "project.opened",
      fmt::format("{} opened: {} group(s), {} fixture(s) already here, {} expected, "
                  "{} stood in for",
                  quoteGo(name), groups.size(), matched.size(), expected.size(), stoodIn.size()));
  // What patch_ cached was built before these groups and devices came in.
  patch_.dropCaches();
  return writeJSON(200, json{{"ok", true},
                             {"name", name},
                             {"groups", groups.size()},
                             {"matched", matched},
                             {"expected", expected},
                             {"stood_in_for", stoodIn}});
}

// Removes all listed groups, then placeholders, then real devices if asked. These are separate
// calls, unlike import's single transaction, and the first error other than a device already gone
// ends the request.
HttpResponse ProjectAPI::newProject(const HttpRequest& r, const Params&) {
  auto body = decodeBody(r);
  if (!body) return body.error();
  std::string name;
  // Real devices are kept unless the client asks for their removal.
  bool devices = false;
  try {
    jsonfields::requireObject(*body, "newProject");
    jsonfields::readString(*body, "name", name);
    jsonfields::readBool(*body, "devices", devices);
  } catch (const json::exception& e) {
    return errorJSON(400, "malformed body: " + jsonErrorText(e));
  }
  // Unlike export, no default is put in: a blank name is stored as an empty one.
  name = std::string(trim(name));

  auto groups = env_.db.ListGroups();
  if (!groups) return errorJSON(500, groups.error().message());
  for (const auto& g : *groups)
    if (auto res = env_.db.DeleteGroup(g.ID); !res) return errorJSON(500, res.error().message());

  int placeholders = 0, real = 0;
  for (const auto& d : env_.reg.Records()) {
    if (!d->Planned && !devices) continue;
    if (auto res = env_.reg.Forget(d->MAC); !res) {
      if (is(res.error(), device::ErrNoSuchDevice)) continue;  // gone meanwhile
      return errorJSON(500, "could not clear " + d->Label() + ": " + res.error().message());
    }
    // Counted only after Forget succeeds, so a device that had already gone is in neither number.
    // With three placeholders, five real devices and devices false, the answer says 3 and 0.
    ++(d->Planned ? placeholders : real);
  }
  if (auto res = env_.db.SetMeta("project.name", name); !res)
    return errorJSON(500, res.error().message());
  env_.appendEvent(r.actor, device::kInfo, "", "project.new",
                   fmt::format("new project {}: {} group(s), {} placeholder(s) and {} device(s) "
                               "cleared",
                               quoteGo(name), groups->size(), placeholders, real));
  patch_.dropCaches();
  return writeJSON(200, json{{"ok", true},
                             {"name", name},
                             {"groups", groups->size()},
                             {"placeholders", placeholders},
                             {"devices", real}});
}

}  // namespace corvane::api
