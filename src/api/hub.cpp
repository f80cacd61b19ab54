#include "api/hub.hpp"

#include <algorithm>

namespace corvane::api {

void MessageQueue::push(Message m) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!m.key.empty()) {
      auto [it, isNew] = byKey_.try_emplace(m.key, m.seq);
      if (!isNew) {
        // The newer state takes the older one's place in number order: at the end.
        bySeq_.erase(it->second);
        it->second = m.seq;
      }
    }
    const uint64_t seq = m.seq;
    bySeq_.emplace(seq, std::move(m));
    if (bySeq_.size() > limit_) overflowed_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

std::optional<Message> MessageQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (bySeq_.empty()) return std::nullopt;
  auto node = bySeq_.extract(bySeq_.begin());
  Message m = std::move(node.mapped());
  if (!m.key.empty()) byKey_.erase(m.key);
  return m;
}

std::vector<Message> MessageQueue::take(size_t maxBytes) {
  std::vector<Message> out;
  size_t bytes = 0;
  std::lock_guard lock(mu_);
  while (!bySeq_.empty() && (out.empty() || bytes < maxBytes)) {
    auto node = bySeq_.extract(bySeq_.begin());
    Message& m = node.mapped();
    if (!m.key.empty()) byKey_.erase(m.key);
    bytes += m.json->size();
    out.push_back(std::move(m));
  }
  return out;
}

size_t MessageQueue::size() const {
  std::lock_guard lock(mu_);
  return bySeq_.size();
}

bool MessageQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

void MessageQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool MessageQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void MessageQueue::setNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

void Hub::push(Message m) {
  if (ring_.size() >= ringSize_) ring_.pop_front();
  ring_.push_back(m);
  for (const auto& q : subs_) q->push(m);
}

Subscriber Hub::subscribe(uint64_t since) {
  std::lock_guard lock(mu_);
  Subscriber s;
  s.queue = std::make_shared<MessageQueue>(queueSize_);
  subs_.push_back(s.queue);
  if (since == 0 || ring_.empty()) return s;
  if (since + 1 < ring_.front().seq) return s;
  if (since > seq_) return s;
  s.resumed = true;
  for (const auto& m : ring_)
    if (m.seq > since) s.backlog.push_back(m);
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

size_t Hub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace corvane::api
