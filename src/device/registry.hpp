// Registry: the fleet in memory, one Device per MAC.
//
// Fed by discovery replies (Observe), aged by a periodic Sweep, edited by the API (names,
// adoption, configuration notes, placeholders, forgetting) and mirrored to a Store. Every
// change to a record is published to subscribers as an immutable copy; presence changes
// and notable differences between replies become events in the store's log, and at most
// one telemetry sample per device per minute is stored.
//
// Ownership: the registry owns its records and hands out copies. It keeps references to
// the Store, the Clock and (a copy of) the Logger it is given; the store and the clock must
// outlive it.
//
// Thread-safety: every method may be called from any thread. Reads (List, Get, KnownAddrs)
// share a reader/writer lock; changes take it exclusively, publish while holding it
// (offers that never wait, so a stalled subscriber cannot block discovery) and write to
// the store only after releasing it. Two changes to one record may therefore reach the
// store in another order than they were made; the in-memory record is the authority.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/queue.hpp"
#include "device/device.hpp"
#include "device/store.hpp"
#include "discovery/protocol.hpp"

namespace corvane::device {

inline constexpr std::chrono::seconds kStaleAfter{30};
inline constexpr std::chrono::seconds kOfflineAfter{90};
inline constexpr std::chrono::seconds kSampleEvery{60};
inline constexpr size_t kSubscriberQueue = 64;

// One published record. Shared by every subscriber and never changed after publishing.
using Update = std::shared_ptr<const Device>;
using UpdateQueue = BoundedQueue<Update>;

// A subscriber's end of the registry's fan-out. Cancelling (explicitly or by destruction)
// unregisters it and closes its queue, so a consumer waiting in pop() wakes and finished()
// turns true once the queue is drained. Safe to cancel after the registry is gone.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // The copies published since subscribing; a full queue (64) drops new copies.
  [[nodiscard]] UpdateQueue& updates() { return *queue_; }
  // Idempotent.
  void cancel();

 private:
  friend class Registry;
  struct Hub;
  Subscription(std::weak_ptr<Hub> hub, uint64_t id, std::shared_ptr<UpdateQueue> q)
      : hub_(std::move(hub)), id_(id), queue_(std::move(q)) {}

  std::weak_ptr<Hub> hub_;
  uint64_t id_ = 0;
  std::shared_ptr<UpdateQueue> queue_;
};

class Registry;

// Makes a registry over the store, loading every record from it: placeholders as
// "planned", everything else as "never_seen" whatever state was stored; LastSeen and
// FirstSeen stay as stored. A load error is returned and no registry is made. The log
// defaults to standard error at info level.
[[nodiscard]] Result<std::unique_ptr<Registry>> NewRegistry(Store& store, const Clock& clock,
                                                            Logger log = Logger());

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Folds one discovery reply in; a reply without a MAC is ignored. The reply's ReceivedAt
  // is the time of everything it causes (the clock's time when it is zero). Store failures
  // are logged; the in-memory record keeps the change.
  void Observe(const discovery::Reply& r);
  // Ages every record that has been seen: stale from 30 s without a reply, offline from
  // 90 s. An offline record only comes back through a reply.
  void Sweep(Time now);

  // Copies of every record, in no particular order.
  [[nodiscard]] std::vector<Device> List() const;
  [[nodiscard]] std::optional<Device> Get(std::string_view mac) const;
  // LastIP of every adopted record with a valid address, for unicast probing.
  [[nodiscard]] std::vector<IPv4> KnownAddrs() const;

  [[nodiscard]] Subscription Subscribe();

  // An unknown MAC is no error and changes nothing. The store's error is returned after
  // the in-memory change.
  [[nodiscard]] Result<> SetAdopted(std::string_view mac, bool adopted);
  [[nodiscard]] Result<> SetName(std::string_view mac, std::string name);
  // A hash of 0 carries no information and does nothing at all.
  [[nodiscard]] Result<> NoteConfig(std::string_view mac, uint32_t rev, uint32_t hash);

  // Asks the store first; its failure (ErrNoSuchDevice included) leaves the registry
  // unchanged. Subscribers get a copy of the record with Removed set.
  [[nodiscard]] Result<Removed> Forget(std::string_view mac);

  // A device known before it answers: "never_seen" until its first reply.
  [[nodiscard]] Result<> AddKnown(Device d);
  // A placeholder (the caller gives it a PlannedKey): "planned" until it is forgotten.
  [[nodiscard]] Result<> AddPlanned(Device d);
  // Replaces the configuration held for a placeholder; real devices are refused.
  [[nodiscard]] Result<> UpdatePlanned(std::string_view mac, std::string config);

 private:
  friend Result<std::unique_ptr<Registry>> NewRegistry(Store&, const Clock&, Logger);
  struct PresenceChange;

  Registry(Store& store, const Clock& clock, Logger log);
  Result<> add(Device d);
  // Both expect the exclusive lock to be held.
  void publish(const Device& d);
  bool dueForSample(const std::string& mac, Time now);
  Result<> saveAfterChange(const std::optional<Device>& changed);
  void saveEvent(const Event& e);

  Store& store_;
  const Clock& clock_;
  Logger log_;
  ThrottledLog storeErrors_{log_};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::string, Time> lastSample_;  // by MAC; Forget leaves it alone
  std::shared_ptr<Subscription::Hub> hub_;
};

}  // namespace corvane::device
