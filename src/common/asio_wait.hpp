// Waiting on an Asio executor under a Context: the wait ends early when the context is
// cancelled or its deadline passes. Include only in translation units that already use Asio.
#pragma once

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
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

}  // namespace corvane
