// The device client on Boost.Beast: one coroutine per exchange, reading top to bottom —
// wait for the device's turn, wait for a slot, connect or reuse, write, read, keep or close.
#include "devclient/pool.hpp"

#include <deque>

#include "common/json.hpp"
#include "devclient/documents.hpp"
#include "devclient/pool_impl.hpp"

namespace corvane::devclient {

// Impl sits behind a shared_ptr so that running coroutines can hold their own reference to it.
Pool::Pool(asio::any_io_executor ex, const Clock& clock, PoolOptions opts)
    : impl_(std::make_shared<Impl>(ex, clock, opts)) {}

Pool::~Pool() = default;

void Pool::Alive(const std::string& mac) {
  // Every discovery reply comes here: a device the pool never talked to has no breaker to
  // reset, and gets no entry.
  auto h = impl_->find(mac);
  if (!h) return;
  std::lock_guard lock(h->mu);
  h->breaker.reset();
}

uint64_t Pool::connectionsOpened() const {
  return impl_->opened.load();
}

void Pool::Close() {
  std::lock_guard lock(impl_->mu);
  for (auto& [mac, h] : impl_->hosts) {
    // A cancelled wait ends in the handler that keep set, which returns on the error. A handler
    // already queued as expired finds idle empty, no longer the stream it remembers, and returns
    // too.
    h->idleTimer.cancel();
    if (h->idle) {
      boost::system::error_code ignored;
      h->idle->socket().close(ignored);
      h->idle.reset();
    }
  }
}

Task<Result<Answer>> Pool::Do(Context ctx, std::string mac, IPv4 addr, std::string method,
                              std::string path, std::string contentType, std::string body) {
  // This copy lives in the coroutine frame and keeps the gates, options and hosts alive across
  // every suspension, even if the Pool itself goes first.
  auto impl = impl_;
  if (!addr.valid()) co_return fail("no address known for {}", mac);
  auto h = impl->host(mac);
  {
    // The mutex covers only the check and is released before the first co_await. A refused call
    // returns without queueing for a turn or a slot.
    std::lock_guard lock(h->mu);
    if (auto refused = h->breaker.check(impl->clock.now())) co_return fail(*refused);
  }
  // The device's turn first, then a fleet slot: waiting behind a slow device holds no slot.
  if (auto r = co_await h->turn.acquire(ctx); !r) co_return fail(r.error());
  // Locals are destroyed in reverse order, so the slot is given back first, then the turn, while h
  // and impl still own the gates. Keep both Held objects declared after them.
  Held turn{&h->turn};
  if (auto r = co_await impl->slots.acquire(ctx); !r) co_return fail(r.error());
  Held slot{&impl->slots};

  const std::string what = fmt::format("{} {}", method, path);
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  req.set(http::field::host, addr.str());
  req.set(http::field::user_agent, "corvane");
  req.keep_alive(true);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  // prepare_payload sets Content-Length, and for a POST or PUT it does so even with no body.
  // Restart therefore sends "Content-Length: 0" rather than leaving the length open.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::move(body);
    req.prepare_payload();
  }

  // The clock starts once both gates are passed, so queueing does not eat into the exchange's own
  // time. With the default 5 s and a caller who has 2 s left, the deadline is 2 s away. Both
  // attempts below share it.
  const auto exchangeEnds = steady::now() + impl->opts.exchangeTimeout;
  const auto callerEnds = ctx.deadline().value_or(steady::time_point::max());
  const auto deadline = std::min(exchangeEnds, callerEnds);
  const tcp::endpoint ep(asio::ip::address_v4(addr.toUint()), impl->opts.port);

  // A kept connection the device closed meanwhile fails before anything comes back; then
  // the request goes once more on a fresh one.
  Impl::Outcome out;
  std::shared_ptr<beast::tcp_stream> s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // We hold the device's turn, so nobody else can put a connection back meanwhile. A second pass
    // finds idle empty and is always fresh, which ends the loop.
    s = impl->takeIdle(h);
    const bool fresh = !s;
    if (fresh) s = std::make_shared<beast::tcp_stream>(impl->ex);
    // The caller leaving ends the exchange at once.
    auto reg = ctx.onCancel([s, ex = impl->ex] { asio::post(ex, [s] { s->cancel(); }); });
    out = co_await impl->exchange(s, fresh, ep, req, deadline, what);
    // Only a failure on a reused connection is retried, and only if the write failed or the device
    // closed before any byte of an answer. A timeout after the request was written is not
    // repeated, because the device may already have acted on it.
    if (!out.err || fresh || out.sentAnything || ctx.done()) break;
  }

  // If the caller had 2 s left against our 5 s and that time ran out, the context's error is
  // returned and the breaker stays untouched. If the caller had 10 s, our limit ends the exchange
  // and the failure is recorded.
  if (out.err) {
    boost::system::error_code ignored;
    s->socket().close(ignored);
    // The caller's own end (gone, or its deadline before ours) says nothing about the device.
    if (auto e = ctx.err(); e && (is(*e, ErrCanceled) || callerEnds <= exchangeEnds))
      co_return fail(*e);
    {
      std::lock_guard lock(h->mu);
      h->breaker.recordFailure(impl->clock.now());
    }
    co_return fail(*out.err);
  }
  {
    std::lock_guard lock(h->mu);
    h->breaker.recordSuccess();
  }
  auto& res = *out.res;
  // A cut answer leaves unread bytes on the connection, which the next exchange would take for the
  // start of its own answer. Keeping happens while the turn is still held, so the next request in
  // line can reuse the stream.
  if (out.keepAlive && !out.cut) {
    impl->keep(h, s);
  } else {
    boost::system::error_code ignored;
    s->socket().close(ignored);
  }
  if (res.result_int() >= 400) co_return fail("{}: {}", what, statusText(res));
  co_return Answer{std::move(res.body()), out.cut};
}

namespace {

Result<Json> decodeAnswer(const std::string& path, const Answer& a) {
  // Tested before decoding because exchange clears the body of a cut answer. The parser would
  // otherwise complain about empty text and hide the real reason.
  if (a.Cut)
    return fail("{} returned invalid JSON: the answer is larger than {} bytes", path, kMaxAnswer);
  auto j = decodeJSON(a.Body);
  if (!j) return fail(wrap(j.error(), "{} returned invalid JSON", path));
  return std::move(*j);
}

std::string encodeForDevice(const Json& j) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw out of the coroutine. The -1 gives compact output without line breaks.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Task<Result<Json>> Pool::GetJSON(Context ctx, std::string mac, IPv4 addr, std::string path) {
  // path is copied, not moved, because decodeAnswer still needs it for its messages.
  auto a = co_await Do(ctx, std::move(mac), addr, "GET", path);
  if (!a) co_return fail(a.error());
  co_return decodeAnswer(path, *a);
}

// The coroutine starts only when awaited and in is a reference, so the document must outlive the
// co_await. ApplyConfig passes out.Sent, which lives in its own frame.
Task<Result<Json>> Pool::PostJSON(Context ctx, std::string mac, IPv4 addr, std::string path,
                                  const Json& in) {
  auto a =
      co_await Do(ctx, std::move(mac), addr, "POST", path, "application/json", encodeForDevice(in));
  if (!a) co_return fail(a.error());
  co_return decodeAnswer(path, *a);
}

Task<Result<Json>> Pool::Config(Context ctx, std::string mac, IPv4 addr) {
  auto doc = co_await GetJSON(ctx, std::move(mac), addr, "/api/config");
  // An array or a bare number is valid JSON but has no keys to merge into. ApplyConfig relies on
  // getting an object from here.
  if (doc && !doc->is_object()) co_return fail("/api/config returned invalid JSON: not an object");
  co_return doc;
}

Task<Result<std::string>> Pool::ConfigRaw(Context ctx, std::string mac, IPv4 addr) {
  auto a = co_await Do(ctx, std::move(mac), addr, "GET", "/api/config");
  if (!a) co_return fail(a.error());
  // Do reports a cut answer as a success with an empty body, so it has to be turned into a failure
  // here. The limit prints as 262144 / 1024 = 256.
  if (a->Cut)
    co_return fail(
        "the configuration is larger than {} KiB, more than a device sends; refusing a cut copy",
        kMaxAnswer / 1024);
  co_return std::move(a->Body);
}

// The patch is needed beside the merged document because after merging, an ID_fixture read from
// the device looks the same as one the caller set. Erasing a key that is absent does nothing.
Json prepareForWrite(Json merged, const Json& patch) {
  if (!merged.is_object()) return merged;
  merged.erase("board");
  merged.erase("project");
  if (!(patch.is_object() && patch.contains("ID_fixture"))) merged.erase("ID_fixture");
  return merged;
}

Task<Applied> Pool::ApplyConfig(Context ctx, std::string mac, IPv4 addr, Json patch,
                                ApplyMode mode) {
  Applied out;
  auto current = co_await Config(ctx, mac, addr);
  if (!current) {
    out.Err = wrap(current.error(), "read current config");
    co_return out;
  }
  Json combined;
  // Take a device holding {"net": {"a": 1, "b": 2}} and a patch {"net": {"a": 5}}. Merge keeps b
  // and gives {"a": 5, "b": 2}; ReplaceSections gives {"a": 5}. Top-level sections the patch does
  // not name stay as read in both modes.
  if (mode == ApplyMode::Merge) {
    combined = Merge(*current, patch);
  } else {
    combined = std::move(*current);
    for (const auto& [key, section] : patch.items()) combined[key] = section;
  }
  out.Sent = prepareForWrite(std::move(combined), patch);
  auto answer = co_await PostJSON(ctx, mac, addr, "/api/config", out.Sent);
  if (!answer) {
    out.Err = answer.error();
    co_return out;
  }
  const Json& a = *answer;
  // OK starts out false, so an answer that is no object, or whose "ok" is missing or not a
  // boolean, counts as a rejection. The type checks keep get from throwing on an unexpected kind.
  if (a.is_object()) {
    if (auto it = a.find("ok"); it != a.end() && it->is_boolean()) out.Result.OK = it->get<bool>();
    if (auto it = a.find("restart_needed"); it != a.end() && it->is_boolean())
      out.Result.RestartNeeded = it->get<bool>();
    if (auto it = a.find("restart_reason"); it != a.end() && it->is_string())
      out.Result.RestartReason = it->get<std::string>();
  }
  if (!out.Result.OK) out.Err = Error("device rejected the configuration");
  co_return out;
}

Task<Result<>> Pool::Restart(Context ctx, std::string mac, IPv4 addr) {
  // The answer's body is not looked at: any status below 400 counts as accepted.
  auto a = co_await Do(ctx, std::move(mac), addr, "POST", "/restart",
                       "application/x-www-form-urlencoded");
  if (!a) co_return fail(a.error());
  co_return Result<>{};
}

Task<Result<Json>> Pool::Personalities(Context ctx, std::string mac, IPv4 addr) {
  co_return co_await GetJSON(ctx, std::move(mac), addr, "/api/personalities");
}

Task<Result<Json>> Pool::DMXMap(Context ctx, std::string mac, IPv4 addr) {
  co_return co_await GetJSON(ctx, std::move(mac), addr, "/dmxmap");
}

}  // namespace corvane::devclient
