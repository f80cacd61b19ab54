// Context: cancellation plus an optional deadline, passed by value to everything that does
// I/O on behalf of a caller.
//
// Copies share one state. child() and withTimeout() make a new context that ends when its
// parent ends (or its own deadline passes, or it is cancelled itself); cancelling a child
// never touches the parent. A deadline is checked when asked (done(), err()) and by the
// waits that take a context (see asio_wait.hpp): nothing runs a timer just for it, so code
// that loops must ask done() between steps.
//
// Thread-safe: any copy may be cancelled or queried from any thread. onCancel callbacks
// run on the thread that cancels, outside the context's lock; they must be short.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace corvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that never ends unless cancelled.
  Context();

  [[nodiscard]] Context child() const;
  [[nodiscard]] Context withTimeout(Clock::duration d) const;
  [[nodiscard]] Context withDeadline(Clock::time_point t) const;

  // Ends this context and every context derived from it, with ErrCanceled.
  void cancel() const;

  [[nodiscard]] bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty optional before.
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Keeps a callback registered while alive; destroying it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context is cancelled (at once when it already is). Deadlines do
  // not call it; waits race their own timer against the deadline.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<Registration::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Registration::State> state_;
};

}  // namespace corvane
