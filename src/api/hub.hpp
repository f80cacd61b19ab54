// The stream hub: numbers every published message, keeps the last 4096 for clients that
// resume, and offers each one to every subscriber's queue without waiting.
//
// A subscriber's queue never loses a change: it keeps messages in number order and the
// latest message per key (a device's MAC), so a newer state of a device replaces an older
// one not yet sent. It therefore holds at most one message per device; should messages
// without a key pile up past its limit, the queue marks itself overflowed and its client
// is disconnected (it resumes from the ring, or gets a fresh "hello"), never left with a
// silent gap.
//
// A message may come in two forms, and each client takes one (Form):
//   kWhole    every message whole, in number order: what every caller of the stream gets
//             unless it asks otherwise;
//   kChanges  a device's telemetry as what changed since its previous state (when that is
//             all that changed), and a person's change (urgent) ahead of the telemetry
//             waiting before it, its text marked "ahead":true. A message sent ahead is no
//             point to resume from (what it overtook is not sent yet), so such a client
//             resumes from the last message not marked "ahead"; what it saw twice is
//             whole, or absolute values, and applying it again changes nothing.
//   In kChanges a newer message of a device that replaces a waiting one goes whole: the
//   waiting one's changes would otherwise be lost.
//
// Thread-safe. One mutex, held briefly by every method; publish never waits on a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::api {

inline constexpr size_t kRingSize = 4096;
// Messages a client queue holds before it counts as overflowed: well above one per device
// of a large fleet, since keyed messages replace each other.
inline constexpr size_t kClientQueue = 16384;

enum class Form { kWhole, kChanges };

// One encoded stream message, shared by every client that sends it.
struct Message {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> json;
  // The kChanges form; null when it is the whole one. In a client's queue, json is the
  // text that client is sent and brief is null.
  std::shared_ptr<const std::string> brief;
  // Messages with one key replace each other in a client's queue; 0 never. The hub gives
  // each key text (a device's MAC) its number.
  uint32_t key = 0;
  bool urgent = false;  // a person's change
};

// The texts of one message as its publisher encodes them: whole, and when it differs, the
// kChanges form.
struct Encoded {
  std::string whole;
  std::string brief;
};

// One client's queue (see above). Safe from any thread.
class MessageQueue {
 public:
  explicit MessageQueue(size_t limit, Form form = Form::kWhole) : limit_(limit), form_(form) {}

  // Queues m in this client's form (replacing the waiting message with its key); nothing
  // once closed.
  void push(Message m);
  [[nodiscard]] std::optional<Message> tryPop();
  // Messages to send, in order, until the texts reach maxBytes (at least one): in kChanges
  // those sent ahead first, then the rest in number order.
  [[nodiscard]] std::vector<Message> take(size_t maxBytes);
  [[nodiscard]] size_t size() const;
  // More messages waited than the limit allows: the client must start over.
  [[nodiscard]] bool overflowed() const;
  // More than `depth` messages wait and the client took some within `within` (or
  // subscribed that recently): a client that keeps reading but is behind.
  [[nodiscard]] bool catchingUp(size_t depth, std::chrono::steady_clock::duration within) const;
  void close();
  [[nodiscard]] bool closed() const;
  // Run (outside the lock) after each push.
  void setNotify(std::function<void()> fn);
  // Run (outside the lock) after each take, until the queue is closed.
  void setOnTake(std::function<void()> fn);

 private:
  // Messages in the order they are sent. A replaced message keeps its place with its text
  // dropped, and is skipped when its turn comes; references stay valid as the deque grows
  // at the back and shrinks at the front.
  struct Lane {
    std::deque<Message> order;
    std::vector<Message*> byKey;  // by key number: the waiting message with that key
    size_t live = 0;              // messages in order with their text

    void append(Message m);
    // Drops the waiting message with key (not 0); whether there was one.
    bool drop(uint32_t key);
    // Drops the replaced messages from order once they outnumber the waiting ones.
    void compact();
  };

  const size_t limit_;
  const Form form_;
  mutable std::mutex mu_;
  Lane ahead_;  // kChanges: a person's changes, sent before the rest
  Lane rest_;   // in number order
  bool overflowed_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastTake_ = std::chrono::steady_clock::now();
  std::function<void()> notify_;
  std::function<void()> onTake_;
};

struct Subscriber {
  std::shared_ptr<MessageQueue> queue;
  bool resumed = false;  // the backlog replaces the "hello"
  // Every held message after `since`, in number order, json the text in the queue's form.
  std::vector<Message> backlog;
};

class Hub {
 public:
  explicit Hub(size_t ringSize = kRingSize, size_t queueSize = kClientQueue)
      : ringSize_(ringSize), queueSize_(queueSize) {}

  // encode receives the new sequence number and returns the message's JSON text. With a
  // key, the message replaces an unsent one of the same key in every client's queue.
  template <typename Encode>
  uint64_t publish(std::string key, Encode&& encode) {
    std::lock_guard lock(mu_);
    Message m{++seq_, std::make_shared<const std::string>(encode(seq_ + 0)), nullptr,
              keyNumber(std::move(key))};
    push(std::move(m));
    return seq_;
  }
  // The same for a message in both forms: encode returns an Encoded. urgent: a person's
  // change, which kChanges clients are sent ahead of waiting telemetry.
  template <typename Encode>
  uint64_t publishForms(std::string key, bool urgent, Encode&& encode) {
    std::lock_guard lock(mu_);
    Encoded e = encode(seq_ + 1);
    Message m{++seq_, std::make_shared<const std::string>(std::move(e.whole)), nullptr,
              keyNumber(std::move(key)), urgent};
    if (!e.brief.empty()) m.brief = std::make_shared<const std::string>(std::move(e.brief));
    push(std::move(m));
    return seq_;
  }
  template <typename Encode>
  uint64_t publish(Encode&& encode) {
    return publish(std::string(), std::forward<Encode>(encode));
  }

  // Adds a queue and decides, in the same locked step, whether the subscriber can resume
  // after `since`: not for 0, an empty ring, a gap (messages after `since` no longer all
  // held) or a number the hub never gave out (the client saw an earlier run of the server).
  [[nodiscard]] Subscriber subscribe(uint64_t since, Form form = Form::kWhole);
  void unsubscribe(const std::shared_ptr<MessageQueue>& q);
  [[nodiscard]] uint64_t currentSeq() const;
  [[nodiscard]] size_t subscribers() const;
  // Whether some subscriber is catchingUp(depth, within): publishers that can hold their
  // messages back (and merge them meanwhile) wait while this is so.
  [[nodiscard]] bool behind(size_t depth, std::chrono::steady_clock::duration within) const;
  // Waits until no subscriber is behind(depth, within), or until `until`, or until
  // interrupt (asked every few milliseconds) says to stop waiting; false unless caught up.
  bool waitCaughtUp(size_t depth, std::chrono::steady_clock::duration within,
                    std::chrono::steady_clock::time_point until,
                    const std::function<bool()>& interrupt = {});

 private:
  void push(Message m);
  uint32_t keyNumber(std::string key);

  const size_t ringSize_;
  const size_t queueSize_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t> keys_;  // key text to key number, from 1
  // Signalled by every take, for waitCaughtUp. Never held together with mu_ by a taker.
  std::mutex takenMu_;
  std::condition_variable taken_;
  uint64_t seq_ = 0;
  std::deque<Message> ring_;
  std::vector<std::shared_ptr<MessageQueue>> subs_;
};

}  // namespace corvane::api
