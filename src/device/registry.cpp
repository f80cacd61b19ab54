/*
 * Keeps the fleet in memory as immutable shared records, folds discovery replies and user edits
 * into them, and passes each change to subscribers and the store. A change copies the record,
 * alters the copy and commits it under the registry's lock; rows, events and samples are gathered
 * meanwhile and written after the lock is released. A device that has answered once stays in
 * memory only, until a second accepted reply, an edit or Keep promotes it. Locks nest in one
 * direction: the registry's first, then the hub's, the unsaved set's or the listing's. Memory runs
 * ahead of the store, so MACs whose row failed to save are remembered and written whole at their
 * next accepted reply.
 */
#include "device/registry.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/duration.hpp"
#include "device/json.hpp"

namespace corvane::device {

// The subscriber table lives apart from the registry so a Subscription can outlive it.
// Its mutex is only ever taken after the registry's (publish) or alone (cancel).
struct Subscription::Hub {
  std::mutex mu;
  // Counts up and is not reused, so a late cancel cannot erase another subscriber's entry.
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<UpdateQueue>> subs;
};

// The subscription held so far is cancelled first; otherwise its queue would stay in the hub with
// no handle left to remove it. The copied id left in o is harmless, because its hub pointer has
// been emptied.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    cancel();
    hub_ = std::move(o.hub_);
    id_ = o.id_;
    queue_ = std::move(o.queue_);
  }
  return *this;
}

// Can be called repeatedly, and after the registry is gone: the weak pointer then yields nothing
// and only the queue is closed. Erasing before closing means publish stops offering to this queue
// first.
void Subscription::cancel() {
  if (auto hub = hub_.lock()) {
    std::lock_guard lock(hub->mu);
    hub->subs.erase(id_);
  }
  hub_.reset();
  if (queue_) queue_->close();
}

// The Device base is initialized before json, so encodeDevice reads a filled record. Record is
// shared as const from then on, which keeps the cached text in step with the fields.
Record::Record(Device d) : Device(std::move(d)), json(encodeDevice(*this)) {}

// Holds at most one pending update per MAC, the newest. Offered plain as generation 1 and then
// urgent as generation 2, a device has an entry in both lanes but one slot; popLocked takes the
// urgent entry, and the plain one later fails the generation test. A plain offer on an urgent slot
// replaces the update and keeps its place and urgency.
bool Mailbox::offer(Update u, bool urgent) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto [it, isNew] = pending_.try_emplace(u->MAC);
    Slot& slot = it->second;
    slot.u = std::move(u);
    if (isNew || (urgent && !slot.urgent)) {
      // A new entry, or one that moves to the urgent lane: its old plain entry goes stale.
      slot.urgent = slot.urgent || urgent;
      slot.gen = ++gen_;
      (slot.urgent ? urgent_ : plain_).emplace_back(it->first, slot.gen);
    }
    // Copied under the lock and called after it, so the callback may use this mailbox without
    // deadlocking on mu_.
    notify = notify_;
  }
  cv_.notify_one();
  if (notify) notify();
  return true;
}

// The caller holds mu_. The urgent lane is emptied before the plain one is looked at, so plain
// updates wait as long as urgent ones keep coming.
std::optional<Mailbox::Item> Mailbox::popLocked() {
  for (auto* lane : {&urgent_, &plain_}) {
    while (!lane->empty()) {
      auto [mac, gen] = std::move(lane->front());
      lane->pop_front();
      auto it = pending_.find(mac);
      // A lane entry counts only if its slot still exists with the same generation; others are
      // leftovers of a device that changed lanes or was already taken.
      if (it == pending_.end() || it->second.gen != gen) continue;
      Item item{std::move(it->second.u), it->second.urgent};
      pending_.erase(it);
      return item;
    }
  }
  return std::nullopt;
}

std::optional<Update> Mailbox::tryPop() {
  std::lock_guard lock(mu_);
  if (auto item = popLocked()) return std::move(item->u);
  return std::nullopt;
}

// Closing ends the wait but does not discard what is pending: later pops still return the
// remaining updates, and nullopt comes once they are gone or the timeout passes.
std::optional<Update> Mailbox::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !pending_.empty() || closed_; });
  if (auto item = popLocked()) return std::move(item->u);
  return std::nullopt;
}

// False both on timeout and when closed with nothing pending; finished tells the two apart.
bool Mailbox::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !pending_.empty() || closed_; }) &&
         !pending_.empty();
}

std::vector<Update> Mailbox::take(size_t max) {
  std::vector<Update> out;
  for (auto& item : takeItems(max)) out.push_back(std::move(item.u));
  return out;
}

std::vector<Mailbox::Item> Mailbox::takeItems(size_t max) {
  std::vector<Item> out;
  std::lock_guard lock(mu_);
  // Bounded by what is pending, so a very large max reserves no more than can be returned.
  out.reserve(std::min(max, pending_.size()));
  while (out.size() < max) {
    auto item = popLocked();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

void Mailbox::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) notify();
}

bool Mailbox::finished() const {
  std::lock_guard lock(mu_);
  return closed_ && pending_.empty();
}

bool Mailbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Mailbox::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Walks the lane with popLocked's generation test instead of asking whether the lane is empty, and
// removes nothing.
bool Mailbox::hasUrgent() const {
  std::lock_guard lock(mu_);
  return std::any_of(urgent_.begin(), urgent_.end(), [&](const auto& e) {
    auto it = pending_.find(e.first);
    return it != pending_.end() && it->second.gen == e.second && it->second.urgent;
  });
}

// A callback being replaced can still run once more, from an offer or close that copied it
// earlier. Updates already pending do not trigger the new one.
void Mailbox::setNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

namespace {

Event newEvent(std::string_view level, std::string_view kind, std::string msg) {
  return Event{.Level = std::string(level), .Kind = std::string(kind), .Msg = std::move(msg)};
}

// The stored columns a reply can change, other than presence (state, last_seen).
bool sameRow(const Device& a, const Device& b) {
  return a.ID == b.ID && a.Fixture == b.Fixture && a.FW == b.FW && a.FWBase == b.FWBase &&
         a.LastIP == b.LastIP && a.LastMode == b.LastMode && a.LastIface == b.LastIface &&
         a.MDNS == b.MDNS && a.CfgRev == b.CfgRev && a.CfgHash == b.CfgHash &&
         a.FirstSeen == b.FirstSeen;
}

}  // namespace

Registry::Registry(Store& store, const Clock& clock, Logger log, RegistryLimits limits)
    : store_(store),
      clock_(clock),
      log_(std::move(log)),
      maxDevices_(limits.maxDevices),
      hub_(std::make_shared<Subscription::Hub>()) {}

Registry::~Registry() = default;

// The key under which the registry's tables hold a device. Text that is not a hardware MAC, as a
// placeholder may have, is only uppercased, so lookups ignore case there too. The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string macKey(std::string_view mac) {
  if (auto canonical = discovery::canonicalMAC(mac)) return std::move(*canonical);
  std::string key(mac);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

Result<std::unique_ptr<Registry>> NewRegistry(Store& store, const Clock& clock, Logger log,
                                              RegistryLimits limits) {
  auto loaded = store.LoadDevices();
  if (!loaded) return fail(loaded.error());
  std::unique_ptr<Registry> r(new Registry(store, clock, std::move(log), limits));
  for (auto& d : *loaded) {
    // The saved state is not believed after a restart: a device becomes Online only through a
    // reply, and a record with an old LastSeen is marked stale or offline by the next Sweep.
    d.State = d.Planned ? State::Planned : State::NeverSeen;
    auto [it, isNew] = r->devices_.try_emplace(macKey(d.MAC));
    if (!isNew) {
      // Only texts that are no hardware MAC can meet here (the store holds hardware MACs
      // in one form): the record seen first stands for them.
      const bool earlier = d.FirstSeen < it->second->FirstSeen;
      const std::string& kept = earlier ? d.MAC : it->second->MAC;
      const std::string& aside = earlier ? it->second->MAC : d.MAC;
      r->log_.warn("a second record of one device is left aside", {{"mac", aside}, {"kept", kept}});
      if (!earlier) continue;
    }
    it->second = std::make_shared<const Record>(std::move(d));
  }
  return r;
}

// The caller holds mu_ exclusively. A new Record replaces the old one instead of changing it, so
// readers still holding the old pointer keep a consistent snapshot. Raising version_ makes Listing
// rebuild its text.
void Registry::commit(Device d, bool urgent) {
  auto rec = std::make_shared<const Record>(std::move(d));
  devices_.insert_or_assign(macKey(rec->MAC), rec);
  ++version_;
  publish(rec, urgent);
}

void Registry::Observe(const discovery::Reply& r) {
  ObserveAll(std::span(&r, 1));
}

// Folds the whole batch under one lock and writes it to the store in one go after unlocking, so
// store work holds up no reader. The result names the devices whose replies were accepted;
// refused, conflicting and malformed ones are missing from it.
std::vector<std::string> Registry::ObserveAll(std::span<const discovery::Reply> replies) {
  Writes w;
  std::vector<std::string> folded;
  std::optional<Refusals> told;
  {
    std::unique_lock lock(mu_);
    Time last;
    for (const auto& r : replies) {
      if (auto mac = fold(r, w)) folded.push_back(std::move(*mac));
      last = isZero(r.ReceivedAt) ? clock_.now() : r.ReceivedAt;
    }
    if (!replies.empty()) told = refusalsToLog(last);
  }
  write(w);
  if (told) logRefusals(*told);
  return folded;
}

// Returns why a new MAC may not be recorded, or null. Being full is no reason by itself while a
// record that answered once can still be evicted by fold.
const char* Registry::refusal(IPv4 from, Time now) {
  // Full of records something holds: nothing can make room.
  if (devices_.size() >= maxDevices_ && provisional_.empty()) return "the fleet is at its limit";
  // A reply made in this process (a tool's, a test's) came from no host to hold to it.
  if (!from.valid()) return nullptr;
  // The window is fixed, starting with the address's first new device, and does not slide. A new
  // map entry has count 0 and so starts its window here. Refused replies leave the count alone.
  auto& window = newBySource_[from.toUint()];
  if (window.count == 0 || now - window.start >= kNewWindow) window = {now, 0};
  if (window.count >= kNewPerSource) return "too many new devices from one address";
  ++window.count;
  return nullptr;
}

// Gives a copy to log once unlocked, at most one per kRefusalLogEvery; the first refusal is due at
// once because logged is still zero. Until then unlogged goes on counting, and from and reason
// describe the latest refusal.
std::optional<Registry::Refusals> Registry::refusalsToLog(Time now) {
  if (refusals_.unlogged == 0) return std::nullopt;
  if (!isZero(refusals_.logged) && now - refusals_.logged < kRefusalLogEvery) return std::nullopt;
  Refusals told = refusals_;
  refusals_.unlogged = 0;
  refusals_.logged = now;
  return told;
}

void Registry::logRefusals(const Refusals& told) const {
  log_.warn("new devices refused", {{"refused", told.unlogged},
                                    {"total", refused_.load()},
                                    {"addr", told.from.str()},
                                    {"reason", told.reason}});
}

namespace {

// What a reply tells about the device, other than its address.
void takeReply(Device& d, const discovery::Reply& r, Time now) {
  d.ID = r.ID;
  d.Fixture = r.Fixture;
  d.FW = r.FW;
  d.LastMode = r.Mode;
  d.LastIface = r.Iface;
  d.Temp = r.Temp;
  d.RSSI = r.RSSI;
  d.FPS = r.FPS;
  d.UptimeSec = r.UptimeSec;
  d.TotalHours = r.TotalHours;
  d.CfgRev = r.CfgRev;
  d.CfgHash = r.CfgHash;
  if (!r.FWBase.empty()) d.FWBase = r.FWBase;
  if (!r.MDNS.empty()) d.MDNS = r.MDNS;
  d.LastSeen = now;
  if (isZero(d.FirstSeen)) d.FirstSeen = now;
}

Sample sampleOf(const Device& d, Time at) {
  return Sample{.MAC = d.MAC,
                .TS = at,
                .Temp = d.Temp,
                .RSSI = d.RSSI,
                .FPS = d.FPS,
                .UptimeSec = d.UptimeSec};
}

}  // namespace

// Applies one reply with mu_ held and collects what the store must write in w. Returns the
// device's MAC when the reply was accepted, nullopt when it was dropped, refused or taken for a
// conflicting claim.
std::optional<std::string> Registry::fold(const discovery::Reply& r, Writes& w) {
  // The MAC is the record's key for good: a reply whose "mac" is not one is dropped, and
  // every spelling of one is the same device.
  const auto canonical = discovery::canonicalMAC(r.MAC);
  if (!canonical) return std::nullopt;
  const Time now = isZero(r.ReceivedAt) ? clock_.now() : r.ReceivedAt;
  const IPv4 addr = r.Addr();

  auto it = devices_.find(*canonical);
  if (it == devices_.end()) {
    if (const char* why = refusal(addr, now)) {
      refused_.fetch_add(1);
      ++refusals_.unlogged;
      refusals_.from = addr;
      refusals_.reason = why;
      return std::nullopt;
    }
    // Made-up MACs cannot lock real hardware out: at the ceiling, the oldest record that
    // answered once and that nothing holds makes room.
    if (devices_.size() >= maxDevices_ && !provisionalOrder_.empty())
      dropOnce(provisionalOrder_.begin()->second, false);
    // Held in memory only until it answers again (promote): a stranger's one-off reply
    // writes nothing, and is not loaded, nor taken offline, at every start after.
    Device d;
    d.MAC = *canonical;
    d.FirstSeen = now;
    if (addr.valid()) d.LastIP = addr;
    d.ReportedIP = r.Reported();
    takeReply(d, r, now);
    d.State = State::Online;
    // Both tables must change together: one finds the entry by MAC, the other is sorted by first
    // reply time, then MAC, so its begin is the oldest candidate for eviction.
    provisional_.emplace(*canonical, now);
    provisionalOrder_.emplace(now, *canonical);
    commit(std::move(d), false);
    return *canonical;
  }

  // A working copy; it->second stays the previous record until commit, and sameRow needs that for
  // its comparison below.
  Device d = *it->second;
  const bool once = provisional_.contains(it->first);
  // This reply's own events, in order; summaries of what the limit left out go straight
  // to w, ahead of them.
  std::vector<Event> raised;
  auto raise = [&](std::string_view level, std::string_view kind, std::string msg) {
    if (!limit_.allow(d.MAC, kind, r.From.str(), now, w.Events)) return;
    Event e = newEvent(level, kind, std::move(msg));
    e.TS = now;
    e.MAC = d.MAC;
    raised.push_back(std::move(e));
  };
  if (claimedFromElsewhere(d, addr, now)) {
    // The device is still answering where it is: this reply is someone else's claim to
    // its MAC, and changes nothing. Nor is it logged for a record held in memory only.
    if (!once) {
      raise(kWarn, "device.address_conflict",
            fmt::format("{} also answers for this device; it stays at {}", addr, d.LastIP));
      std::move(raised.begin(), raised.end(), std::back_inserter(w.Events));
    }
    return std::nullopt;
  }
  // It answers a second time: what its first reply would have written goes first.
  if (once) promote(d, w);
  // A first valid address is simply taken; only a change from one valid address to another raises
  // an event.
  if (addr.valid() && addr != d.LastIP) {
    if (d.LastIP.valid())
      raise(kWarn, "device.ip_changed", fmt::format("{} -> {}", d.LastIP, addr));
    d.LastIP = addr;
  }
  // What the device says its address is, when that is not where it answered from: shown,
  // and logged once each time the claim changes rather than with every reply.
  const IPv4 reported = r.Reported();
  if (reported.valid() && reported != d.ReportedIP) {
    raise(kWarn, "device.ip_mismatch",
          fmt::format("says it is at {} but answers from {}", reported, addr));
  }
  d.ReportedIP = reported;
  // An empty version on either side means unknown, not changed.
  if (!r.FW.empty() && !d.FW.empty() && r.FW != d.FW)
    raise(kInfo, "device.fw_changed", fmt::format("{} -> {}", d.FW, r.FW));
  // Uptime only grows while a device runs, so 5000 followed by 12 means it restarted in between.
  if (r.UptimeSec < d.UptimeSec)
    raise(kWarn, "device.rebooted", "uptime went backwards; config may have changed");
  // Compared with the hash last seen or set by NoteConfig, so a configuration noted there raises
  // nothing when the device reports it back. The message still has the old revision because
  // takeReply has not run yet.
  if (r.CfgHash != 0 && d.CfgHash != 0 && r.CfgHash != d.CfgHash) {
    raise(
        kWarn, "device.reconfigured",
        fmt::format("configuration changed on the device (revision {} -> {})", d.CfgRev, r.CfgRev));
  }
  takeReply(d, r, now);
  // Does not pass through the limit: it is raised on the change to Online, not with every reply.
  if (d.State != State::Online) {
    Event e = newEvent(kInfo, "device.online", "online");
    e.TS = now;
    e.MAC = d.MAC;
    raised.push_back(std::move(e));
    d.State = State::Online;
  }
  std::move(raised.begin(), raised.end(), std::back_inserter(w.Events));
  if (dueForSample(d.MAC, now)) w.Samples.push_back(sampleOf(d, now));
  // The whole row is due after a promotion, when a stored column changed, or when the last write
  // of this device failed. Otherwise the smaller presence update is enough.
  bool wholeRow = once || !sameRow(*it->second, d);
  if (!wholeRow) {
    std::lock_guard lock(unsavedMu_);
    wholeRow = unsaved_.contains(d.MAC);
  }
  if (wholeRow) {
    w.Devices.push_back(d);
  } else {
    w.Presence.push_back({d.MAC, d.State, d.LastSeen});
  }
  // Copied before d is moved into commit.
  std::string mac = d.MAC;
  commit(std::move(d), false);
  return mac;
}

// Turns a memory-only record into a kept one, with mu_ held. Events and sample carry FirstSeen, so
// the log reads as if they had been written at the first reply. It does not queue the row itself;
// each caller has to save it.
void Registry::promote(const Device& d, Writes& w) {
  const std::string key = macKey(d.MAC);
  if (auto it = provisional_.find(key); it != provisional_.end()) {
    provisionalOrder_.erase({it->second, key});
    provisional_.erase(it);
  }
  auto at = [&](std::string_view level, std::string_view kind, std::string msg) {
    Event e = newEvent(level, kind, std::move(msg));
    e.TS = d.FirstSeen;
    e.MAC = d.MAC;
    w.Events.push_back(std::move(e));
  };
  at(kInfo, "device.discovered", fmt::format("{} {} at {}", d.Fixture, d.ID, d.LastIP));
  if (d.ReportedIP.valid()) {
    at(kWarn, "device.ip_mismatch",
       fmt::format("says it is at {} but answers from {}", d.ReportedIP, d.LastIP));
  }
  at(kInfo, "device.online", "online");
  // Asked before fold asks for the present reply, so the first reply takes the sample slot and the
  // second adds one only if kSampleEvery has passed.
  if (dueForSample(d.MAC, d.FirstSeen)) w.Samples.push_back(sampleOf(d, d.FirstSeen));
}

// Evicts or forgets a memory-only record, with mu_ held; does nothing for others. The key is taken
// by value because fold passes the string inside provisionalOrder_, which the erase below
// destroys. Subscribers get a last copy marked Removed.
void Registry::dropOnce(std::string key, bool urgent) {
  auto held = provisional_.find(key);
  if (held == provisional_.end()) return;
  provisionalOrder_.erase({held->second, key});
  provisional_.erase(held);
  moves_.erase(key);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  Device gone = *it->second;
  devices_.erase(it);
  ++version_;
  gone.Removed = true;
  publish(std::make_shared<const Record>(std::move(gone)), urgent);
}

// Called after mu_ is released. Marks are cleared for every row in the batch and then set again
// for those that failed; the reverse order would lose the failures. A failed presence update
// counts too, so the next reply writes that row whole.
std::vector<WriteFailure> Registry::write(const Writes& w) {
  if (w.empty()) return {};
  auto failed = store_.Write(w);
  std::lock_guard lock(unsavedMu_);
  // A row written whole is up to date; one whose write failed is written whole next time.
  for (const auto& d : w.Devices) unsaved_.erase(d.MAC);
  for (const auto& f : failed) {
    storeErrors_.error("store write failed", f.op, f.err);
    if (!f.mac.empty() && (f.op == "save device" || f.op == "save state")) unsaved_.insert(f.mac);
  }
  return failed;
}

void Registry::Sweep(Time now) {
  Writes w;
  std::optional<Refusals> told;
  {
    std::unique_lock lock(mu_);
    std::vector<Device> changed;
    for (const auto& [mac, rec] : devices_) {
      const Device& d = *rec;
      // Placeholders never had a reply to age from; only Forget removes them.
      if (isZero(d.LastSeen) || d.Planned) continue;
      const auto age = now - d.LastSeen;
      State target;
      // The longer limit is tested first, since an age past it also passes the stale one. A device
      // unheard for long enough goes straight to Offline.
      if (age >= kOfflineAfter) {
        target = State::Offline;
      } else if (age >= kStaleAfter) {
        target = State::Stale;
      } else {
        continue;
      }
      // Offline does not go back to Stale; only an accepted reply brings the device back, as
      // Online.
      if (d.State == target || (d.State == State::Offline && target == State::Stale)) continue;
      changed.push_back(d);
      changed.back().State = target;
      // A record held in memory only ages there: no row to update, nothing to log.
      if (provisional_.contains(mac)) continue;

      const std::string msg = "no reply for " + formatSeconds(age);
      Event e = target == State::Stale
                    ? newEvent(kInfo, "device.stale", msg)
                    : newEvent(d.Expected ? kError : kWarn, "device.offline", msg);
      e.TS = now;
      e.MAC = d.MAC;
      w.Presence.push_back({d.MAC, target, d.LastSeen});
      w.Events.push_back(std::move(e));
    }
    // Committed after the walk: commit replaces entries of the table being walked.
    for (auto& d : changed) commit(std::move(d), false);
    // Refusal restarts an expired window by itself; dropping it here keeps the table from growing
    // with every address ever heard.
    std::erase_if(newBySource_, [&](const auto& e) { return now - e.second.start >= kNewWindow; });
    std::erase_if(moves_, [&](const auto& e) { return now >= e.second.until; });
    limit_.flush(now, w.Events);
    told = refusalsToLog(now);
  }
  write(w);
  if (told) logRefusals(*told);
}

std::vector<Device> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  // Copies only the Device part of each record, without its JSON. Records shares the pointers
  // instead and copies no fields.
  for (const auto& [mac, rec] : devices_) out.push_back(*rec);
  return out;
}

std::vector<Update> Registry::Records() const {
  std::shared_lock lock(mu_);
  std::vector<Update> out;
  out.reserve(devices_.size());
  for (const auto& [mac, rec] : devices_) out.push_back(rec);
  return out;
}

std::string ListJSON(std::vector<Update> records) {
  // The MAC breaks ties between equal labels, so the order does not depend on how the records came
  // in.
  std::sort(records.begin(), records.end(), [](const Update& a, const Update& b) {
    if (const int c = a->Label().compare(b->Label()); c != 0) return c < 0;
    return a->MAC < b->MAC;
  });
  // Two brackets plus a comma per record: texts of 400 and 500 bytes reserve 904 and use 903, so
  // the string does not grow while being filled.
  size_t size = 2;
  for (const auto& r : records) size += r->json.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += records[i]->json;
  }
  out += ']';
  return out;
}

// Returns the cached text while no commit or removal has happened since it was built. Otherwise it
// gathers the pointers under the shared lock and builds after releasing it, so sorting and joining
// do not delay replies. Two readers may build the same version at once.
std::shared_ptr<const std::string> Registry::Listing() const {
  std::vector<Update> records;
  uint64_t version = 0;
  {
    std::shared_lock lock(mu_);
    version = version_ + 1;  // 0 stands for "never built"
    {
      std::lock_guard cached(listingMu_);
      if (listing_ && listingVersion_ == version) return listing_;
    }
    records.reserve(devices_.size());
    for (const auto& [mac, rec] : devices_) records.push_back(rec);
  }
  auto built = std::make_shared<const std::string>(ListJSON(std::move(records)));
  std::lock_guard cached(listingMu_);
  // Readers of an older version may finish after readers of a newer one: keep the newest.
  if (version >= listingVersion_) {
    listing_ = built;
    listingVersion_ = version;
  }
  return built;
}

Registry::Census Registry::Count() const {
  std::shared_lock lock(mu_);
  Census c{.devices = devices_.size()};
  for (const auto& [mac, rec] : devices_) c.online += rec->State == State::Online;
  return c;
}

std::optional<Device> Registry::Get(std::string_view mac) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(macKey(mac));
  if (it == devices_.end()) return std::nullopt;
  return Device(*it->second);
}

// The spelling the record is held under, which can differ from the caller's; Forget needs it to
// name the row in the store.
std::optional<std::string> Registry::StoredMAC(std::string_view mac) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(macKey(mac));
  if (it == devices_.end()) return std::nullopt;
  return it->second->MAC;
}

std::vector<IPv4> Registry::KnownAddrs() const {
  std::shared_lock lock(mu_);
  std::vector<IPv4> out;
  for (const auto& [mac, rec] : devices_) {
    if (rec->Adopted && rec->LastIP.valid()) out.push_back(rec->LastIP);
  }
  return out;
}

// Nothing is sent for records that already exist. A caller wanting both should subscribe before
// reading Records, or a change in between is missed.
Subscription Registry::Subscribe() {
  auto q = std::make_shared<UpdateQueue>();
  std::lock_guard lock(hub_->mu);
  const uint64_t id = hub_->nextID++;
  hub_->subs.emplace(id, q);
  return Subscription(hub_, id, std::move(q));
}

// Runs under the registry's lock and holds the hub's mutex across each offer, so whatever an offer
// calls must not come back for either.
void Registry::publish(const Update& u, bool urgent) {
  std::lock_guard lock(hub_->mu);
  for (auto& [id, q] : hub_->subs) q->offer(u, urgent);
}

// True when a known device's MAC answers from another address within kMoveAfter of its last
// accepted reply. Such replies leave LastSeen alone, so once the known address has been silent
// that long, the next one is taken as a move.
bool Registry::claimedFromElsewhere(const Device& d, IPv4 from, Time now) {
  if (!from.valid() || !d.LastIP.valid() || from == d.LastIP || isZero(d.LastSeen)) return false;
  // An expected move is used up by the first reply from its address, in time or not; a late one
  // falls through to the silence test.
  if (auto it = moves_.find(macKey(d.MAC)); it != moves_.end() && it->second.to == from) {
    const bool asked = now < it->second.until;
    moves_.erase(it);
    if (asked) return false;
  }
  return now - d.LastSeen < kMoveAfter;
}

// Unknown devices are ignored, and a second call replaces the first address and deadline. Entries
// that no reply uses are removed by Sweep.
void Registry::ExpectMove(std::string_view mac, IPv4 addr) {
  std::unique_lock lock(mu_);
  if (!devices_.contains(macKey(mac))) return;
  moves_[macKey(mac)] = Move{addr, clock_.now() + kExpectMoveFor};
}

// Not a plain question: a true answer records now as the last sample time, so ask only when the
// sample will be queued.
bool Registry::dueForSample(const std::string& mac, Time now) {
  auto [it, isNew] = lastSample_.try_emplace(macKey(mac), now);
  if (isNew) return true;
  if (now - it->second < kSampleEvery) return false;
  it->second = now;
  return true;
}

// Runs after the registry's lock is released, when memory and subscribers already have the change.
// A failed save does not undo it: the error is returned and the MAC marked, so the next accepted
// reply writes the whole row. An unknown MAC gives no change and counts as success.
Result<> Registry::saveAfterChange(const std::optional<Change>& changed) {
  if (!changed) return {};
  const Device& d = changed->d;
  auto saved = store_.SaveDevice(d);
  {
    std::lock_guard lock(unsavedMu_);
    if (saved) {
      unsaved_.erase(d.MAC);
    } else {
      unsaved_.insert(d.MAC);
    }
  }
  // What a record held in memory only never wrote follows its row; a sample needs the row.
  Writes rest{.Events = changed->promoted.Events};
  if (saved) rest.Samples = changed->promoted.Samples;
  (void)write(rest);
  return saved;
}

template <typename F>
std::optional<Registry::Change> Registry::edit(std::string_view mac, F&& f) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(macKey(mac));
  if (it == devices_.end()) return std::nullopt;
  Change c{.d = *it->second};
  f(c.d);
  // A user's edit keeps a record that answered only once: it is stored from now on.
  if (provisional_.contains(it->first)) promote(c.d, c.promoted);
  commit(c.d, true);
  return c;
}

Result<> Registry::SetAdopted(std::string_view mac, bool adopted) {
  return saveAfterChange(edit(mac, [&](Device& d) { d.Adopted = adopted; }));
}

Result<> Registry::SetName(std::string_view mac, std::string name) {
  // Moving the name out is fine because edit calls the function at most once.
  return saveAfterChange(edit(mac, [&](Device& d) { d.Name = std::move(name); }));
}

Result<> Registry::NoteConfig(std::string_view mac, uint32_t rev, uint32_t hash) {
  // Hash 0 stands for "no configuration known", and fold skips its comparison on it, so there is
  // nothing to note.
  if (hash == 0) return {};
  return saveAfterChange(edit(mac, [&](Device& d) {
    d.CfgRev = rev;
    d.CfgHash = hash;
  }));
}

// Stores records that have answered only once, as a second reply would. Others are skipped, and so
// is a MAC listed twice, since the first pass has already promoted it. No commit is needed because
// no field changes. Only a failed row is returned as an error; other failures are logged by write.
Result<> Registry::Keep(std::span<const std::string> macs) {
  Writes w;
  {
    std::unique_lock lock(mu_);
    for (const auto& mac : macs) {
      const std::string key = macKey(mac);
      if (!provisional_.contains(key)) continue;
      const Device d = *devices_.at(key);
      promote(d, w);
      w.Devices.push_back(d);
    }
  }
  for (const auto& f : write(w))
    if (f.op == "save device") return fail(f.err);
  return {};
}

Result<> Registry::Keep(std::string_view mac) {
  const std::string one(mac);
  return Keep(std::span(&one, 1));
}

Result<Removed> Registry::Forget(std::string_view mac) {
  {
    std::unique_lock lock(mu_);
    // Held in memory only: the store has nothing of it to remove.
    if (const std::string key = macKey(mac); provisional_.contains(key)) {
      dropOnce(key, true);
      return Removed{};
    }
  }
  // The store holds the record under the MAC as the registry does.
  auto removed = store_.ForgetDevice(StoredMAC(mac).value_or(std::string(mac)));
  // The store goes first: if it fails, the registry still has the device and nothing is announced.
  if (!removed) return removed;
  std::unique_lock lock(mu_);
  Device gone;
  // Looked up again because the lock was released during the store call. If the registry has no
  // such record, the removal is still published, under the MAC as given.
  if (auto it = devices_.find(macKey(mac)); it != devices_.end()) {
    gone = *it->second;
    devices_.erase(it);
    ++version_;
  } else {
    gone.MAC = std::string(mac);
  }
  // lastSample_ keeps the device's last sample time: one rediscovered within the minute
  // stores no second sample.
  gone.Removed = true;
  publish(std::make_shared<const Record>(std::move(gone)), true);
  return removed;
}

Result<> Registry::AddKnown(Device d) {
  if (d.MAC.empty()) return fail("a device needs a MAC");
  if (auto mac = discovery::canonicalMAC(d.MAC)) d.MAC = std::move(*mac);
  d.Planned = false;
  d.State = State::NeverSeen;
  return add(std::move(d));
}

Result<> Registry::AddPlanned(Device d) {
  d.Planned = true;
  d.State = State::Planned;
  return add(std::move(d));
}

// Lookup and commit share one lock, so of two adds for the same MAC the second fails. A store
// error is returned but the device stays in the registry.
Result<> Registry::add(Device d) {
  if (isZero(d.FirstSeen)) d.FirstSeen = clock_.now();
  {
    std::unique_lock lock(mu_);
    if (auto it = devices_.find(macKey(d.MAC)); it != devices_.end())
      return fail("a device already exists under {}", it->second->MAC);
    // Passes a copy, because d is still needed for the save below.
    commit(d, true);
  }
  return saveAfterChange(Change{.d = std::move(d)});
}

// Replaces a placeholder's held configuration. That text is not part of the device's JSON, so
// subscribers get an update whose JSON reads as before.
Result<> Registry::UpdatePlanned(std::string_view mac, std::string config) {
  std::optional<Change> changed;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(macKey(mac));
    if (it == devices_.end()) {
      return fail(ErrNoSuchDevice.retold(fmt::format("no such device: {}", mac)));
    }
    if (!it->second->Planned) {
      return fail("{} is a real device, not a placeholder", it->second->Label());
    }
    Device d = *it->second;
    d.PlanConfig = std::move(config);
    changed = Change{.d = d};
    commit(std::move(d), true);
  }
  return saveAfterChange(changed);
}

}  // namespace corvane::device
