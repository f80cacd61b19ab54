// Waiting on an Asio executor under a Context: the wait ends early when the context is
// cancelled or its deadline passes. Include only in translation units that already use Asio.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Runs task(i) for every i in [0, n) as tasks of their own, all at once, and returns when
// every one has ended. task must return an awaitable<void> that owns what it uses (capture
// by value or shared pointer). An exception ends only its own task. The executor must be
// single-threaded: the count of running tasks is shared without a lock.
template <typename MakeTask>
boost::asio::awaitable<void> runAll(size_t n, MakeTask task) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  struct Count {
    explicit Count(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the last task ends
    size_t pending = 0;
  };
  auto count = std::make_shared<Count>(ex);
  count->pending = n;
  // co_spawn posts, so no task runs (or ends) before this coroutine waits below.
  for (size_t i = 0; i < n; ++i)
    asio::co_spawn(ex, task(i), [count](std::exception_ptr) {
      if (--count->pending == 0) count->done.cancel();
    });
  while (count->pending > 0) co_await count->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace corvane
