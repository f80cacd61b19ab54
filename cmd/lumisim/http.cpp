// The only translation unit that instantiates Beast: it is slow to compile, so everything
// that can be a plain function lives in handler.cpp instead.
#include "http.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unordered_set>

#include "handler.hpp"

namespace corvane::lumisim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// The body has its own, longer limit: a firmware image takes a while on a slow client.
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr uint64_t kMaxBody = 32u << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void logFault(const Logger& log, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.error(what, {{"err", ex.what()}});
  }
}

Request toRequest(http::request<http::string_body>& req) {
  return {std::string(req.method_string()), std::string(req.target()),
          std::string(req[http::field::content_type]), std::move(req.body())};
}

http::response<http::string_body> toResponse(Response& res, unsigned version, bool keepAlive,
                                             bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::content_type, res.contentType);
  out.keep_alive(keepAlive);
  out.body() = std::move(res.body);
  out.prepare_payload();
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  if (head) out.body().clear();
  return out;
}

// The answer to a request that could not be read; the connection closes after it.
http::response<http::string_body> readFailure(const beast::error_code& ec) {
  bool tooLarge = ec == http::error::body_limit;
  Response r{tooLarge ? 413 : 400, "text/plain; charset=utf-8",
             tooLarge ? "http: request body too large\n" : "Bad Request\n", std::nullopt};
  return toResponse(r, 11, false, false);
}

bool normalEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::bad_descriptor;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Fake& d, Logger l) : acceptor(io), dev(d), log(std::move(l)) {}

  tcp::acceptor acceptor;
  Fake& dev;
  Logger log;
  bool closed = false;
  // Open connections, so closing the server can end them too.
  std::unordered_set<beast::tcp_stream*> conns;

  void scheduleReboot(Reboot r) {
    auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), kRebootDelay);
    timer->async_wait([self = shared_from_this(), timer, r](const beast::error_code& ec) {
      if (ec || self->closed) return;
      Booted b = reboot(self->dev, r, Clock::now());
      if (!b.note.empty())
        self->log.info(fmt::format("{} ({}): {}", self->dev.ip.str(), self->dev.id, b.note));
      if (b.moveTo) self->moveTo(*b.moveTo);
    });
  }

  // Binds the device's address and starts accepting.
  Result<> listen() {
    tcp::endpoint ep(asio::ip::address_v4(dev.ip.toUint()), kHttpPort);
    beast::error_code ec;
    auto failed = [&](std::string_view step) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return fail("listen tcp {}:{}: {}: {}", dev.ip.str(), kHttpPort, step, ec.message());
    };
    if (acceptor.open(ep.protocol(), ec); ec) return failed("socket");
    // Lets a restarted emulator listen again while old connections sit in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(ep, ec); ec) return failed("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen");
    asio::co_spawn(acceptor.get_executor(), accept(),
                   [log = log](std::exception_ptr e) { logFault(log, "http: accept", e); });
    return {};
  }

  void dropConnections() {
    beast::error_code ignored;
    acceptor.close(ignored);
    // Copied first: a closed stream's session may leave the set while this loop runs.
    std::vector<beast::tcp_stream*> open(conns.begin(), conns.end());
    for (auto* s : open) s->socket().close(ignored);
  }

  // The device came up on a new static address: it answers there, and no longer at the
  // old one. When the new address cannot be bound it stays where it was.
  void moveTo(IPv4 to) {
    const IPv4 from = dev.ip;
    dropConnections();
    dev.ip = to;
    if (auto r = listen(); !r) {
      log.warn(fmt::format("{} ({}): stays at {}: {}", to.str(), dev.id, from.str(),
                           r.error().message()));
      dev.ip = from;
      if (auto back = listen(); !back)
        log.error(fmt::format("{}: {}", from.str(), back.error().message()));
      return;
    }
    log.info(fmt::format("{} ({}): now at {}", from.str(), dev.id, to.str()));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    conns.insert(&stream);
    struct Untrack {
      Impl& impl;
      beast::tcp_stream* s;
      ~Untrack() { impl.conns.erase(s); }
    } untrack{*this, &stream};

    beast::flat_buffer buffer;
    for (;;) {
      // Headers within the limit, counted from the connection or the last answer.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      stream.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (!ec && parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> goOn{http::status::continue_, 11};
        std::tie(ec, n) = co_await http::async_write(stream, goOn, kTuple);
      }
      // Then the body.
      if (!ec && !parser.is_done()) {
        stream.expires_after(kBodyTimeout);
        std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
      }
      if (ec) {
        if (!normalEnd(ec) && !closed) {
          auto out = readFailure(ec);
          co_await http::async_write(stream, out, kTuple);
        }
        break;
      }
      // Answer.
      auto& req = parser.get();
      bool keepAlive = req.keep_alive();
      bool head = req.method() == http::verb::head;
      unsigned version = req.version();
      Response res = handle(dev, toRequest(req), Clock::now(), log);
      if (res.reboot) scheduleReboot(*res.reboot);
      auto out = toResponse(res, version, keepAlive, head);
      std::tie(ec, n) = co_await http::async_write(stream, out, kTuple);
      if (ec || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    asio::steady_timer retry(acceptor.get_executor());
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (closed || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a connection that went away before it was taken: the
        // listener itself is fine, so wait a moment and go on.
        log.warn("accept", {{"addr", dev.ip.str()}, {"err", ec.message()}});
        retry.expires_after(kAcceptRetry);
        co_await retry.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), session(std::move(socket)),
                     [log = log](std::exception_ptr e) { logFault(log, "http: session", e); });
    }
  }
};

HttpServer::HttpServer(asio::io_context& io, Fake& dev, Logger log)
    : impl_(std::make_shared<Impl>(io, dev, std::move(log))) {}

HttpServer::~HttpServer() {
  close();
}

Result<> HttpServer::start() {
  return impl_->listen();
}

void HttpServer::close() {
  auto& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  impl.dropConnections();
}

}  // namespace corvane::lumisim
