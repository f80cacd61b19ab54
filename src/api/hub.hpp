// The stream hub: numbers every published message, keeps the last 4096 for clients that
// resume, and offers each one to every subscriber's queue without waiting.
//
// Thread-safe. One mutex, held briefly by every method; publish never waits on a client:
// a subscriber whose queue (256) is full misses that message and is not told.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/queue.hpp"

namespace corvane::api {

inline constexpr size_t kRingSize = 4096;
inline constexpr size_t kClientQueue = 256;

// One encoded stream message, shared by every client that sends it.
struct Message {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> json;
};

using MessageQueue = BoundedQueue<Message>;

struct Subscriber {
  std::shared_ptr<MessageQueue> queue;
  bool resumed = false;          // the backlog replaces the "hello"
  std::vector<Message> backlog;  // every held message after `since`, in order
};

class Hub {
 public:
  explicit Hub(size_t ringSize = kRingSize, size_t queueSize = kClientQueue)
      : ringSize_(ringSize), queueSize_(queueSize) {}

  // encode receives the new sequence number and returns the message's JSON text.
  template <typename Encode>
  uint64_t publish(Encode&& encode) {
    std::lock_guard lock(mu_);
    Message m{++seq_, std::make_shared<const std::string>(encode(seq_ + 0))};
    push(std::move(m));
    return seq_;
  }

  // Adds a queue and decides, in the same locked step, whether the subscriber can resume
  // after `since`: not for 0, an empty ring, a gap (messages after `since` no longer all
  // held) or a number the hub never gave out (the client saw an earlier run of the server).
  [[nodiscard]] Subscriber subscribe(uint64_t since);
  void unsubscribe(const std::shared_ptr<MessageQueue>& q);
  [[nodiscard]] uint64_t currentSeq() const;
  [[nodiscard]] size_t subscribers() const;

 private:
  void push(Message m);

  const size_t ringSize_;
  const size_t queueSize_;
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::deque<Message> ring_;
  std::vector<std::shared_ptr<MessageQueue>> subs_;
};

}  // namespace corvane::api
