/*
 * Keeps cancellation in a shared, mutex-guarded state: a flag, an optional deadline and a list of
 * callbacks. A child has a state of its own and registers a callback on its parent that cancels
 * it, so cancel() reaches it like any other subscriber. Deadlines are copied to the child and
 * compared with the clock when asked.
 */
#include "common/context.hpp"

#include <mutex>
#include <vector>

namespace corvane {

struct Context::Registration::State {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Registration parentLink;  // keeps this state subscribed to its parent's cancellation
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  // Id 0 means nothing is registered. A moved-from object may keep its id, but its weak pointer is
  // empty, so nothing is erased.
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    std::erase_if(s->callbacks, [&](const auto& p) { return p.first == id_; });
  }
  id_ = 0;
}

Context::Context() : state_(std::make_shared<Registration::State>()) {}

Context Context::child() const {
  auto s = std::make_shared<Registration::State>();
  s->deadline = deadline();
  std::weak_ptr<Registration::State> weak = s;
  Context c(s);
  s->parentLink = onCancel([weak] {
    if (auto st = weak.lock()) Context(st).cancel();
  });
  return c;
}

Context Context::withTimeout(Clock::duration d) const {
  return withDeadline(Clock::now() + d);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = child();
  std::lock_guard lock(c.state_->mu);
  // A deadline can only tighten: with 5 s left on the parent, asking for 10 s keeps the 5 s.
  if (!c.state_->deadline || t < *c.state_->deadline) c.state_->deadline = t;
  return c;
}

void Context::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Moved out under the lock but run after it, because a callback may query this context or drop
    // a registration, and both take the same mutex.
    for (auto& [id, fn] : state_->callbacks) run.push_back(std::move(fn));
    state_->callbacks.clear();
  }
  for (auto& fn : run) fn();
}

bool Context::done() const {
  return err().has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  // Already cancelled: fn runs here, with the lock released, and the returned registration is
  // empty.
  fn();
  return r;
}

}  // namespace corvane
