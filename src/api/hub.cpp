#include "api/hub.hpp"

#include <algorithm>

namespace corvane::api {

void MessageQueue::Lane::append(Message m) {
  const uint32_t key = m.key;
  order.push_back(std::move(m));
  ++live;
  if (key != 0) {
    if (key >= byKey.size()) byKey.resize(key + 1, nullptr);
    byKey[key] = &order.back();
  }
  if (order.size() > 2 * live + 1024) compact();
}

bool MessageQueue::Lane::drop(uint32_t key) {
  if (key >= byKey.size() || byKey[key] == nullptr) return false;
  byKey[key]->json.reset();
  byKey[key] = nullptr;
  --live;
  return true;
}

void MessageQueue::Lane::compact() {
  std::deque<Message> kept;
  for (auto& m : order) {
    if (!m.json) continue;
    kept.push_back(std::move(m));
    if (kept.back().key != 0) byKey[kept.back().key] = &kept.back();
  }
  order = std::move(kept);
}

void MessageQueue::push(Message m) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const uint32_t key = m.key;
    if (form_ == Form::kWhole) {
      // The newer state takes the older one's place in number order: at the end.
      if (key != 0) rest_.drop(key);
      m.brief.reset();
      rest_.append(std::move(m));
    } else if (m.urgent) {
      // A person's change is the device's whole record: it replaces whatever of the
      // device waits, in either lane.
      if (key != 0) {
        ahead_.drop(key);
        rest_.drop(key);
      }
      if (m.brief) m.json = std::move(m.brief);
      ahead_.append(std::move(m));
    } else {
      // A change waiting ahead stays there and goes first; a replaced one in number order
      // takes its changes with it, so the newer message goes whole.
      const bool replaced = key != 0 && rest_.drop(key);
      if (m.brief && !replaced) m.json = std::move(m.brief);
      m.brief.reset();
      rest_.append(std::move(m));
    }
    if (ahead_.live + rest_.live > limit_) overflowed_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

std::optional<Message> MessageQueue::tryPop() {
  auto one = take(0);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

std::vector<Message> MessageQueue::take(size_t maxBytes) {
  std::vector<Message> out;
  size_t bytes = 0;
  std::function<void()> onTake;
  {
    std::lock_guard lock(mu_);
    lastTake_ = std::chrono::steady_clock::now();
    for (Lane* lane : {&ahead_, &rest_}) {
      auto& order = lane->order;
      while (!order.empty() && (out.empty() || bytes < maxBytes)) {
        Message& m = order.front();
        if (m.json) {
          if (m.key != 0 && lane->byKey[m.key] == &m) lane->byKey[m.key] = nullptr;
          bytes += m.json->size();
          --lane->live;
          out.push_back(std::move(m));
        }
        order.pop_front();
      }
    }
    onTake = onTake_;
  }
  if (onTake && !out.empty()) onTake();
  return out;
}

size_t MessageQueue::size() const {
  std::lock_guard lock(mu_);
  return ahead_.live + rest_.live;
}

bool MessageQueue::catchingUp(size_t depth, std::chrono::steady_clock::duration within) const {
  std::lock_guard lock(mu_);
  return !closed_ && ahead_.live + rest_.live > depth &&
         std::chrono::steady_clock::now() - lastTake_ < within;
}

bool MessageQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

void MessageQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  onTake_ = nullptr;
}

bool MessageQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void MessageQueue::setNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

void MessageQueue::setOnTake(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!closed_) onTake_ = std::move(fn);
}

uint32_t Hub::keyNumber(std::string key) {
  if (key.empty()) return 0;
  auto [it, isNew] = keys_.try_emplace(std::move(key), static_cast<uint32_t>(keys_.size() + 1));
  return it->second;
}

void Hub::push(Message m) {
  if (ring_.size() >= ringSize_) ring_.pop_front();
  ring_.push_back(m);
  for (const auto& q : subs_) q->push(m);
}

Subscriber Hub::subscribe(uint64_t since, Form form) {
  std::lock_guard lock(mu_);
  Subscriber s;
  s.queue = std::make_shared<MessageQueue>(queueSize_, form);
  // Closed by unsubscribe, which the hub's owner calls for every queue before the hub goes.
  s.queue->setOnTake([this] {
    std::lock_guard taken(takenMu_);
    taken_.notify_all();
  });
  subs_.push_back(s.queue);
  if (since == 0 || ring_.empty()) return s;
  if (since + 1 < ring_.front().seq) return s;
  if (since > seq_) return s;
  s.resumed = true;
  for (const auto& m : ring_) {
    if (m.seq <= since) continue;
    Message& b = s.backlog.emplace_back(m);
    if (form == Form::kChanges && b.brief) b.json = std::move(b.brief);
    b.brief.reset();
  }
  return s;
}

void Hub::unsubscribe(const std::shared_ptr<MessageQueue>& q) {
  std::lock_guard lock(mu_);
  std::erase(subs_, q);
  q->close();
}

uint64_t Hub::currentSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

bool Hub::behind(size_t depth, std::chrono::steady_clock::duration within) const {
  std::lock_guard lock(mu_);
  return std::any_of(subs_.begin(), subs_.end(),
                     [&](const auto& q) { return q->catchingUp(depth, within); });
}

bool Hub::waitCaughtUp(size_t depth, std::chrono::steady_clock::duration within,
                       std::chrono::steady_clock::time_point until,
                       const std::function<bool()>& interrupt) {
  // A client stops counting as reading `within` after its last take, which no take
  // signals: look again at least that often (and every few milliseconds for interrupt).
  auto slice =
      std::max<std::chrono::steady_clock::duration>(within / 4, std::chrono::milliseconds(1));
  if (interrupt)
    slice = std::min<std::chrono::steady_clock::duration>(slice, std::chrono::milliseconds(2));
  // Held from the check to the wait, so a take finishing in between cannot signal unnoticed: its
  // callback needs this mutex.
  std::unique_lock lock(takenMu_);
  while (behind(depth, within)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || (interrupt && interrupt())) return false;
    taken_.wait_until(lock, std::min(until, now + slice));
  }
  return true;
}

size_t Hub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace corvane::api
