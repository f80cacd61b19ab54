#include "api/hub.hpp"

#include <algorithm>

namespace corvane::api {

void Hub::push(Message m) {
  if (ring_.size() >= ringSize_) ring_.pop_front();
  ring_.push_back(m);
  for (const auto& q : subs_) q->tryPush(m);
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
