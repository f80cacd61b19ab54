// Waiting on an Asio executor under a Context: the wait ends early when the context is
// cancelled or its deadline passes. Include only in translation units that already use Asio.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "common/context.hpp"
#include "common/duration.hpp"

namespace corvane {

// Sleeps for d; returns true when the full time passed, false when ctx ended first.
inline boost::asio::awaitable<bool> sleepFor(Context ctx, Duration d) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto until = std::chrono::steady_clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  timer->expires_at(until);
  // The timer is shared so a cancel posted late never touches a destroyed object.
  auto reg = ctx.onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ctx.done();
}

// Runs task(i) for every i in [0, n) as tasks of their own, at most `limit` at a time (the
// next starts as one ends), and returns when every one has ended. Started all at once, a
// fleet's worth of tasks would each hold what it read while queueing for the device
// client's few slots. task must return an awaitable<void> that owns what it uses (capture
// by value or shared pointer); task itself is called only while this runs. An exception
// ends only its own task. The executor must be single-threaded: the counts are shared
// without a lock.
template <typename MakeTask>
boost::asio::awaitable<void> runAll(size_t n, MakeTask task, size_t limit = 32) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  struct Count {
    explicit Count(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the last task ends
    size_t pending = 0;
    size_t next = 0;
    std::function<void()> startNext;
    std::weak_ptr<Count> self;
  };
  auto count = std::make_shared<Count>(ex);
  count->self = count;
  count->pending = n;
  // Holds no reference to count itself (the tasks' handlers do), so nothing cycles.
  count->startNext = [c = count.get(), &task, ex, n] {
    if (c->next >= n) return;
    const size_t i = c->next++;
    asio::co_spawn(ex, task(i), [count = c->self.lock()](std::exception_ptr) {
      if (--count->pending == 0) {
        count->done.cancel();
      } else {
        count->startNext();
      }
    });
  };
  // co_spawn posts, so no task runs (or ends) before this coroutine waits below.
  for (size_t i = 0; i < std::max<size_t>(limit, 1) && i < n; ++i) count->startNext();
  while (count->pending > 0) co_await count->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace corvane
