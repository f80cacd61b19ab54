#include "device/registry.hpp"

#include <mutex>
#include <utility>

#include "common/duration.hpp"

namespace corvane::device {

// The subscriber table lives apart from the registry so a Subscription can outlive it.
// Its mutex is only ever taken after the registry's (publish) or alone (cancel).
struct Subscription::Hub {
  std::mutex mu;
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<UpdateQueue>> subs;
};

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    cancel();
    hub_ = std::move(o.hub_);
    id_ = o.id_;
    queue_ = std::move(o.queue_);
  }
  return *this;
}

void Subscription::cancel() {
  if (auto hub = hub_.lock()) {
    std::lock_guard lock(hub->mu);
    hub->subs.erase(id_);
  }
  hub_.reset();
  if (queue_) queue_->close();
}

namespace {

Event newEvent(std::string_view level, std::string_view kind, std::string msg) {
  return Event{.Level = std::string(level), .Kind = std::string(kind), .Msg = std::move(msg)};
}

}  // namespace

// A presence change found by Sweep, written to the store once the lock is released.
struct Registry::PresenceChange {
  std::string mac;
  State state;
  Time lastSeen;
  Event event;
};

Registry::Registry(Store& store, const Clock& clock, Logger log)
    : store_(store),
      clock_(clock),
      log_(std::move(log)),
      hub_(std::make_shared<Subscription::Hub>()) {}

Registry::~Registry() = default;

Result<std::unique_ptr<Registry>> NewRegistry(Store& store, const Clock& clock, Logger log) {
  auto loaded = store.LoadDevices();
  if (!loaded) return fail(loaded.error());
  std::unique_ptr<Registry> r(new Registry(store, clock, std::move(log)));
  for (auto& d : *loaded) {
    d.State = d.Planned ? State::Planned : State::NeverSeen;
    std::string mac = d.MAC;
    r->devices_.insert_or_assign(std::move(mac), std::move(d));
  }
  return r;
}

void Registry::Observe(const discovery::Reply& r) {
  // The MAC is the record's key for good: a reply whose "mac" is not one is dropped.
  if (!discovery::validMAC(r.MAC)) return;
  const Time now = isZero(r.ReceivedAt) ? clock_.now() : r.ReceivedAt;
  const IPv4 addr = r.Addr();

  std::vector<Event> events;
  Device copy;
  bool sample = false;
  {
    std::unique_lock lock(mu_);
    auto [it, isNew] = devices_.try_emplace(r.MAC);
    Device& d = it->second;
    if (isNew) {
      d.MAC = r.MAC;
      d.FirstSeen = now;
      d.State = State::NeverSeen;
      events.push_back(
          newEvent(kInfo, "device.discovered", fmt::format("{} {} at {}", r.Fixture, r.ID, addr)));
    }
    if (addr.valid() && addr != d.LastIP) {
      if (d.LastIP.valid()) {
        events.push_back(
            newEvent(kWarn, "device.ip_changed", fmt::format("{} -> {}", d.LastIP, addr)));
      }
      d.LastIP = addr;
    }
    if (!r.FW.empty() && !d.FW.empty() && r.FW != d.FW) {
      events.push_back(newEvent(kInfo, "device.fw_changed", fmt::format("{} -> {}", d.FW, r.FW)));
    }
    if (r.UptimeSec < d.UptimeSec) {
      events.push_back(
          newEvent(kWarn, "device.rebooted", "uptime went backwards; config may have changed"));
    }
    if (r.CfgHash != 0 && d.CfgHash != 0 && r.CfgHash != d.CfgHash) {
      events.push_back(
          newEvent(kWarn, "device.reconfigured",
                   fmt::format("configuration changed on the device (revision {} -> {})", d.CfgRev,
                               r.CfgRev)));
    }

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

    if (d.State != State::Online) {
      events.push_back(newEvent(kInfo, "device.online", "online"));
      d.State = State::Online;
    }
    sample = dueForSample(d.MAC, now);
    copy = d;
    publish(copy);
  }

  if (auto saved = store_.SaveDevice(copy); !saved) {
    storeErrors_.error("store write failed", "save device", saved.error());
  }
  for (auto& e : events) {
    e.TS = now;
    e.MAC = copy.MAC;
    saveEvent(e);
  }
  if (sample) {
    Sample s{.MAC = copy.MAC,
             .TS = now,
             .Temp = copy.Temp,
             .RSSI = copy.RSSI,
             .FPS = copy.FPS,
             .UptimeSec = copy.UptimeSec};
    if (auto stored = store_.AppendSample(s); !stored) {
      storeErrors_.error("store write failed", "append sample", stored.error());
    }
  }
}

void Registry::Sweep(Time now) {
  std::vector<PresenceChange> changes;
  {
    std::unique_lock lock(mu_);
    for (auto& [mac, d] : devices_) {
      // Placeholders never had a reply to age from; only Forget removes them.
      if (isZero(d.LastSeen) || d.Planned) continue;
      const auto age = now - d.LastSeen;
      State target;
      if (age >= kOfflineAfter) {
        target = State::Offline;
      } else if (age >= kStaleAfter) {
        target = State::Stale;
      } else {
        continue;
      }
      if (d.State == target || (d.State == State::Offline && target == State::Stale)) continue;

      d.State = target;
      publish(d);
      const std::string msg = "no reply for " + formatSeconds(age);
      Event e = target == State::Stale
                    ? newEvent(kInfo, "device.stale", msg)
                    : newEvent(d.Expected ? kError : kWarn, "device.offline", msg);
      e.TS = now;
      e.MAC = mac;
      changes.push_back({mac, target, d.LastSeen, std::move(e)});
    }
  }
  for (const auto& c : changes) {
    if (auto saved = store_.SaveState(c.mac, c.state, c.lastSeen); !saved) {
      storeErrors_.error("store write failed", "save state", saved.error());
    }
    saveEvent(c.event);
  }
}

std::vector<Device> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [mac, d] : devices_) out.push_back(d);
  return out;
}

std::optional<Device> Registry::Get(std::string_view mac) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(std::string(mac));
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<IPv4> Registry::KnownAddrs() const {
  std::shared_lock lock(mu_);
  std::vector<IPv4> out;
  for (const auto& [mac, d] : devices_) {
    if (d.Adopted && d.LastIP.valid()) out.push_back(d.LastIP);
  }
  return out;
}

Subscription Registry::Subscribe() {
  auto q = std::make_shared<UpdateQueue>(kSubscriberQueue);
  std::lock_guard lock(hub_->mu);
  const uint64_t id = hub_->nextID++;
  hub_->subs.emplace(id, q);
  return Subscription(hub_, id, std::move(q));
}

void Registry::publish(const Device& d) {
  std::lock_guard lock(hub_->mu);
  if (hub_->subs.empty()) return;
  auto update = std::make_shared<const Device>(d);
  for (auto& [id, q] : hub_->subs) q->tryPush(update);
}

bool Registry::dueForSample(const std::string& mac, Time now) {
  auto [it, isNew] = lastSample_.try_emplace(mac, now);
  if (isNew) return true;
  if (now - it->second < kSampleEvery) return false;
  it->second = now;
  return true;
}

Result<> Registry::saveAfterChange(const std::optional<Device>& changed) {
  if (!changed) return {};
  return store_.SaveDevice(*changed);
}

void Registry::saveEvent(const Event& e) {
  if (auto stored = store_.AppendEvent(e); !stored) {
    storeErrors_.error("store write failed", "append event", stored.error());
  }
}

Result<> Registry::SetAdopted(std::string_view mac, bool adopted) {
  std::optional<Device> changed;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(std::string(mac));
    if (it == devices_.end()) return {};
    it->second.Adopted = adopted;
    publish(it->second);
    changed = it->second;
  }
  return saveAfterChange(changed);
}

Result<> Registry::SetName(std::string_view mac, std::string name) {
  std::optional<Device> changed;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(std::string(mac));
    if (it == devices_.end()) return {};
    it->second.Name = std::move(name);
    publish(it->second);
    changed = it->second;
  }
  return saveAfterChange(changed);
}

Result<> Registry::NoteConfig(std::string_view mac, uint32_t rev, uint32_t hash) {
  if (hash == 0) return {};
  std::optional<Device> changed;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(std::string(mac));
    if (it == devices_.end()) return {};
    it->second.CfgRev = rev;
    it->second.CfgHash = hash;
    publish(it->second);
    changed = it->second;
  }
  return saveAfterChange(changed);
}

Result<Removed> Registry::Forget(std::string_view mac) {
  auto removed = store_.ForgetDevice(mac);
  if (!removed) return removed;
  std::unique_lock lock(mu_);
  Device gone;
  if (auto it = devices_.find(std::string(mac)); it != devices_.end()) {
    gone = std::move(it->second);
    devices_.erase(it);
  } else {
    gone.MAC = std::string(mac);
  }
  // lastSample_ keeps the device's last sample time: one rediscovered within the minute
  // stores no second sample.
  gone.Removed = true;
  publish(gone);
  return removed;
}

Result<> Registry::AddKnown(Device d) {
  if (d.MAC.empty()) return fail("a device needs a MAC");
  d.Planned = false;
  d.State = State::NeverSeen;
  return add(std::move(d));
}

Result<> Registry::AddPlanned(Device d) {
  d.Planned = true;
  d.State = State::Planned;
  return add(std::move(d));
}

Result<> Registry::add(Device d) {
  if (isZero(d.FirstSeen)) d.FirstSeen = clock_.now();
  {
    std::unique_lock lock(mu_);
    auto [it, isNew] = devices_.try_emplace(d.MAC, d);
    if (!isNew) return fail("a device already exists under {}", d.MAC);
    publish(it->second);
  }
  return store_.SaveDevice(d);
}

Result<> Registry::UpdatePlanned(std::string_view mac, std::string config) {
  std::optional<Device> changed;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(std::string(mac));
    if (it == devices_.end()) {
      return fail(ErrNoSuchDevice.retold(fmt::format("no such device: {}", mac)));
    }
    if (!it->second.Planned) {
      return fail("{} is a real device, not a placeholder", it->second.Label());
    }
    it->second.PlanConfig = std::move(config);
    publish(it->second);
    changed = it->second;
  }
  return saveAfterChange(changed);
}

}  // namespace corvane::device
