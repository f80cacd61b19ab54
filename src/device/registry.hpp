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
// A record that has answered once and that nothing holds (not adopted, named or configured
// by the operator, in no group, holding no configuration) lives in memory only: it is
// written to the store, with the events and the sample its first reply would have written,
// once it answers again or once something takes hold of it (Keep, an edit). Until then it is
// shown and aged like any other, but never loaded again after a restart, and it is the
// first to go when discovery reaches its ceiling. Anyone can send a reply naming any MAC,
// and a stranger's one-off replies must not fill the store or lock real hardware out.
//
// Every record is held as an immutable Record that carries its encoded JSON: a change makes
// a new Record (encoded once), which is what subscribers receive and what the API's device
// list and stream snapshot are assembled from, without re-encoding the fleet.
//
// Thread-safety: every method may be called from any thread. Reads (List, Get, Records,
// KnownAddrs) share a reader/writer lock; changes take it exclusively, publish while
// holding it (offers that never wait, so a stalled subscriber cannot block discovery) and
// write to the store only after releasing it. Two changes to one record may therefore
// reach the store in another order than they were made; the in-memory record is the
// authority. ObserveAll folds a whole batch of replies under one lock and writes the
// batch's rows, events and samples through one Store::Write (one transaction).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/queue.hpp"
#include "device/device.hpp"
#include "device/event_limit.hpp"
#include "device/store.hpp"
#include "discovery/protocol.hpp"

namespace corvane::device {

inline constexpr std::chrono::seconds kStaleAfter{30};
inline constexpr std::chrono::seconds kOfflineAfter{90};
inline constexpr std::chrono::seconds kSampleEvery{60};
// A device answering at its address keeps it: a reply for its MAC from another address
// moves it there only once it has been silent this long (as long as it takes to go stale),
// so a stranger claiming the MAC of a working device cannot take its place.
inline constexpr std::chrono::seconds kMoveAfter = kStaleAfter;
// How long a move the manager itself asked for (ExpectMove) stands.
inline constexpr std::chrono::seconds kExpectMoveFor{180};
// New devices one source address may bring in within a minute. A node or a controller with
// a MAC per output brings several at once; a flood of made-up MACs from one host is held
// to this, and known devices are never refused.
inline constexpr int kNewPerSource = 8;
inline constexpr std::chrono::seconds kNewWindow{60};
// The most records discovery makes: well above the largest fleet, and the bound that holds
// when the made-up MACs come from made-up addresses too. Devices added by hand (AddKnown,
// AddPlanned) count towards it but are never refused. At the ceiling a new device takes
// the place of the oldest record that answered only once and that nothing holds; only when
// there is none is it refused.
inline constexpr size_t kMaxDevices = 10000;
// Refused devices are counted at once and logged at most this often.
inline constexpr std::chrono::seconds kRefusalLogEvery{60};

// The registry's bounds; the daemon takes the defaults, a test may shrink them.
struct RegistryLimits {
  size_t maxDevices = kMaxDevices;
};

// One state of a device as published: the record and its JSON object (device/json.hpp).
// Shared by every subscriber and reader and never changed after it is made.
struct Record : Device {
  Record() = default;
  explicit Record(Device d);
  std::string json;
};
using Update = std::shared_ptr<const Record>;

// A subscriber's queue of device states. It keeps the latest state per device: a newer
// state of a device replaces one not yet taken (in its place), so it holds at most one
// entry per device and nothing is ever dropped. Urgent states (a user's change: name,
// adoption, configuration, placeholders, forgetting) are taken before the others; a
// device with an urgent state waiting stays urgent when a newer plain state replaces it.
//
// Thread-safe for any number of producers and consumers; offers never wait. close() wakes
// waiting consumers; what is queued can still be taken.
class Mailbox {
 public:
  // Queues u for its MAC; false only when the mailbox is closed.
  bool offer(Update u, bool urgent);
  [[nodiscard]] std::optional<Update> tryPop();
  // Waits up to timeout for a state; empty when none came or the mailbox is closed and empty.
  [[nodiscard]] std::optional<Update> pop(std::chrono::milliseconds timeout);
  // Up to max states, urgent ones first, without waiting.
  [[nodiscard]] std::vector<Update> take(size_t max);
  struct Item {
    Update u;
    bool urgent = false;
  };
  // The same, with whether each state is urgent.
  [[nodiscard]] std::vector<Item> takeItems(size_t max);
  // Waits up to timeout for a state; whether one waits.
  bool wait(std::chrono::milliseconds timeout);
  void close();
  [[nodiscard]] bool finished() const;
  [[nodiscard]] bool closed() const;
  // Devices with a state waiting.
  [[nodiscard]] size_t size() const;
  // Whether an urgent state waits (a user's change, to be taken before the others).
  [[nodiscard]] bool hasUrgent() const;
  // Run (outside the lock) after each offer and on close.
  void setNotify(std::function<void()> fn);

 private:
  struct Slot {
    Update u;
    bool urgent = false;
    uint64_t gen = 0;  // which lane entry is the live one
  };
  std::optional<Item> popLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Slot> pending_;
  // Lanes of (MAC, gen); an entry whose gen no longer matches its slot is skipped.
  std::deque<std::pair<std::string, uint64_t>> urgent_, plain_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
};
using UpdateQueue = Mailbox;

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

  // The states published since subscribing, the latest per device.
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

// The key of a MAC in the registry's tables. A hardware MAC in any spelling a device may
// send ("e8-31-cd-12-34-56", "E8:31:CD:12:34:56") keys by its canonical form
// (discovery::canonicalMAC), which is also the form every record, the store and the device
// routes hold: one record per device, since a second record of the same hardware would
// split its history. Any other text (a placeholder's key) keys by its upper case and is
// otherwise kept as given.
[[nodiscard]] std::string macKey(std::string_view mac);

// The records' JSON as one array, sorted by label (ties by MAC).
[[nodiscard]] std::string ListJSON(std::vector<Update> records);

// Makes a registry over the store, loading every record from it: placeholders as
// "planned", everything else as "never_seen" whatever state was stored; LastSeen and
// FirstSeen stay as stored. The store holds hardware MACs in their canonical form (its
// migrations folded older spellings of one device into one record), so a stored key that
// collides with another can only be a text that is no hardware MAC in two letter cases: it
// loads as the one seen first, the other stays in the store, unused, and is logged. A load
// error is returned and no registry is made. The log defaults to standard error at info
// level; the limits are there for tests.
[[nodiscard]] Result<std::unique_ptr<Registry>> NewRegistry(Store& store, const Clock& clock,
                                                            Logger log = Logger(),
                                                            RegistryLimits limits = {});

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Folds one discovery reply in; a reply without a MAC is ignored. The reply's ReceivedAt
  // is the time of everything it causes (the clock's time when it is zero). Store failures
  // are logged; the in-memory record keeps the change.
  //
  // The device is reached where its reply came from (Reply::Addr), never at the address
  // the payload claims, which is only shown (ReportedIP). A reply for a known MAC from
  // another address while the device still answers at its own (kMoveAfter) changes
  // nothing but an event: the device stays where it is. A reply with a new MAC is refused
  // (counted, and logged once a minute) when its source has brought kNewPerSource new
  // devices within the minute, or when the registry holds kMaxDevices records that are all
  // held; otherwise it makes a record in memory only (see above), which its second reply
  // stores. A device's events about its address, reboots, firmware and configuration are
  // limited (EventLimit).
  void Observe(const discovery::Reply& r);
  // Observe for each reply in order, under one lock, with one Store::Write for the lot. A
  // reply that changes nothing but presence and telemetry writes only the presence (state
  // and last_seen) of its row. Returns the MAC of each reply that was folded in, as the
  // record holds it, in order (a device answering twice is there twice).
  std::vector<std::string> ObserveAll(std::span<const discovery::Reply> replies);
  // Ages every record that has been seen: stale from 30 s without a reply, offline from
  // 90 s. An offline record only comes back through a reply. Also writes the summaries of
  // events left out in minutes that are over, and logs refusals not yet told.
  void Sweep(Time now);

  // Copies of every record, in no particular order.
  [[nodiscard]] std::vector<Device> List() const;
  // Every operation that takes a MAC matches it in any spelling a device may send (macKey).
  [[nodiscard]] std::optional<Device> Get(std::string_view mac) const;
  // The MAC as the record holds it (and the store keys it), for a MAC in any spelling.
  [[nodiscard]] std::optional<std::string> StoredMAC(std::string_view mac) const;
  // The current state of every record, shared rather than copied, in no particular order.
  [[nodiscard]] std::vector<Update> Records() const;
  // ListJSON of every record, built once per change of the registry and shared by every
  // reader until the next one.
  [[nodiscard]] std::shared_ptr<const std::string> Listing() const;
  struct Census {
    size_t devices = 0;
    size_t online = 0;
  };
  [[nodiscard]] Census Count() const;
  // New devices refused since the registry was made (see Observe).
  [[nodiscard]] uint64_t NewDevicesRefused() const { return refused_.load(); }
  // LastIP of every adopted record with a valid address, for unicast probing.
  [[nodiscard]] std::vector<IPv4> KnownAddrs() const;

  [[nodiscard]] Subscription Subscribe();

  // The manager has just told the device to take addr (a network write): for the next
  // kExpectMoveFor its replies from there move it at once, rather than waiting out
  // kMoveAfter as another host's claim to its MAC would. An unknown MAC is no error.
  void ExpectMove(std::string_view mac, IPv4 addr);

  // An unknown MAC is no error and changes nothing. The store's error is returned after
  // the in-memory change.
  [[nodiscard]] Result<> SetAdopted(std::string_view mac, bool adopted);
  [[nodiscard]] Result<> SetName(std::string_view mac, std::string name);
  // A hash of 0 carries no information and does nothing at all.
  [[nodiscard]] Result<> NoteConfig(std::string_view mac, uint32_t rev, uint32_t hash);

  // Asks the store first; its failure (ErrNoSuchDevice included) leaves the registry
  // unchanged. A record held in memory only has nothing stored and just goes. Subscribers
  // get a copy of the record with Removed set.
  [[nodiscard]] Result<Removed> Forget(std::string_view mac);

  // Something is about to refer to these devices in the store (a group, a configuration
  // held or read, a project): a record that has answered only once is written now, with
  // what its first reply would have written, and is never let go of after. Unknown MACs and
  // records already stored are no error. The error is the store's, for a row that could not
  // be written; the caller's own write to that row would not find it.
  [[nodiscard]] Result<> Keep(std::span<const std::string> macs);
  [[nodiscard]] Result<> Keep(std::string_view mac);

  // A device known before it answers: "never_seen" until its first reply. A hardware MAC is
  // taken in its canonical form.
  [[nodiscard]] Result<> AddKnown(Device d);
  // A placeholder (the caller gives it a PlannedKey): "planned" until it is forgotten.
  [[nodiscard]] Result<> AddPlanned(Device d);
  // Replaces the configuration held for a placeholder; real devices are refused.
  [[nodiscard]] Result<> UpdatePlanned(std::string_view mac, std::string config);

 private:
  friend Result<std::unique_ptr<Registry>> NewRegistry(Store&, const Clock&, Logger,
                                                       RegistryLimits);

  Registry(Store& store, const Clock& clock, Logger log, RegistryLimits limits);
  Result<> add(Device d);
  // All three expect the exclusive lock to be held. commit makes the record's new state,
  // stores it under its MAC and publishes it.
  void commit(Device d, bool urgent);
  void publish(const Update& u, bool urgent);
  bool dueForSample(const std::string& mac, Time now);
  // Folds one reply; the lock is held. The record's MAC when the reply was folded in.
  std::optional<std::string> fold(const discovery::Reply& r, Writes& w);
  // The record d, held in memory only, is stored from now on: w gets what its first reply
  // would have written (events and sample at FirstSeen); the caller adds the row. The lock
  // is held.
  void promote(const Device& d, Writes& w);
  // Removes the record under key if it is held in memory only, and tells subscribers; the
  // lock is held. key is a copy: the caller's may live in the table it erases from.
  void dropOnce(std::string key, bool urgent);
  // The reply from `from` claims the MAC of a device still answering elsewhere, and is
  // not a move the manager asked for. The lock is held.
  [[nodiscard]] bool claimedFromElsewhere(const Device& d, IPv4 from, Time now);
  // Why a new MAC from `from` is refused, or null when it may be added (and is counted
  // against its source). The lock is held.
  const char* refusal(IPv4 from, Time now);
  struct Refusals {
    uint64_t unlogged = 0;
    Time logged;  // when the log last told of refusals
    IPv4 from;    // of the latest refusal
    const char* reason = "";
  };
  // The refusals the log has not told yet, once kRefusalLogEvery has passed since it last
  // did (they count as told from now); the lock is held. logRefusals writes them, without.
  std::optional<Refusals> refusalsToLog(Time now);
  void logRefusals(const Refusals& told) const;
  // Writes w and logs what failed (and returns it); a MAC whose row could not be saved is
  // saved whole at its next reply.
  std::vector<WriteFailure> write(const Writes& w);
  // A record changed by an edit, to be saved whole, and what its promotion adds.
  struct Change {
    Device d;
    Writes promoted;
  };
  // Applies f to a copy of the record and commits it as an urgent change; the change to
  // save, or none for an unknown MAC.
  template <typename F>
  std::optional<Change> edit(std::string_view mac, F&& f);
  Result<> saveAfterChange(const std::optional<Change>& changed);

  Store& store_;
  const Clock& clock_;
  Logger log_;
  ThrottledLog storeErrors_{log_};
  mutable std::shared_mutex mu_;
  const size_t maxDevices_;
  std::unordered_map<std::string, Update> devices_;  // by macKey
  uint64_t version_ = 0;                             // bumped under mu_ by every change of devices_
  mutable std::mutex listingMu_;
  mutable uint64_t listingVersion_ = 0;
  mutable std::shared_ptr<const std::string> listing_;
  std::unordered_map<std::string, Time> lastSample_;  // by macKey; Forget leaves it alone
  struct NewFromSource {
    Time start;  // of the source's current minute
    int count = 0;
  };
  std::unordered_map<uint32_t, NewFromSource> newBySource_;  // by source address; under mu_
  struct Move {
    IPv4 to;
    Time until;
  };
  std::unordered_map<std::string, Move> moves_;  // by macKey; under mu_
  // Records held in memory only (answered once, nothing holds them): when each was made,
  // by macKey, and the same in the order they go when room is needed. Under mu_.
  std::unordered_map<std::string, Time> provisional_;
  std::set<std::pair<Time, std::string>> provisionalOrder_;
  std::atomic<uint64_t> refused_{0};
  Refusals refusals_;  // under mu_
  EventLimit limit_;   // under mu_
  std::mutex unsavedMu_;
  std::set<std::string, std::less<>> unsaved_;  // rows a failed write left behind
  std::shared_ptr<Subscription::Hub> hub_;
};

}  // namespace corvane::device
