// One connection through a device proxy, read top to bottom: the client's request head,
// the Host check, the connection to the device, the request relayed, the answer relayed,
// and after a 101 the two byte streams relayed as they are. Bodies pass through one small
// buffer a piece at a time, never whole.
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>

#include "common/strings.hpp"
#include "devproxy/internal.hpp"

namespace corvane::devproxy {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using Wait = std::chrono::milliseconds;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// One piece of a body in flight, each way.
constexpr size_t kChunk = 16 << 10;
// What is read ahead of the parser, request or answer headers included.
constexpr size_t kReadAhead = 64 << 10;
// Interim answers (1xx) skipped before the device's real one.
constexpr int kMostInterim = 8;
// After answering a request whose body is still arriving, how long and how much of the
// rest is read and dropped so the client sees the answer before the connection closes.
constexpr auto kLingerFor = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 32 << 20;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
// The manager's sign-in cookie (api/access.hpp): cookies are shared by every port of a
// host, so a proxied page would otherwise be sent it.
constexpr std::string_view kSessionCookieName = "corvane_session";

enum class Failed { kNone, kInput, kOutput };

// The request line or headers could not be parsed (as opposed to the client leaving or
// timing out).
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

// Whether a connection kept from the exchange before is still open at the device's end
// with nothing unread on it: a device that closed an idle connection would otherwise fail
// the next request.
bool stillOpen(tcp::socket& s) {
  char probe = 0;
  ssize_t n = ::recv(s.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <typename Fields>
HttpRequest plain(const http::request_header<Fields>& head, const std::string& peer) {
  HttpRequest r;
  r.peer = peer;
  r.method = std::string(head.method_string());
  (void)setTarget(r, std::string_view(head.target().data(), head.target().size()));
  for (const auto& f : head)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

template <typename Fields>
void withoutManagerCredentials(http::request_header<Fields>& head) {
  head.erase(http::field::authorization);
  std::string kept;
  bool had = false;
  for (const auto& f : head) {
    if (f.name() != http::field::cookie) continue;
    had = true;
    for (auto part : split(std::string_view(f.value().data(), f.value().size()), ';')) {
      auto kv = trim(part);
      auto eq = kv.find('=');
      auto name = trim(kv.substr(0, eq == std::string_view::npos ? kv.size() : eq));
      if (kv.empty() || name == kSessionCookieName) continue;
      if (!kept.empty()) kept += "; ";
      kept += kv;
    }
  }
  if (!had) return;
  head.erase(http::field::cookie);
  if (!kept.empty()) head.set(http::field::cookie, kept);
}

// Passes one message from in to out: its header, then its body a piece at a time through
// one chunk of memory. Says which side failed, if one did.
template <bool isRequest>
asio::awaitable<Failed> relay(beast::tcp_stream& in, beast::flat_buffer& ahead,
                              http::parser<isRequest, http::buffer_body>& p, beast::tcp_stream& out,
                              Wait inWait, Wait outWait) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  out.expires_after(outWait);
  if (auto [ec, n] = co_await http::async_write_header(out, sr, kUse); ec)
    co_return Failed::kOutput;
  std::array<char, kChunk> chunk;
  while (!sr.is_done()) {
    auto& body = p.get().body();
    if (!p.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      // Whatever has arrived goes on at once: a device that sends its answer slowly (a
      // log, an event stream) is passed on as it sends, not a chunk's worth at a time.
      in.expires_after(inWait);
      auto [ec, n] = co_await http::async_read_some(in, ahead, p, kUse);
      // need_buffer: the chunk is full, which is what a piece is.
      if (ec && ec != http::error::need_buffer) co_return Failed::kInput;
      const size_t piece = chunk.size() - body.size;
      if (piece == 0 && !p.is_done()) continue;  // only framing arrived
      body.size = piece;
      body.data = chunk.data();
      body.more = !p.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    out.expires_after(outWait);
    auto [ec, n] = co_await http::async_write(out, sr, kUse);
    if (ec && ec != http::error::need_buffer) co_return Failed::kOutput;
    if (p.is_done() && !body.more) break;
  }
  co_return Failed::kNone;
}

// Copies bytes from one socket to the other until either end closes: first what the
// parser had read ahead, then whatever arrives.
asio::awaitable<void> pipe(tcp::socket& from, beast::flat_buffer& ahead, beast::tcp_stream& to,
                           Wait wait) {
  if (ahead.size() > 0) {
    to.expires_after(wait);
    auto [ec, n] = co_await asio::async_write(to, ahead.data(), kUse);
    if (ec) co_return;
    ahead.consume(ahead.size());
  }
  std::array<char, kChunk> chunk;
  for (;;) {
    // An upgraded connection may rightly sit idle for as long as its ends like.
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kUse);
    if (ec) co_return;
    to.expires_after(wait);
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kUse);
    if (wec) co_return;
  }
}

}  // namespace

asio::awaitable<void> Manager::Impl::session(std::shared_ptr<Proxy> p, tcp::socket sock) {
  auto self = shared_from_this();
  std::string peer = "unknown";  // never taken for this machine when the socket cannot say
  {
    boost::system::error_code pec;
    auto ep = sock.remote_endpoint(pec);
    if (!pec) peer = ep.address().to_string();
  }
  beast::tcp_stream client(std::move(sock));
  beast::tcp_stream device(io);
  Conn conn{&client.socket(), &device.socket()};
  p->conns.insert(&conn);
  struct Forget {
    Proxy& p;
    Conn* c;
    ~Forget() { p.conns.erase(c); }
  } forget{*p, &conn};

  const tcp::endpoint target(asio::ip::address_v4(p->addr.toUint()), opts.devicePort);
  beast::flat_buffer fromClient(kReadAhead);
  beast::flat_buffer fromDevice(kReadAhead);
  // Room for a piece from the start: the buffer grows no further than a read asks, so an
  // empty one would read a body a few hundred bytes at a time.
  fromClient.reserve(kChunk);
  fromDevice.reserve(kChunk);

  // Answers the client and ends the connection, letting the rest of its request drain so
  // the answer is not lost to a reset.
  auto answer = [&](http::response<http::string_body> res) -> asio::awaitable<void> {
    res.keep_alive(false);
    res.prepare_payload();
    client.expires_after(opts.clientTimeout);
    auto [ec, n] = co_await http::async_write(client, res, kUse);
    if (ec) co_return;
    boost::system::error_code ignored;
    client.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kChunk> sink;
    size_t drained = 0;
    client.expires_after(kLingerFor);
    while (drained < kLingerBytes) {
      auto [rec, got] = co_await client.async_read_some(asio::buffer(sink), kUse);
      if (rec) break;
      drained += got;
    }
  };
  auto unreachable = [&](unsigned version, const std::string& why) -> asio::awaitable<void> {
    log.info("device did not answer",
             {{"mac", p->mac}, {"addr", p->addr.str()}, {"port", p->port}, {"err", why}});
    http::response<http::string_body> res{http::status::bad_gateway, version};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = UnreachablePage(p->mac, p->addr.str());
    co_await answer(std::move(res));
  };

  while (!p->closed) {
    // The request's head, within the header timeout.
    http::request_parser<http::buffer_body> req;
    req.body_limit(kNoLimit);  // passed on a piece at a time, never held
    client.expires_after(opts.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(client, fromClient, req, kUse);
    if (ec) {
      if (malformed(ec)) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "malformed request: " + ec.message() + "\n";
        co_await answer(std::move(res));
      }
      break;  // otherwise the client left or stayed silent: the normal endings
    }
    auto& head = req.get();

    // The API's own Host (and Origin) check: only names of this machine reach a device.
    if (opts.refuse) {
      if (auto no = opts.refuse(plain(head, peer))) {
        http::response<http::string_body> res{static_cast<http::status>(no->status),
                                              head.version()};
        for (const auto& [k, v] : no->headers) res.set(k, v);
        res.body() = no->content();
        co_await answer(std::move(res));
        break;
      }
    }
    // The manager's own credentials are never the device's business: a device's page (or
    // whoever answers at its address) must not see the operator's session or token.
    withoutManagerCredentials(head);
    const bool clientKeeps = head.keep_alive();
    const bool isHead = head.method() == http::verb::head;

    // The device connection: the one kept from the request before when the device kept it.
    if (device.socket().is_open() && (fromDevice.size() > 0 || !stillOpen(device.socket()))) {
      device.close();
      fromDevice.clear();
    }
    if (!device.socket().is_open()) {
      device.expires_after(opts.deviceTimeout);
      auto [cec] = co_await device.async_connect(target, kUse);
      if (p->closed) break;
      if (cec) {
        co_await unreachable(head.version(), cec.message());
        break;
      }
    }

    // A client that waits to be told to send its body is told here; the device is sent the
    // body without being asked.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      head.erase(http::field::expect);
      if (head.version() >= 11 && (req.chunked() || req.content_length().value_or(0) > 0)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        client.expires_after(opts.clientTimeout);
        auto [wec, w] = co_await asio::async_write(client, asio::buffer(kContinue), kUse);
        if (wec) break;
      }
    }

    // The request, to the device.
    const Failed sent =
        co_await relay(client, fromClient, req, device, opts.clientTimeout, opts.deviceTimeout);
    if (sent == Failed::kInput) break;  // the client left
    if (sent == Failed::kOutput) {
      co_await unreachable(head.version(), "sending the request failed");
      break;
    }

    // The device's answer head, past any interim answers the client has no use for.
    std::optional<http::response_parser<http::buffer_body>> res;
    std::string why = "no answer";
    bool got = false;
    for (int i = 0; i < kMostInterim && !got; ++i) {
      res.emplace();
      res->body_limit(kNoLimit);
      if (isHead) res->skip(true);
      device.expires_after(opts.deviceTimeout);
      auto [rec, rn] = co_await http::async_read_header(device, fromDevice, *res, kUse);
      if (rec) {
        why = rec.message();
        break;
      }
      const unsigned status = res->get().result_int();
      got = status >= 200 || status == 101;
    }
    if (p->closed) break;
    if (!got) {
      co_await unreachable(head.version(), why);
      break;
    }
    const bool upgraded = res->get().result() == http::status::switching_protocols;
    const bool deviceKeeps = res->get().keep_alive() && !res->get().need_eof();

    // The answer, to the client. Once it has begun, a failure can only end the connection.
    if (co_await relay(device, fromDevice, *res, client, opts.deviceTimeout, opts.clientTimeout) !=
        Failed::kNone)
      break;
    if (upgraded) {
      // A WebSocket (or any upgrade): from here on the bytes are the two ends' business.
      client.expires_never();
      device.expires_never();
      co_await (pipe(client.socket(), fromClient, device, opts.deviceTimeout) ||
                pipe(device.socket(), fromDevice, client, opts.clientTimeout));
      break;
    }
    if (!clientKeeps || !deviceKeeps) break;
  }
  boost::system::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_both, ignored);
  client.close();
  device.close();
}

}  // namespace corvane::devproxy
