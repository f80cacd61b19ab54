// Firmware upload: the image is streamed from its file to the device on a connection of its
// own (head, the file in pieces with progress, tail), the answer read up to 4 KiB.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "devclient/documents.hpp"
#include "devclient/pool.hpp"
#include "devclient/pool_impl.hpp"

namespace corvane::devclient {

namespace {

// 16384 bytes per read and per progress report. When reads come back full, a 40000-byte image
// reports 16384, 32768 and 40000.
constexpr size_t kChunk = 16 << 10;

// An open file, closed on every way out.
struct File {
  // Zero is a valid descriptor, so -1 marks "none". Do not copy a File: both copies would close
  // the same descriptor.
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

std::string randomBoundary() {
  // One generator per thread, since the engine has no locking of its own. The boundary is 7 + 32 =
  // 39 characters, within the 70 that multipart allows. The image is not searched for it; 128
  // random bits make a match very unlikely.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("corvane{:016x}{:016x}", rng(), rng());
}

// The digest of the whole file, in lower-case hexadecimal; the file is rewound after.
Result<std::string> digestOf(int fd, const EVP_MD* md, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), md, nullptr);
  std::vector<char> buf(64 << 10);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read {}: {}", name, std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf.data(), size_t(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), d, &len);
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("rewind {}: {}", name, std::strerror(errno));
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// One answer of an upload exchange: its status and up to 4 KiB of its text.
struct Reply {
  int status = 0;
  std::string statusText;
  std::string text;
};

// The outcome of one exchange: a reply, or a transport failure (counts against the device).
struct Exchange {
  // Exactly one of the two is set once an exchange has finished, so callers test err first and may
  // then dereference reply.
  std::optional<Reply> reply;
  std::optional<Error> err;
};

// The two limits of an upload: the whole of it, and the longest the device may take no byte
// (or send none of its answer).
struct Limits {
  steady::time_point deadline;
  std::chrono::milliseconds stall;
  std::chrono::milliseconds limit;

  // The expiry of the next wait: the stall limit from now, never past the deadline.
  [[nodiscard]] steady::time_point next() const {
    return std::min(deadline, steady::now() + stall);
  }
  // Why a wait that timed out ended.
  [[nodiscard]] std::string why(const std::string& what, std::string_view doing) const {
    if (steady::now() >= deadline)
      return fmt::format("{}: the upload did not finish within {}", what, formatDuration(limit));
    return fmt::format("{}: the device {} for {}", what, doing, formatDuration(stall));
  }
};

Task<void> readReply(beast::tcp_stream& s, Exchange& out, const std::string& what,
                     const Limits& lim) {
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kUploadAnswer);
  s.expires_at(lim.next());
  auto [ec, n] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (ec && ec != http::error::body_limit) {
    out.err = ec == beast::error::timeout ? Error(lim.why(what, "sent no answer"))
                                          : Error(fmt::format("{}: {}", what, ec.message()));
    co_return;
  }
  auto res = parser.release();
  Reply r;
  r.status = int(res.result_int());
  r.statusText = statusText(res);
  // An answer cut at the limit keeps only its head: the text is not needed then. What the
  // device wrote goes into errors, and from there into JSON: valid UTF-8 only.
  if (!ec) r.text = validUTF8(res.body());
  out.reply = std::move(r);
}

// Writes all of b, each piece under the limits: a device that stops taking bytes ends the
// write within the stall limit however much is left.
Task<Result<>> writeAll(beast::tcp_stream& s, std::string_view b, const std::string& what,
                        const Limits& lim) {
  while (!b.empty()) {
    s.expires_at(lim.next());
    auto [ec, n] = co_await s.async_write_some(asio::buffer(b.data(), b.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout) co_return fail("{}", lim.why(what, "took no data"));
    if (ec) co_return fail("{}: {}", what, ec.message());
    b.remove_prefix(n);
  }
  co_return Result<>{};
}

Task<Result<>> connectTo(beast::tcp_stream& s, const tcp::endpoint& ep, steady::time_point until,
                         const std::string& what) {
  // This limit stays on the stream after the connect. Callers must set the longer deadline again
  // before writing, or the exchange would still run under the connect timeout.
  s.expires_at(until);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return fail("{}: connect to {}: {}", what, ep.address().to_string(),
                   ec == beast::error::timeout ? "timed out" : ec.message());
  co_return Result<>{};
}

}  // namespace

Task<Result<>> Pool::UploadFirmware(Context ctx, std::string mac, IPv4 addr, Progress onProgress,
                                    std::string path, std::string deviceVersion,
                                    std::string sha256) {
  auto impl = impl_;
  if (!addr.valid()) co_return fail("no address known for {}", mac);
  File f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) co_return fail("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) co_return fail("stat {}: {}", path, std::strerror(errno));
  const int64_t size = st.st_size;
  const std::string name = [&] {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }();
  if (!sha256.empty()) {
    // Hashed as opened and sent from this descriptor: a file put in its place meanwhile
    // (an import of the same version) is another inode and is not what goes out.
    auto got = digestOf(f.fd, EVP_sha256(), name);
    if (!got) co_return fail(got.error());
    if (*got != sha256)
      co_return fail("{} changed since the update started: hash {}, expected {}", name,
                     got->substr(0, 12), sha256.substr(0, 12));
  }
  const bool legacy = versionLess(deviceVersion, "2.23.0");
  // Checked before anything else: nothing at all goes to a device that cannot take it.
  if (legacy && size > kLegacySlotBytes) {
    std::string runs(trim(deviceVersion));
    if (runs.empty()) runs = "firmware it did not report";
    co_return fail(
        "{} is {} bytes and this device runs {}, whose application slot is {}: it has the "
        "partition table from before 2.23.3 and can only be updated over USB",
        name, size, runs, kLegacySlotBytes);
  }

  // The breaker is not asked: an upload is always tried, and its outcome is recorded.
  auto h = impl->host(mac);
  if (auto r = co_await h->turn.acquire(ctx); !r) co_return fail(r.error());
  Held turn{&h->turn};
  if (auto r = co_await impl->slots.acquire(ctx); !r) co_return fail(r.error());
  Held slot{&impl->slots};

  Context uctx = ctx.withTimeout(impl->opts.uploadLimit);
  const auto deadline = uctx.deadline().value_or(steady::now() + impl->opts.uploadLimit);
  const Limits lim{deadline, impl->opts.uploadStall, impl->opts.uploadLimit};
  const tcp::endpoint ep(asio::ip::address_v4(addr.toUint()), impl->opts.port);
  auto record = [&](bool ok) {
    std::lock_guard lock(h->mu);
    if (ok)
      h->breaker.recordSuccess();
    else
      h->breaker.recordFailure(impl->clock.now());
  };
  // The caller's own end says nothing about the device.
  auto transportFailed = [&](const Error& e) -> Result<> {
    if (auto ce = ctx.err()) return fail(*ce);
    record(false);
    return fail(e);
  };

  // One GET on a connection of its own.
  auto get = [&](std::string target) -> Task<Exchange> {
    Exchange out;
    auto s = std::make_shared<beast::tcp_stream>(impl->ex);
    auto reg = uctx.onCancel([s, ex = impl->ex] { asio::post(ex, [s] { s->cancel(); }); });
    const std::string what = "GET " + target.substr(0, target.find('?'));
    if (auto c = co_await connectTo(
            *s, ep, std::min(deadline, steady::now() + impl->opts.connectTimeout), what);
        !c) {
      out.err = c.error();
      co_return out;
    }
    s->expires_at(lim.next());
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, addr.str());
    req.set(http::field::user_agent, "corvane");
    req.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(*s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      out.err = wec == beast::error::timeout ? Error(lim.why(what, "took no data"))
                                             : Error(fmt::format("{}: {}", what, wec.message()));
      co_return out;
    }
    co_await readReply(*s, out, what, lim);
    boost::system::error_code ignored;
    s->socket().close(ignored);
    co_return out;
  };

  // The image as one multipart file part, streamed from the file.
  auto postImage = [&](std::string target) -> Task<Exchange> {
    Exchange out;
    const std::string what = "POST " + target;
    auto s = std::make_shared<beast::tcp_stream>(impl->ex);
    auto reg = uctx.onCancel([s, ex = impl->ex] { asio::post(ex, [s] { s->cancel(); }); });
    if (auto c = co_await connectTo(
            *s, ep, std::min(deadline, steady::now() + impl->opts.connectTimeout), what);
        !c) {
      out.err = c.error();
      co_return out;
    }
    const std::string boundary = randomBoundary();
    const std::string head = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n",
        boundary, name);
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    http::request<http::empty_body> req{http::verb::post, target, 11};
    req.set(http::field::host, addr.str());
    req.set(http::field::user_agent, "corvane");
    req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
    req.set(http::field::content_length,
            std::to_string(int64_t(head.size()) + size + int64_t(tail.size())));
    req.keep_alive(false);
    // Every byte goes through the stream, whose expiry bounds each piece: the head, the
    // multipart head, the file and the tail.
    s->expires_at(lim.next());
    http::request_serializer<http::empty_body> sr{req};
    auto [hec, hn] = co_await http::async_write_header(*s, sr, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      out.err = hec == beast::error::timeout ? Error(lim.why(what, "took no data"))
                                             : Error(fmt::format("{}: {}", what, hec.message()));
      co_return out;
    }
    if (auto w = co_await writeAll(*s, head, what, lim); !w) {
      out.err = w.error();
      co_return out;
    }
    std::vector<char> buf(kChunk);
    int64_t sent = 0;
    while (sent < size) {
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file shrank or failed under us: the device must not take a short image.
        out.err = Error(fmt::format("read {}: {}", name,
                                    n < 0 ? std::strerror(errno) : "the file ended early"));
        boost::system::error_code ignored;
        s->socket().close(ignored);
        co_return out;
      }
      sent += n;
      if (onProgress) onProgress(sent, size);
      if (auto w = co_await writeAll(*s, std::string_view(buf.data(), size_t(n)), what, lim); !w) {
        out.err = w.error();
        co_return out;
      }
    }
    if (auto w = co_await writeAll(*s, tail, what, lim); !w) {
      out.err = w.error();
      co_return out;
    }
    co_await readReply(*s, out, what, lim);
    boost::system::error_code ignored;
    s->socket().close(ignored);
    co_return out;
  };

  if (!legacy) {
    auto ex = co_await postImage("/api/ota/upload");
    if (ex.err) co_return transportFailed(*ex.err);
    record(true);
    const Reply& r = *ex.reply;
    if (r.status != 200)
      co_return fail("upload rejected: {} {}", r.statusText, std::string(trim(r.text)));
    if (auto j = decodeJSON(r.text); j && j->is_object()) {
      auto ok = j->find("ok");
      if (ok != j->end() && ok->is_boolean() && !ok->get<bool>())
        co_return fail("device reported the flash failed");
    }
    co_return Result<>{};
  }

  auto md5 = digestOf(f.fd, EVP_md5(), name);
  if (!md5) co_return fail(md5.error());
  auto start = co_await get(fmt::format("/ota/start?mode=fr&hash={}", *md5));
  if (start.err) co_return transportFailed(*start.err);
  record(true);
  if (start.reply->status != 200)
    co_return fail("device would not start the update: {} {}", start.reply->statusText,
                   std::string(trim(start.reply->text)));
  auto up = co_await postImage("/ota/upload");
  if (up.err) co_return transportFailed(*up.err);
  record(true);
  if (up.reply->status != 200)
    co_return fail("upload rejected: {} {}", up.reply->statusText,
                   std::string(trim(up.reply->text)));
  co_return Result<>{};
}

}  // namespace corvane::devclient
