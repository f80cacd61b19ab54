// A bounded queue with non-blocking offers: producers never wait, a full queue drops the
// new item and says so. Consumers take without waiting (tryPop) or wait with a time limit
// (pop). close() wakes every waiting consumer; items already queued can still be taken.
//
// Thread-safe for any number of producers and consumers. setNotify installs a callback
// run (outside the lock) after each successful offer and on close, so an event-loop
// consumer can be woken without a blocked thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Queues the item when there is room and the queue is open; false when it was dropped.
  bool tryPush(T item) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      notify = notify_;
    }
    cv_.notify_one();
    if (notify) notify();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Up to max items in order, without waiting.
  std::vector<T> tryPopMany(size_t max) {
    std::vector<T> out;
    std::lock_guard lock(mu_);
    while (out.size() < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }

  // Waits up to timeout for an item; empty when none came or the queue is closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> pop(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      notify = notify_;
    }
    cv_.notify_all();
    if (notify) notify();
  }

  // Closed and drained: a consumer loop can end.
  [[nodiscard]] bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] size_t capacity() const { return capacity_; }

  void setNotify(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    notify_ = std::move(fn);
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace corvane
