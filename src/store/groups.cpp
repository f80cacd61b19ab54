// Group records: settings in device_groups, members in group_blocks, the addresses last
// written in group_applied. A block belongs to at most one group.
#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "common/strings.hpp"
#include "discovery/protocol.hpp"
#include "store/impl.hpp"

namespace corvane::store {

namespace {

// scanGroup reads these columns by position, 0 for id up to 16 for ip_subnet, so a column added or
// moved here must be matched there. The text stops after the table name so that callers can append
// their own WHERE or ORDER BY.
constexpr const char* kGroupColumns =
    "SELECT id, name, notes, created, start_universe, start_channel, first_universe, "
    "last_universe, boundary, "
    "align, budget, reserved, ip_base, ip_step, id_pattern, ip_gateway, ip_subnet FROM "
    "device_groups";

constexpr int64_t kMaxUniverse = 32767;

// The usual ID is "g" and 16 hex digits, two for each random byte; the zero padding (0x0a gives
// "0a") keeps the length fixed at 17. A failed or short read from getrandom falls through to the
// clock.
std::string newID() {
  std::array<unsigned char, 8> b{};
  if (getrandom(b.data(), b.size(), 0) == static_cast<ssize_t>(b.size())) {
    std::string out = "g";
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  }
  // Dividing by one nanosecond turns the duration into a plain count, whatever tick the system
  // clock uses.
  return fmt::format(
      "g{}", std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
}

// Reads the row the statement currently stands on. Members stays empty because it lives in another
// table; ListGroups and GetGroup fill it with groupBlocks. A reserved list that cannot be read
// fails the whole group rather than dropping the ranges.
Result<plan::Group> scanGroup(SQLite::Statement& q) {
  plan::Group g;
  g.ID = q.getColumn(0).getText();
  g.Name = q.getColumn(1).getText();
  g.Notes = q.getColumn(2).isNull() ? "" : q.getColumn(2).getText();
  const int64_t created = q.getColumn(3).isNull() ? 0 : q.getColumn(3).getInt64();
  // A missing, zero or negative timestamp becomes the zero Time, which writeGroup takes as having
  // no creation time.
  g.Created = created <= 0 ? Time{} : fromUnix(created);
  g.Start.Universe = q.getColumn(4).getInt64();
  g.Start.Channel = q.getColumn(5).getInt64();
  g.First = q.getColumn(6).getInt64();
  g.Last = q.getColumn(7).getInt64();
  g.Round = q.getColumn(8).getText();
  g.Align = q.getColumn(9).getInt64();
  g.Budget = q.getColumn(10).getInt64();
  const std::string reserved = q.getColumn(11).getText();
  if (!reserved.empty()) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested on the
    // next line. A stored JSON null is accepted and leaves Reserved empty.
    auto list = nlohmann::json::parse(reserved, nullptr, false);
    if (list.is_discarded())
      return fail("group {}: reserved ranges: the stored list is not JSON", g.ID);
    if (!list.is_null()) {
      // Text can be valid JSON and still have the wrong shape, such as an object where a list is
      // expected. The conversion then throws, and the catch turns that into an ordinary failure
      // naming the group.
      try {
        g.Reserved = list.get<std::vector<alloc::Range>>();
      } catch (const nlohmann::json::exception& e) {
        return fail("group {}: reserved ranges: {}", g.ID, e.what());
      }
    }
  }
  g.IPBase = q.getColumn(12).getText();
  g.IPStep = q.getColumn(13).getInt64();
  g.IDPattern = q.getColumn(14).getText();
  g.IPGateway = q.getColumn(15).getText();
  g.IPSubnet = q.getColumn(16).getText();
  return g;
}

// Members come back in the order writeGroup stored them; ref breaks ties so that equal positions
// still give a stable order.
std::vector<plan::Member> groupBlocks(SQLite::Database& db, const std::string& id) {
  SQLite::Statement q(
      db,
      "SELECT ref, pin_universe, pin_channel, delivery FROM group_blocks WHERE group_id = ? "
      "ORDER BY position, ref");
  q.bind(1, id);
  std::vector<plan::Member> out;
  while (q.executeStep()) {
    plan::Member m;
    m.Ref = q.getColumn(0).getText();
    // A pin needs both halves. If either column is NULL the member counts as unpinned.
    if (!q.getColumn(1).isNull() && !q.getColumn(2).isNull())
      m.Pin = alloc::Address{q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
    m.Delivery = q.getColumn(3).isNull() ? "shared" : q.getColumn(3).getText();
    out.push_back(std::move(m));
  }
  return out;
}

// What a member's delivery is stored as: the two the plan tells apart by name, and
// "shared" for every other word (broadcast).
std::string storedDelivery(const std::string& d) {
  return d == "unicast" || d == "multicast" ? d : "shared";
}

// Ranges the allocator can work with: a universe range it walks in finite time and
// channels that exist.
Result<> checkRanges(const plan::Group& g) {
  auto universe = [](int64_t u) { return u >= 0 && u <= kMaxUniverse; };
  // Channels count from 1, so 0 is refused here; CheckGroup has already turned a start channel of
  // 0 into 1, but pins and reserved ranges get no such default.
  auto channel = [](int64_t c) { return c >= 1 && c <= 512; };
  for (auto [what, u] : {std::pair{"first universe", g.First}, std::pair{"last universe", g.Last},
                         std::pair{"start universe", g.Start.Universe}}) {
    if (!universe(u))
      return fail("the {} {} is out of range: universes run from 0 to {}", what, u, kMaxUniverse);
  }
  if (!channel(g.Start.Channel))
    return fail("the start channel {} is out of range: channels run from 1 to 512",
                g.Start.Channel);
  // Unlike a channel, an alignment of 0 is allowed.
  if (g.Align < 0 || g.Align > 512)
    return fail("alignment {} is out of range: use 0 to 512", g.Align);
  for (const auto& r : g.Reserved) {
    if (!universe(r.Universe) || !channel(r.From) || !channel(r.To))
      return fail(
          "the reserved range {}/{}-{} is out of range: universes run from 0 to {}, channels from "
          "1 to 512",
          r.Universe, r.From, r.To, kMaxUniverse);
    // Equal ends pass: 1/5-5 reserves the single channel 5.
    if (r.To < r.From)
      return fail("the reserved range {}/{}-{} runs backwards", r.Universe, r.From, r.To);
  }
  for (const auto& m : g.Members) {
    if (m.Pin && (!universe(m.Pin->Universe) || !channel(m.Pin->Channel)))
      return fail(
          "{} is pinned at {}/{}, which is out of range: universes run from 0 to {}, channels from "
          "1 to 512",
          m.Ref, m.Pin->Universe, m.Pin->Channel, kMaxUniverse);
  }
  return {};
}

// Finds one member of g that is already stored under a different group and names both in the
// refusal. Rows of g itself are left out, so saving a group again with the same members passes. A
// new group has no ID yet, so every stored membership counts against it.
Result<> checkExclusive(SQLite::Database& db, const plan::Group& g) {
  if (g.Members.empty()) return {};
  std::string sql =
      "SELECT b.ref, g.name FROM group_blocks b JOIN device_groups g ON g.id = b.group_id "
      "WHERE b.group_id <> ? AND b.ref IN (";
  // One placeholder per member, so three members give "?,?,?"; the refs themselves are bound and
  // never become part of the SQL text.
  for (size_t i = 0; i < g.Members.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") LIMIT 1";
  SQLite::Statement q(db, sql);
  q.bind(1, g.ID);
  // Parameter 1 is the group ID, so member 0 goes to parameter 2, member 1 to 3 and so on.
  for (size_t i = 0; i < g.Members.size(); ++i) q.bind(int(i) + 2, g.Members[i].Ref);
  if (!q.executeStep()) return {};
  const std::string ref = q.getColumn(0).getText();
  const std::string other = q.getColumn(1).getText();
  auto [mac, key] = plan::SplitRef(ref);
  // The refusal shows the device's label, or its MAC when there is no label or the lookup gives
  // nothing.
  std::string label = deviceLabel(db, mac).value_or("");
  if (label.empty()) label = mac;
  return fail(
      "{} ({}) is already a member of the group {} — a block can only be addressed by one group, "
      "or the two would "
      "each move it whenever the other was applied",
      label, key, quoteGo(other));
}

}  // namespace

// Sorted by name. One group that scanGroup cannot read fails the whole list instead of being left
// out of it.
Result<std::vector<plan::Group>> DB::ListGroups() {
  return impl_->run([&](SQLite::Database& db) -> Result<std::vector<plan::Group>> {
    std::vector<plan::Group> out;
    SQLite::Statement q(db, std::string(kGroupColumns) + " ORDER BY name");
    while (q.executeStep()) {
      auto g = scanGroup(q);
      if (!g) return fail(g.error());
      out.push_back(std::move(*g));
    }
    // Members are loaded in a second round, one query per group, after the group rows have been
    // read to the end.
    for (auto& g : out) g.Members = groupBlocks(db, g.ID);
    return out;
  });
}

Result<plan::Group> DB::GetGroup(std::string_view id) {
  return impl_->run([&](SQLite::Database& db) -> Result<plan::Group> {
    SQLite::Statement q(db, std::string(kGroupColumns) + " WHERE id = ?");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return fail(ErrNoSuchGroup);
    auto g = scanGroup(q);
    if (!g) return g;
    g->Members = groupBlocks(db, g->ID);
    return g;
  });
}

// Changes g in place as well as checking it: defaults are filled in first, then the ranges are
// judged, so the caller's copy ends up as it will be stored. It does not touch the database;
// whether a block is taken by another group is left to checkExclusive.
Result<> DB::CheckGroup(plan::Group& g) {
  g.Name = std::string(trim(g.Name));
  if (g.Name.empty()) return fail("a group needs a name");
  // A budget outside 1 to 512 is replaced, not refused: 0 and 600 both become 512.
  if (g.Budget < 1 || g.Budget > 512) g.Budget = 512;
  if (g.Round.empty()) g.Round = "block";
  if (g.IPStep == 0) g.IPStep = 1;
  // A group posted with a name and members only starts at channel 1, not at the
  // channel 0 an absent start reads as.
  if (g.Start.Channel == 0) g.Start.Channel = 1;
  if (g.Last < g.First) return fail("universe range {}-{} runs backwards", g.First, g.Last);
  // Together with the check above this gives First <= Start.Universe <= Last; checkRanges then
  // holds each of them to 0 to 32767.
  if (g.Start.Universe < g.First || g.Start.Universe > g.Last)
    return fail("the start address is in universe {}, outside the group's range {}-{}",
                g.Start.Universe, g.First, g.Last);
  if (auto r = checkRanges(g); !r) return r;
  for (auto& m : g.Members) {
    m.Delivery = storedDelivery(m.Delivery);
    // A block is referred to by its device's MAC as the registry holds it, whichever
    // spelling the caller (a project file from an older build, a script) used.
    if (m.Ref.find('/') == std::string::npos) continue;
    auto [mac, key] = plan::SplitRef(m.Ref);
    // Only the MAC half is rewritten and the key is carried over. When the MAC is not recognised
    // the ref stays as it was. Doing this before the write matters because membership is compared
    // by the exact ref text.
    if (auto canonical = discovery::canonicalMAC(mac)) m.Ref = plan::Ref(*canonical, key);
  }
  return {};
}

namespace {

// Writes g's settings (a new row when it has no ID: a new ID, and Created when it has none)
// and replaces its members. The caller holds a transaction and has checked g.
Result<> writeGroup(SQLite::Database& db, plan::Group& g) {
  const std::string reserved = nlohmann::json(g.Reserved).dump();
  // Binds the fifteen settings from parameter first on and returns the next free one. UPDATE and
  // INSERT both list their columns in this order, so a new setting must be added at the same place
  // in all three.
  auto bindSettings = [&](SQLite::Statement& q, int first) {
    int i = first;
    q.bind(i++, g.Name);
    q.bind(i++, g.Notes);
    q.bind(i++, g.Start.Universe);
    q.bind(i++, g.Start.Channel);
    q.bind(i++, g.First);
    q.bind(i++, g.Last);
    q.bind(i++, g.Round);
    q.bind(i++, g.Align);
    q.bind(i++, g.Budget);
    q.bind(i++, reserved);
    q.bind(i++, g.IPBase);
    q.bind(i++, g.IPStep);
    q.bind(i++, g.IDPattern);
    q.bind(i++, g.IPGateway);
    q.bind(i++, g.IPSubnet);
    return i;
  };
  if (!g.ID.empty()) {
    SQLite::Statement q(
        db,
        "UPDATE device_groups SET name = ?, notes = ?, start_universe = ?, start_channel = ?, "
        "first_universe = ?, last_universe = ?, boundary = ?, align = ?, budget = ?, reserved = "
        "?, "
        "ip_base = ?, ip_step = ?, id_pattern = ?, ip_gateway = ?, ip_subnet = ? WHERE id = ?");
    // bindSettings fills parameters 1 to 15 and returns 16, which is where the WHERE clause
    // expects the ID. The created column is not among those updated.
    q.bind(bindSettings(q, 1), g.ID);
    // exec gives the number of rows matched, so 0 means that no group has this ID. Returning here
    // leaves the members untouched.
    if (q.exec() == 0) return fail(ErrNoSuchGroup);
  } else {
    g.ID = newID();
    // The round trip through Unix time gives the caller the same value that a later read will
    // return.
    if (isZero(g.Created)) g.Created = fromUnix(toUnix(std::chrono::system_clock::now()));
    SQLite::Statement q(
        db,
        "INSERT INTO device_groups (name, notes, start_universe, start_channel, first_universe, "
        "last_universe, boundary, align, budget, reserved, ip_base, ip_step, id_pattern, "
        "ip_gateway, "
        "ip_subnet, id, created) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    int i = bindSettings(q, 1);
    q.bind(i++, g.ID);
    q.bind(i++, toUnix(g.Created));
    q.exec();
  }

  SQLite::Statement del(db, "DELETE FROM group_blocks WHERE group_id = ?");
  del.bind(1, g.ID);
  del.exec();
  SQLite::Statement ins(
      db,
      "INSERT INTO group_blocks (group_id, ref, position, pin_universe, pin_channel, delivery) "
      "VALUES (?,?,?,?,?,?)");
  // The first mention of a ref wins; later duplicates and empty refs are skipped. Positions are
  // list indexes and may have gaps: A, A, B is stored as A at 0 and B at 2, which still sorts
  // correctly.
  std::set<std::string> seen;
  for (size_t i = 0; i < g.Members.size(); ++i) {
    const auto& m = g.Members[i];
    if (m.Ref.empty() || !seen.insert(m.Ref).second) continue;
    ins.bind(1, g.ID);
    ins.bind(2, m.Ref);
    ins.bind(3, int64_t(i));
    if (m.Pin) {
      ins.bind(4, m.Pin->Universe);
      ins.bind(5, m.Pin->Channel);
    } else {
      // Binding without a value sets NULL. It has to be explicit because reset keeps the old
      // bindings, and an unpinned member would otherwise inherit the pin of the one before it.
      ins.bind(4);
      ins.bind(5);
    }
    ins.bind(6, m.Delivery);
    ins.exec();
    ins.reset();
  }
  // Forgets the addresses written for blocks that have left the group. It must follow the inserts,
  // since it compares against the new member list.
  SQLite::Statement prune(db,
                          "DELETE FROM group_applied WHERE group_id = ? AND ref NOT IN "
                          "(SELECT ref FROM group_blocks WHERE group_id = ?)");
  prune.bind(1, g.ID);
  prune.bind(2, g.ID);
  prune.exec();
  return {};
}

}  // namespace

// Stores a new group when g.ID is empty and updates the existing one otherwise. A failure from
// writeGroup returns before the commit, so the old settings and members stay.
Result<> DB::SaveGroup(plan::Group& g) {
  if (auto r = CheckGroup(g); !r) return r;
  if (g.ID.empty()) g.Created = {};  // a new group is created now
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    if (auto r = checkExclusive(db, g); !r) return r;
    SQLite::Transaction tx(db);
    if (auto r = writeGroup(db, g); !r) return r;
    tx.commit();
    return {};
  });
}

// Saves the given devices and replaces every stored group with the given ones, all in one
// transaction. IDs are cleared so that each group gets a fresh one, while a Created time that came
// with the project is kept, unlike in SaveGroup. CheckGroup runs over the whole list before the
// transaction opens.
Result<> DB::OpenProject(const std::vector<ProjectDevice>& add, std::vector<plan::Group>& groups) {
  // Groups are named in refusals; one without a name by its place in the list.
  auto named = [&](const plan::Group& g) {
    const auto name = trim(g.Name);
    // The place comes from the element's address within the vector, so the third group is "#3".
    // This works only for references into groups, not for copies.
    return name.empty() ? fmt::format("#{}", &g - groups.data() + 1) : std::string(name);
  };
  for (auto& g : groups) {
    g.ID.clear();
    if (auto r = CheckGroup(g); !r)
      return fail(
          ErrGroupRefused.retold(fmt::format("group {}: {}", named(g), r.error().message())));
  }
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    // Rolled back by its destructor on any refusal or exception below.
    SQLite::Transaction tx(db);
    for (const auto& a : add) {
      // The UPDATE below can only change a row that exists, so the device is saved first.
      saveDevice(*impl_, a.device);
      SQLite::Statement q(db,
                          "UPDATE devices SET config_json = ?, config_pers_json = ? WHERE mac = ?");
      q.bind(1, a.wanted);
      q.bind(2, a.personalities);
      q.bind(3, a.device.MAC);
      // With both texts empty the stored configuration is left alone. If either is set, both
      // columns are written, the empty one included.
      if (!a.wanted.empty() || !a.personalities.empty()) q.exec();
    }
    for (const char* sql :
         {"DELETE FROM group_applied", "DELETE FROM group_blocks", "DELETE FROM device_groups"})
      db.exec(sql);
    for (auto& g : groups) {
      // The group tables were just emptied, so a clash here is between two groups of the list
      // itself: if the first and second both hold a block, the second is refused after the first
      // was written, and the rollback undoes everything.
      if (auto r = checkExclusive(db, g); !r)
        return fail(
            ErrGroupRefused.retold(fmt::format("group {}: {}", named(g), r.error().message())));
      if (auto r = writeGroup(db, g); !r)
        return fail("group {}: {}", named(g), r.error().message());
    }
    tx.commit();
    return {};
  });
}

Result<> DB::DeleteGroup(std::string_view id) {
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Transaction tx(db);
    // Removed explicitly as well: a file opened without foreign keys keeps no orphans.
    for (const char* sql : {"DELETE FROM group_applied WHERE group_id = ?",
                            "DELETE FROM group_blocks WHERE group_id = ?"}) {
      SQLite::Statement q(db, sql);
      q.bind(1, std::string(id));
      q.exec();
    }
    SQLite::Statement q(db, "DELETE FROM device_groups WHERE id = ?");
    q.bind(1, std::string(id));
    // An unknown ID returns before the commit.
    if (q.exec() == 0) return fail(ErrNoSuchGroup);
    tx.commit();
    return {};
  });
}

// DISTINCT is needed because several blocks of one device can be in the same group. A database
// failure gives an empty list, the same answer as for a device in no group.
std::vector<std::string> DB::GroupIDsOf(std::string_view mac) {
  auto got = impl_->run([&](SQLite::Database& db) -> Result<std::vector<std::string>> {
    SQLite::Statement q(db,
                        "SELECT DISTINCT group_id FROM group_blocks WHERE ref LIKE ? ESCAPE '\\'");
    q.bind(1, refPattern(mac));
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getText());
    return out;
  });
  return got ? std::move(*got) : std::vector<std::string>{};
}

// Keyed by ref. An unknown group gives an empty map, not ErrNoSuchGroup.
Result<std::map<std::string, alloc::Address>> DB::GroupApplied(std::string_view id) {
  return impl_->run([&](SQLite::Database& db) -> Result<std::map<std::string, alloc::Address>> {
    SQLite::Statement q(db, "SELECT ref, universe, channel FROM group_applied WHERE group_id = ?");
    q.bind(1, std::string(id));
    std::map<std::string, alloc::Address> out;
    while (q.executeStep())
      out[q.getColumn(0).getText()] =
          alloc::Address{q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
    return out;
  });
}

// Adds or overwrites one row per ref and leaves the group's other rows as they were, so a partial
// apply can be recorded. The whole batch shares one timestamp and is stored completely or not at
// all.
Result<> DB::RecordApplied(std::string_view id,
                           const std::map<std::string, alloc::Address>& applied) {
  if (applied.empty()) return {};
  const int64_t now = toUnix(std::chrono::system_clock::now());
  return impl_->run([&](SQLite::Database& db) -> Result<> {
    SQLite::Transaction tx(db);
    SQLite::Statement q(
        db,
        "INSERT INTO group_applied (group_id, ref, universe, channel, at) VALUES (?,?,?,?,?) "
        "ON CONFLICT(group_id, ref) DO UPDATE SET universe = excluded.universe, "
        "channel = excluded.channel, at = excluded.at");
    for (const auto& [ref, a] : applied) {
      q.bind(1, std::string(id));
      q.bind(2, ref);
      q.bind(3, a.Universe);
      q.bind(4, a.Channel);
      q.bind(5, now);
      q.exec();
      q.reset();
    }
    tx.commit();
    return {};
  });
}

// Moves all blocks of one device to another MAC, keeping their groups, pins and positions. The
// result counts rows in both tables, so two blocks that are members and have applied addresses
// count as 4.
Result<int64_t> DB::RebindRefs(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return fail("nothing to rebind");
  return impl_->run([&](SQLite::Database& db) -> Result<int64_t> {
    SQLite::Transaction tx(db);
    SQLite::Statement taken(
        db,
        "SELECT b.ref, g.name FROM group_blocks b JOIN device_groups g ON g.id = b.group_id "
        "WHERE b.ref LIKE ? ESCAPE '\\' LIMIT 1");
    taken.bind(1, refPattern(to));
    // Checked inside the same transaction as the updates and before them, so a refusal changes
    // nothing.
    if (taken.executeStep()) {
      auto [mac, key] = plan::SplitRef(taken.getColumn(0).getText());
      std::string label = deviceLabel(db, to).value_or("");
      if (label.empty()) label = std::string(to);
      return fail(ErrAlreadyPatched.retold(fmt::format(
          "{}: {} ({}) is already patched by the group {} — take it out of that group first. A "
          "placeholder stands in "
          "for hardware that has not been patched yet, and binding onto a fixture that has would "
          "give it two "
          "addresses",
          ErrAlreadyPatched.message(), label, key, quoteGo(taken.getColumn(1).getText()))));
    }
    int64_t changed = 0;
    // A table name cannot be a bound parameter, so it is formatted in from this fixed list. Both
    // tables change together so that applied addresses still match their members by ref.
    for (const char* table : {"group_blocks", "group_applied"}) {
      // The block key after the MAC stays as it was.
      SQLite::Statement q(
          db, fmt::format("UPDATE {} SET ref = ? || substr(ref, ?) WHERE ref LIKE ? ESCAPE '\\'",
                          table));
      q.bind(1, std::string(to));
      // substr counts from 1: for a MAC of 17 characters it starts at 18, the slash, so the new
      // MAC is joined to "/" and the old key.
      q.bind(2, int64_t(from.size()) + 1);
      q.bind(3, refPattern(from));
      changed += q.exec();
    }
    tx.commit();
    return changed;
  });
}

}  // namespace corvane::store
