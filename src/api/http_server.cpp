// HTTP/1.1 and WebSocket on Boost.Beast. Each connection is one coroutine that reads top to
// bottom: set the deadline, read, handle, write, check keep-alive.
#include "api/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <set>

#include "api/server.hpp"
#include "api/stream_deflate.hpp"
#include "common/duration.hpp"

namespace corvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHeaderTimeout = 10s;
constexpr auto kBodyTimeout = 60s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kPingEvery = 30s;
constexpr auto kPongWithin = 10s;
// Bodies of paths the API does not route (the page's files take none).
constexpr uint64_t kOtherBodyLimit = 64 << 10;
// A stream client only ever sends control frames; anything bigger is not ours.
constexpr uint64_t kStreamMessageLimit = 64 << 10;
// After refusing a request, how long and how much of the rest is read and dropped so the
// client sees the answer.
constexpr auto kLingerFor = 2s;
constexpr size_t kLingerBytes = 32 << 20;
// Bodies spooled to files at once, all requests together: a few imports, never the disk.
constexpr uint64_t kSpoolBudget = 16 << 20;
constexpr auto kAcceptBackoffFirst = 50ms;
constexpr auto kAcceptBackoffMost = 1s;

// One open connection, so Shutdown can find and close it.
struct Conn {
  beast::tcp_stream* stream = nullptr;
  bool busy = false;  // a request is being handled or answered
  bool isStream = false;
};

uint64_t parseSince(const std::optional<std::string>& s) {
  if (!s || s->empty()) return 0;
  for (char c : *s)
    if (c < '0' || c > '9') return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return ec == std::errc() ? v : 0;
}

// Moves the body out of Beast's request: a large body is never copied.
template <typename Fields>
HttpRequest headOf(const http::request_header<Fields>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  (void)setTarget(r, req.target());
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

HttpRequest toRequest(http::request<http::string_body>& req) {
  HttpRequest r = headOf(req);
  r.body = std::move(req.body());
  return r;
}

// A temporary file for a spooled body, removed when the last copy of the request is gone.
std::shared_ptr<const std::string> spoolFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-body-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return nullptr;
  ::close(fd);
  return std::shared_ptr<const std::string>(new std::string(std::move(tmpl)),
                                            [](const std::string* p) {
                                              ::unlink(p->c_str());
                                              delete p;
                                            });
}

// The request line or headers could not be parsed (as opposed to the client leaving or
// timing out): the client gets told before the connection closes.
bool malformedRequest(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::body_limit;
}

// Takes the body over: a large answer (the device list) is never copied.
// A response body of two parts written side by side: the text shared with other answers
// (never copied) and the answer's own text.
struct SharedBody {
  struct value_type {
    std::shared_ptr<const std::string> shared;
    std::string own;
  };
  static std::uint64_t size(const value_type& v) {
    return (v.shared ? v.shared->size() : 0) + v.own.size();
  }
  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type bufs{v_.shared ? asio::buffer(*v_.shared) : asio::const_buffer(),
                              asio::buffer(v_.own)};
      return std::pair{bufs, false};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

http::response<SharedBody> toBeast(HttpResponse res, unsigned version, bool keepAlive, bool head) {
  http::response<SharedBody> out{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.keep_alive(keepAlive);
  if (head) {
    out.content_length((res.shared ? res.shared->size() : 0) + res.body.size());
  } else {
    out.body().shared = std::move(res.shared);
    out.body().own = std::move(res.body);
    out.prepare_payload();
  }
  return out;
}

// What a stream writes at once, and the socket's send buffer (the kernel doubles it): small,
// so that what waits ahead of a person's change, in the manager and in the kernel, is small
// whatever the client's speed; the rest waits in the client's queue, where it merges and
// a person's change can go first.
constexpr size_t kStreamWriteBytes = 16 << 10;
constexpr int kStreamSendBuffer = 16 << 10;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Logger l, Dispatch d, Server* a)
      : io(io), acceptor(io), log(std::move(l)), dispatch(std::move(d)), api(a) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  Logger log;
  Dispatch dispatch;
  Server* api;

  // Touched only on the io thread.
  std::set<Conn*> conns;
  bool stopping = false;

  // Shutdown waits on these from another thread.
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // accept loop + connections

  void enter() {
    std::lock_guard lock(mu);
    ++live;
  }
  void leave() {
    {
      std::lock_guard lock(mu);
      --live;
    }
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop();
  // Ends ctx when the client closes its side while its request is handled; otherwise
  // waits until it is cancelled (the handler finished first).
  asio::awaitable<void> cancelWhenClosed(tcp::socket& sock, Context ctx);
  Context ctx;  // ends at Shutdown: every request's Context derives from it
  // Sends the JSON error body and closes: what is left of the request is never read.
  asio::awaitable<void> answerAndClose(beast::tcp_stream& s, int status, std::string msg);
  // Sends res and closes, reading and dropping what the client still sends for a while;
  // why goes to the log.
  asio::awaitable<void> answerAndClose(beast::tcp_stream& s, HttpResponse res, std::string why);
  uint64_t spooled = 0;  // bytes the spooled bodies in progress may take (I/O thread only)
  asio::awaitable<void> session(tcp::socket socket);
  // Reads the rest of a request into parser; false when the connection is to end (the
  // client was answered, or left).
  template <typename Parser>
  asio::awaitable<bool> readBody(beast::tcp_stream& s, beast::flat_buffer& buf, Parser& parser);
  // The API's answer to r, cut short (and the device work abandoned) if the client leaves.
  asio::awaitable<HttpResponse> answerAPI(beast::tcp_stream& s, HttpRequest r);
  asio::awaitable<void> stream(beast::tcp_stream& s, http::request<http::string_body> req,
                               Conn& conn, const std::string& peer);
};

HttpServer::HttpServer(asio::io_context& io, Logger log, Dispatch dispatch, Server* api)
    : impl_(std::make_shared<Impl>(io, std::move(log), std::move(dispatch), api)) {}

HttpServer::~HttpServer() = default;

Result<> HttpServer::Listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return fail("listen on {}: address {}: missing port in address", addr, addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(impl_->io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return fail("listen on {}: {}", addr, ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return fail("listen on {}: {}", addr, ec.message());
  }
  return {};
}

uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Start() {
  impl_->enter();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto impl = impl_;
  // Stop accepting; end streams and idle keep-alive connections now.
  impl->ctx.cancel();
  asio::post(impl->io, [impl] {
    impl->stopping = true;
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (Conn* c : impl->conns)
      if (c->isStream || !c->busy) c->stream->socket().close(ec);
  });
  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_for(lock, grace, [&] { return impl->live == 0; })) {
    lock.unlock();
    asio::post(impl->io, [impl] {
      boost::system::error_code ec;
      for (Conn* c : impl->conns) c->stream->socket().close(ec);
    });
    lock.lock();
    impl->cv.wait_for(lock, 5s, [&] { return impl->live == 0; });
  }
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(io);
  std::chrono::milliseconds backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) break;
      // Out of descriptors (or memory) the next accept fails at once: wait, doubling the
      // pause, so the loop neither spins nor floods the log. One line per pause.
      backoff = backoff == 0ms
                    ? kAcceptBackoffFirst
                    : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMost);
      log.warn("http accept", {{"err", ec.message()}, {"retry_in", formatDuration(backoff)}});
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping) break;
      continue;
    }
    backoff = 0ms;
    enter();
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
  leave();
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  auto self = shared_from_this();
  // The client's address, for who may change the rig and the events it causes. A socket
  // that cannot say is never taken for this machine.
  std::string peer = "unknown";
  {
    boost::system::error_code pec;
    auto ep = socket.remote_endpoint(pec);
    if (!pec) peer = ep.address().to_string();
  }
  beast::tcp_stream s(std::move(socket));
  Conn conn{&s};
  conns.insert(&conn);
  beast::flat_buffer buf;
  for (;;) {
    if (stopping) break;
    // The client gets 10 s to send its request headers.
    http::request_parser<http::string_body> parser;
    // The parser would refuse a large Content-Length while reading the headers, before the
    // route's own limit is known; that limit is set below.
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    s.expires_after(kHeaderTimeout);
    auto [ec, n] =
        co_await http::async_read_header(s, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (malformedRequest(ec))
        co_await answerAndClose(s, 400, fmt::format("malformed request: {}", ec.message()));
      break;  // otherwise end of stream, timeout or a closed socket: the normal endings
    }
    conn.busy = true;
    // Each route takes a body of its own size; the rest of a larger one is never read.
    const auto& head = parser.get();
    const uint64_t limit =
        api != nullptr && std::string_view(head.target()).starts_with("/api/")
            ? api->BodyLimit(std::string(head.method_string()),
                             std::string_view(head.target()).substr(0, head.target().find('?')))
            : kOtherBodyLimit;
    if (parser.content_length() && *parser.content_length() > limit) {
      co_await answerAndClose(s, 400, "malformed body: http: request body too large");
      break;
    }
    const bool spool =
        api != nullptr && std::string_view(head.target()).starts_with("/api/") &&
        api->SpoolsBody(std::string(head.method_string()),
                        std::string_view(head.target()).substr(0, head.target().find('?')));
    if (spool) {
      // Refused before a byte of the body is read or written (a foreign name or origin, no
      // operator rights): a page of another site must not fill this machine's disk through
      // the operator's browser, nor a reader's script.
      HttpRequest early = headOf(head);
      early.peer = peer;
      if (auto refused = api->Precheck(early)) {
        co_await answerAndClose(
            s, std::move(*refused),
            fmt::format("{} {} refused before its body", early.method, early.path));
        break;
      }
      // Every spooled body together stays within a budget; a body of unknown length counts
      // as the most its route takes.
      const uint64_t reserve = std::min<uint64_t>(parser.content_length().value_or(limit), limit);
      if (spooled + reserve > kSpoolBudget) {
        co_await answerAndClose(s, 503,
                                "too many uploads at once; try again when one has finished");
        break;
      }
      spooled += reserve;
      struct Unreserve {
        uint64_t& total;
        uint64_t n;
        ~Unreserve() { total -= n; }
      } unreserve{spooled, reserve};
      // A large upload goes to a file as it arrives, never held whole in memory.
      auto file = spoolFile();
      if (!file) {
        co_await answerAndClose(s, 500, "could not store the request body");
        break;
      }
      http::request_parser<http::file_body> fp{std::move(parser)};
      fp.body_limit(limit);
      beast::error_code fec;
      fp.get().body().open(file->c_str(), beast::file_mode::write, fec);
      if (fec) {
        co_await answerAndClose(s, 500, "could not store the request body");
        break;
      }
      if (!co_await readBody(s, buf, fp)) break;
      auto freq = fp.release();
      freq.body().close();
      HttpRequest r = headOf(freq);
      r.peer = peer;
      r.bodyFile = std::move(file);
      auto answer = co_await answerAPI(s, std::move(r));
      const bool keep = freq.keep_alive() && !stopping;
      auto out = toBeast(std::move(answer), freq.version(), keep, false);
      s.expires_after(kWriteTimeout);
      std::tie(ec, n) = co_await http::async_write(s, out, asio::as_tuple(asio::use_awaitable));
      conn.busy = false;
      if (ec || !keep) break;
      continue;
    }
    parser.body_limit(limit);
    if (!co_await readBody(s, buf, parser)) break;
    auto req = parser.release();

    if (api != nullptr && websocket::is_upgrade(req) && req.target().starts_with("/api/stream")) {
      co_await stream(s, std::move(req), conn, peer);
      break;
    }

    HttpResponse res;
    if (api != nullptr && std::string_view(req.target()).starts_with("/api/")) {
      HttpRequest r = toRequest(req);
      r.peer = peer;
      res = co_await answerAPI(s, std::move(r));
    } else {
      res = dispatch(toRequest(req));
    }
    bool keep = req.keep_alive() && !stopping;
    auto out = toBeast(std::move(res), req.version(), keep, req.method() == http::verb::head);
    s.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await http::async_write(s, out, asio::as_tuple(asio::use_awaitable));
    conn.busy = false;
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_both, ignored);
  s.socket().close(ignored);
  conns.erase(&conn);
  leave();
}

template <typename Parser>
asio::awaitable<bool> HttpServer::Impl::readBody(beast::tcp_stream& s, beast::flat_buffer& buf,
                                                 Parser& parser) {
  s.expires_after(kBodyTimeout);
  auto [ec, n] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (ec == http::error::body_limit) {
    co_await answerAndClose(s, 400, "malformed body: http: request body too large");
    co_return false;
  }
  if (ec) {
    if (malformedRequest(ec))
      co_await answerAndClose(s, 400, fmt::format("malformed request: {}", ec.message()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<HttpResponse> HttpServer::Impl::answerAPI(beast::tcp_stream& s, HttpRequest r) {
  // The API may wait on devices: the request's Context ends when the client leaves (or the
  // server stops), which abandons the device work.
  r.ctx = ctx.child();
  Context reqCtx = r.ctx;
  auto answered = co_await (api->HandleAsync(std::move(r)) || cancelWhenClosed(s.socket(), reqCtx));
  co_return std::move(std::get<0>(answered));
}

asio::awaitable<void> HttpServer::Impl::cancelWhenClosed(tcp::socket& sock, Context reqCtx) {
  auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    // Readable: either the client closed (a read would return 0) or it already sent its
    // next request, which stays in the socket for the session to read.
    char probe = 0;
    ssize_t n = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) reqCtx.cancel();
  }
  if (ec == asio::error::operation_aborted) co_return;
  asio::steady_timer park(io, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> HttpServer::Impl::answerAndClose(beast::tcp_stream& s, int status,
                                                       std::string msg) {
  co_await answerAndClose(s, errorJSON(status, msg), msg);
}

asio::awaitable<void> HttpServer::Impl::answerAndClose(beast::tcp_stream& s, HttpResponse res,
                                                       std::string why) {
  const int status = res.status;
  auto out = toBeast(std::move(res), 11, false, false);
  s.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(s, out, asio::as_tuple(asio::use_awaitable));
  log.warn("http", {{"status", status}, {"err", why}});
  if (ec) co_return;
  // Closing with unread data in the socket makes the kernel reset the connection, and a
  // reset throws away the answer before the client reads it. So stop sending, then read
  // what the client still sends into one small buffer and drop it, for a bounded time
  // and amount: nothing of it is kept.
  boost::system::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 << 10> sink;
  size_t drained = 0;
  s.expires_after(kLingerFor);
  while (drained < kLingerBytes) {
    auto [rec, got] =
        co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += got;
  }
}

asio::awaitable<void> HttpServer::Impl::stream(beast::tcp_stream& s,
                                               http::request<http::string_body> req, Conn& conn,
                                               const std::string& peer) {
  auto started = std::chrono::steady_clock::now();
  HttpRequest r = toRequest(req);
  r.peer = peer;
  auto logEnd = [&](int status) {
    auto took = std::chrono::steady_clock::now() - started;
    if (status >= 400) {
      log.warn("http", {{"method", r.method},
                        {"path", r.path},
                        {"status", status},
                        {"took", formatDuration(took)}});
    } else if (status != 101 && took > 2s) {
      // An open stream lasts as long as its page does: that is not slowness.
      log.warn("http slow",
               {{"method", r.method}, {"path", r.path}, {"took", formatDuration(took)}});
    }
  };

  // The same checks as every API request: this machine's name, the standard origin rule.
  if (auto refused = api->Refuse(r)) {
    auto out = toBeast(std::move(*refused), req.version(), false, false);
    s.expires_after(kWriteTimeout);
    co_await http::async_write(s, out, asio::as_tuple(asio::use_awaitable));
    logEnd(refused->status);
    co_return;
  }
  uint64_t since = parseSince(r.param("since"));
  // ?changes=1: telemetry as what changed, a person's change sent ahead (hub.hpp).
  const Form form = r.param("changes") == "1" ? Form::kChanges : Form::kWhole;
  std::string offers;
  for (auto [f, end] = req.equal_range(http::field::sec_websocket_extensions); f != end; ++f) {
    if (!offers.empty()) offers += ',';
    offers.append(f->value().data(), f->value().size());
  }
  const auto terms = agreeDeflate(offers);

  s.expires_never();
  websocket::stream<beast::tcp_stream&> ws(s);
  ws.read_message_max(kStreamMessageLimit);
  ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
  if (terms) {
    ws.set_option(
        websocket::stream_base::decorator([answer = terms->answer](websocket::response_type& res) {
          res.set(http::field::sec_websocket_extensions, answer);
        }));
  }
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) {
    logEnd(400);
    co_return;
  }
  conn.isStream = true;
  conn.busy = false;
  if (stopping) co_return;
  {
    // Every write is a batch of whole frames: nothing to gain from waiting to fill a packet.
    boost::system::error_code ignored;
    s.socket().set_option(tcp::no_delay(true), ignored);
  }

  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto st = api->OpenStream(since, form);
  st.sub.queue->setNotify([wake, ex] { asio::post(ex, [wake] { wake->cancel(); }); });
  ws.text(true);
  std::optional<FrameDeflater> deflater;
  if (terms) deflater.emplace(*terms);

  // Sends messages as text frames, many per write. The frames are written to the TCP
  // stream directly, so that the WebSocket layer (which compresses nothing itself here:
  // the agreed compression is applied by the deflater) sends nothing of its own here but
  // the pings below, which this same loop sends between batches. Uncompressed, header and
  // shared text go side by side, so a message is never copied.
  auto write = [&](const std::vector<asio::const_buffer>& bufs) -> asio::awaitable<bool> {
    asio::steady_timer limit(ex, kWriteTimeout);
    auto result =
        co_await (asio::async_write(s.socket(), bufs, asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) co_return false;  // the write took longer than allowed
    auto [ec, n] = std::get<0>(result);
    co_return !ec;
  };
  // One frame per message, a message being one or more pieces side by side.
  auto send =
      [&](const std::vector<std::vector<std::string_view>>& messages) -> asio::awaitable<bool> {
    std::string bytes;  // headers, or whole compressed frames
    std::vector<asio::const_buffer> bufs;
    if (deflater) {
      for (const auto& pieces : messages) deflater->appendFrame(bytes, pieces);
      bufs.emplace_back(bytes.data(), bytes.size());
      co_return co_await write(bufs);
    }
    bytes.reserve(messages.size() * 10);  // never reallocated: the buffers point into it
    std::vector<size_t> ends;
    for (const auto& pieces : messages) {
      size_t size = 0;
      for (auto p : pieces) size += p.size();
      appendFrameHeader(bytes, size);
      ends.push_back(bytes.size());
    }
    size_t at = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      bufs.emplace_back(bytes.data() + at, ends[i] - at);
      at = ends[i];
      for (auto p : messages[i]) bufs.emplace_back(p.data(), p.size());
    }
    co_return co_await write(bufs);
  };
  auto sendMessages = [&](const std::vector<Message>& ms) -> asio::awaitable<bool> {
    std::vector<std::vector<std::string_view>> texts;
    texts.reserve(ms.size());
    for (const auto& m : ms) texts.emplace_back(1, std::string_view(*m.json));
    co_return co_await send(texts);
  };

  bool ok = true;
  // A "hello" may come with the messages published after its snapshot was taken.
  if (!st.hello.empty()) {
    std::vector<std::vector<std::string_view>> hello(1);
    for (const auto& p : st.hello) hello.front().emplace_back(*p);
    ok = co_await send(hello);
    // Sent: the device list it holds is the registry's of that moment, not to be kept alive
    // for as long as the stream stays open.
    st.hello = {};
  }
  for (size_t i = 0; ok && i < st.sub.backlog.size(); i += 256) {
    std::vector<Message> part(st.sub.backlog.begin() + static_cast<std::ptrdiff_t>(i),
                              st.sub.backlog.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           i + 256, st.sub.backlog.size())));
    ok = co_await sendMessages(part);
  }

  // The "hello" and backlog go out with the system's buffer; what follows, with a small one.
  if (ok) {
    boost::system::error_code ignored;
    s.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  }

  // The reader keeps control frames (pong, close) flowing and notices the client leaving.
  auto readerDone = std::make_shared<std::atomic<bool>>(false);
  auto lastPong = std::make_shared<std::chrono::steady_clock::time_point>();
  ws.control_callback([lastPong](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) *lastPong = std::chrono::steady_clock::now();
  });
  asio::co_spawn(
      ex,
      [&ws, readerDone, wake]() -> asio::awaitable<void> {
        beast::flat_buffer in;
        for (;;) {
          auto [ec, n] = co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          in.consume(in.size());
        }
        readerDone->store(true);
        wake->cancel();
      },
      asio::detached);

  auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
  std::optional<std::chrono::steady_clock::time_point> pingSent;
  while (ok && !readerDone->load() && !stopping) {
    while (ok) {
      // A client this far behind starts over: it reconnects and resumes or gets a "hello".
      if (st.sub.queue->overflowed()) {
        ok = false;
        break;
      }
      auto batch = st.sub.queue->take(kStreamWriteBytes);
      if (batch.empty()) break;
      ok = co_await sendMessages(batch);
    }
    if (!ok || readerDone->load() || stopping) break;
    auto now = std::chrono::steady_clock::now();
    if (pingSent && *lastPong < *pingSent && now >= *pingSent + kPongWithin) break;  // no pong
    if (now >= nextPing) {
      asio::steady_timer limit(ex, kWriteTimeout);
      auto res = co_await (ws.async_ping({}, asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (res.index() != 0 || std::get<0>(res) != std::tuple<boost::system::error_code>{}) break;
      pingSent = now;
      nextPing = now + kPingEvery;
    }
    auto until = nextPing;
    if (pingSent && *lastPong < *pingSent) until = std::min(until, *pingSent + kPongWithin);
    wake->expires_at(until);
    if (st.sub.queue->size() == 0) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  st.sub.queue->setNotify(nullptr);
  api->CloseStream(st);
  // Close at once: no closing handshake to wait on.
  boost::system::error_code ignored;
  s.socket().close(ignored);
  // Let the reader see the closed socket and finish before the stream object goes away.
  while (!readerDone->load()) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  logEnd(101);
}

}  // namespace corvane::api
