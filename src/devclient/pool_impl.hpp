// The device client's internals, shared by the exchange (pool.cpp) and the firmware upload
// (upload.cpp): the gates that give a device its turn and the fleet its slots, each
// device's entry, and the pool's state. Not for use outside devclient.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <list>
#include <map>
#include <mutex>

#include "common/utf8.hpp"
#include "devclient/pool.hpp"

namespace corvane::devclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace detail {

// A counting gate whose waits end with the caller's Context. Runs on one executor; only
// the cancel a Context triggers arrives from elsewhere, and it is posted.
class Gate {
 public:
  explicit Gate(int n) : free_(n) {}

  Task<Result<>> acquire(Context ctx) {
    if (auto e = ctx.err()) co_return fail(*e);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Result<>{};
    }
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(ex);
    w->timer.expires_at(ctx.deadline().value_or(steady::time_point::max()));
    waiters_.push_back(w);
    auto reg = ctx.onCancel([w, ex] { asio::post(ex, [w] { w->timer.cancel(); }); });
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Granted wins over a deadline that passed at the same moment: the turn is never lost.
    if (w->granted) co_return Result<>{};
    std::erase(waiters_, w);
    co_return fail(ctx.err().value_or(ErrDeadlineExceeded));
  }

  void release() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  int free_;
  // A list, not a deque: a deque allocates its first block up front, and every device the
  // pool has talked to holds a gate that is almost never waited on.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Gives a gate back on every way out of a scope.
struct Held {
  Gate* gate = nullptr;
  ~Held() {
    if (gate) gate->release();
  }
};

struct Host {
  explicit Host(asio::any_io_executor ex) : turn(1), idleTimer(ex) {}
  std::mutex mu;  // guards breaker: Alive comes from the discovery observer's thread
  Breaker breaker;
  // Executor thread only:
  Gate turn;
  std::shared_ptr<beast::tcp_stream> idle;
  asio::steady_timer idleTimer;
};

inline std::string statusText(const http::response<http::string_body>& res) {
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  // The reason phrase is the device's own text: it goes into errors and from there to JSON.
  return fmt::format("{} {}", res.result_int(), validUTF8(reason));
}

}  // namespace detail

using detail::Gate;
using detail::Held;
using detail::Host;
using detail::statusText;

struct Pool::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, const Clock& c, PoolOptions o)
      : ex(e), clock(c), opts(o), slots(o.slots) {}

  asio::any_io_executor ex;
  const Clock& clock;
  const PoolOptions opts;
  Gate slots;
  std::atomic<uint64_t> opened{0};

  std::mutex mu;  // guards hosts
  std::map<std::string, std::shared_ptr<Host>> hosts;

  std::shared_ptr<Host> host(const std::string& mac) {
    std::lock_guard lock(mu);
    auto& h = hosts[mac];
    if (!h) h = std::make_shared<Host>(ex);
    return h;
  }
  // The device's entry when the pool has one.
  std::shared_ptr<Host> find(const std::string& mac) {
    std::lock_guard lock(mu);
    auto it = hosts.find(mac);
    return it == hosts.end() ? nullptr : it->second;
  }

  // Keeps a connection for the next exchange and closes it after the idle time.
  void keep(const std::shared_ptr<Host>& h, std::shared_ptr<beast::tcp_stream> s) {
    h->idle = std::move(s);
    h->idleTimer.expires_after(opts.idleClose);
    h->idleTimer.async_wait(
        [weak = std::weak_ptr<Host>(h), kept = h->idle.get()](boost::system::error_code ec) {
          auto hh = weak.lock();
          if (ec || !hh || hh->idle.get() != kept) return;
          boost::system::error_code ignored;
          hh->idle->socket().close(ignored);
          hh->idle.reset();
        });
  }

  std::shared_ptr<beast::tcp_stream> takeIdle(const std::shared_ptr<Host>& h) {
    h->idleTimer.cancel();
    return std::exchange(h->idle, nullptr);
  }

  struct Outcome {
    std::optional<http::response<http::string_body>> res;
    bool cut = false;
    bool keepAlive = false;
    std::optional<Error> err;  // transport failure or timeout: counts against the device
    bool sentAnything =
        false;  // the request left: a reused connection's failure after this is real
  };

  Task<Outcome> exchange(std::shared_ptr<beast::tcp_stream> s, bool fresh, const tcp::endpoint& ep,
                         http::request<http::string_body>& req, steady::time_point deadline,
                         const std::string& what) {
    Outcome out;
    if (fresh) {
      s->expires_at(std::min(deadline, steady::now() + opts.connectTimeout));
      auto [ec] = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out.err =
            ec == beast::error::timeout
                ? Error(fmt::format("{}: connect to {}: timed out", what, ep.address().to_string()))
                : Error(fmt::format("{}: connect to {}: {}", what, ep.address().to_string(),
                                    ec.message()));
        co_return out;
      }
      ++opened;
    }
    s->expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(*s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      out.err = Error(fmt::format("{}: {}", what, wec.message()));
      co_return out;
    }
    out.sentAnything = true;
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswer);
    auto [rec, rn] =
        co_await http::async_read(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec == http::error::body_limit) {
      out.cut = true;
      out.res.emplace(parser.release());
      out.res->body().clear();
      co_return out;
    }
    if (rec) {
      if (rec == beast::error::timeout) {
        out.err = Error(fmt::format(
            "{}: the device did not answer within {}s", what,
            std::chrono::duration_cast<std::chrono::seconds>(opts.exchangeTimeout).count()));
      } else {
        out.err = Error(fmt::format("{}: {}", what, rec.message()));
      }
      // Nothing came back on a kept connection the device had already closed.
      if (rec == http::error::end_of_stream || rec == asio::error::connection_reset)
        out.sentAnything = rn > 0;
      co_return out;
    }
    out.res.emplace(parser.release());
    out.keepAlive = out.res->keep_alive();
    co_return out;
  }
};

}  // namespace corvane::devclient
