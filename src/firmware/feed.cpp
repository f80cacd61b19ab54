/*
 * Performs blocking HTTPS GETs through a libcurl loaded at run time, and vets image addresses.
 * fetchText and fetchInto each fill a Transfer with where the body goes and pass it to run, which
 * gives its address to libcurl as the callbacks' user pointer. The callbacks note in it why they
 * cut a transfer short, and run reads those notes once easy_perform returns. An answer with a
 * status other than 200 is still a successful Result with no body delivered, so callers must look
 * at status. Neither fetch calls checkDownloadURL; a caller that wants the host rule applied calls
 * it first.
 */
#include "firmware/feed.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>
#include <type_traits>

#include "common/strings.hpp"

namespace corvane::firmware {

namespace {

// libcurl, loaded the first time the feed is used rather than linked into the program: a
// manager whose feed is never asked never maps libcurl and the two dozen libraries it
// brings (TLS, LDAP, Kerberos, SSH, RTMP), a few MB resident for the life of the process.
// Once loaded it stays until the process ends. Calls through these pointers skip the
// compile-time checks of curl_easy_setopt's argument types (curl/typecheck-gcc.h): numbers
// are passed as long, as libcurl reads them.
struct Curl {
  // decltype does not evaluate its operand, so these take their exact types from curl's header
  // without making the program refer to the library at link time.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_free) free = nullptr;
};

// The soname Debian's libcurl4 (OpenSSL) package installs.
constexpr const char* kLibcurl = "libcurl.so.4";

Result<Curl> loadCurl() {
  // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load instead of
  // a later call.
  void* lib = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail("HTTPS is not available: {}", ::dlerror());
  Curl c;
  const char* missing = nullptr;
  // Every lookup runs even after a miss, but only the first missing name is kept for the message.
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (fn == nullptr && missing == nullptr) missing = name;
  };
  find(c.global_init, "curl_global_init");
  find(c.easy_init, "curl_easy_init");
  find(c.easy_cleanup, "curl_easy_cleanup");
  find(c.easy_setopt, "curl_easy_setopt");
  find(c.easy_perform, "curl_easy_perform");
  find(c.easy_getinfo, "curl_easy_getinfo");
  find(c.easy_strerror, "curl_easy_strerror");
  find(c.url, "curl_url");
  find(c.url_cleanup, "curl_url_cleanup");
  find(c.url_get, "curl_url_get");
  find(c.url_set, "curl_url_set");
  find(c.free, "curl_free");
  if (missing != nullptr) {
    ::dlclose(lib);
    return fail("HTTPS is not available: {} has no {}", kLibcurl, missing);
  }
  // Must succeed before any handle is made; curl() keeps it to one call per process.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail("HTTPS is not available: {} did not start", kLibcurl);
  return c;
}

// The loaded library, or why there is none; loaded once, by whichever thread asks first.
const Result<Curl>& curl() {
  // A failure is kept as well: once loading has failed, later requests get the same error without
  // another try.
  static const Result<Curl> loaded = loadCurl();
  return loaded;
}

// State of one request, shared by run and the callbacks. Either text (with maxBytes) or sink is
// set by the caller, and onBody picks by text; run fills in lib, h and ctx. It must outlive
// easy_perform, as libcurl holds only its address.
struct Transfer {
  const Context* ctx = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  size_t maxBytes = 0;
  std::string* text = nullptr;
  std::string statusLine;
  bool stopped = false;
  bool tooLarge = false;
  const Curl* lib = nullptr;
  CURL* h = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each status line replaces the one before, so after an interim answer such as 100 the final one
  // remains.
  if (line.starts_with("HTTP/")) t->statusLine = std::string(trim(line));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  t->lib->easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return len;  // an error page is not the file
  if (t->text != nullptr) {
    // Checked before appending, so text never exceeds the limit: with maxBytes 1000 and 900 held,
    // a piece of 100 fits and one of 101 ends the transfer.
    if (t->text->size() + len > t->maxBytes) {
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->text->append(data, len);
    return len;
  }
  if (!(*t->sink)(std::string_view(data, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Anything but 0 makes easy_perform return CURLE_ABORTED_BY_CALLBACK, which run turns into the
  // context's own error.
  return t->ctx->done() ? 1 : 0;
}

std::string statusTextOf(long code, const std::string& statusLine) {
  // "HTTP/1.1 404 Not Found" gives "404 Not Found"; HTTP/2 carries no reason.
  auto sp = statusLine.find(' ');
  if (sp != std::string::npos) {
    std::string rest = statusLine.substr(sp + 1);
    // "HTTP/2 404" leaves just "404", three characters, and falls through to the number; without a
    // status line the code alone is used too.
    if (rest.size() > 3) return rest;
  }
  return fmt::format("{}", code);
}

Result<Fetched> run(const Context& ctx, const FeedOptions& feed, const std::string& url,
                    Transfer& t) {
  const auto& lib = curl();
  if (!lib) return fail(lib.error());
  const Curl& c = *lib;
  std::unique_ptr<CURL, decltype(c.easy_cleanup)> h(c.easy_init(), c.easy_cleanup);
  if (!h) return fail("could not start an HTTPS request");
  t.lib = &c;
  t.h = h.get();
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  c.easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would disturb a process with several
  // threads.
  c.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h.get(), CURLOPT_USERAGENT, "corvane");
  // The counts are taken as seconds, so 5 becomes 5000 ms. To libcurl 0 means its default for
  // connecting and no limit for the whole request.
  c.easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, long(feed.connectTimeout.count() * 1000));
  c.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, long(feed.timeout.count() * 1000));
  c.easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!feed.caFile.empty()) {
    // The extra bundle beside the system's store, not instead of it.
    c.easy_setopt(h.get(), CURLOPT_CAINFO, feed.caFile.c_str());
    c.easy_setopt(h.get(), CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  c.easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this onProgress would not run and a cancelled
  // context would not end the transfer.
  c.easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
  c.easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  CURLcode rc = c.easy_perform(h.get());
  Fetched out;
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  curl_off_t cl = -1;
  c.easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  out.contentLength = cl;
  out.statusText = statusTextOf(out.status, t.statusLine);
  // Looked at before rc, because a callback that refuses data makes easy_perform report a write
  // error: a stop by the sink is a normal result, an oversized body has its own message.
  if (t.stopped) {
    out.stopped = true;
    return out;
  }
  if (t.tooLarge) return fail("GET {}: the answer is larger than {} bytes", url, t.maxBytes);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ctx.err().value_or(ErrCanceled));
    // libcurl does not fill errbuf for every failure; the general text for the code stands in.
    std::string why = errbuf[0] ? std::string(trim(errbuf)) : c.easy_strerror(rc);
    // Stays 0 until a connection is made. A time-out after connecting in 20000 microseconds is
    // thus an ordinary failure, while one with 0 here is ErrFeedUnreachable.
    curl_off_t connected = 0;
    c.easy_getinfo(h.get(), CURLINFO_CONNECT_TIME_T, &connected);
    // Not even a connection: the server is down or its packets are dropped.
    if (connected == 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                           rc == CURLE_OPERATION_TIMEDOUT))
      return std::unexpected(ErrFeedUnreachable.retold(fmt::format("GET {}: {}", url, why)));
    return fail("GET {}: {}", url, why);
  }
  return out;
}

}  // namespace

Result<Fetched> fetchText(const Context& ctx, const FeedOptions& feed, const std::string& url,
                          size_t maxBytes) {
  Transfer t;
  std::string body;
  t.text = &body;
  t.maxBytes = maxBytes;
  auto r = run(ctx, feed, url, t);
  // body is still empty here when the status was not 200.
  if (r) r->body = std::move(body);
  return r;
}

Result<Fetched> fetchInto(const Context& ctx, const FeedOptions& feed, const std::string& url,
                          const std::function<bool(std::string_view)>& sink) {
  Transfer t;
  // Keeping only the address is enough, since run returns after the last call to sink.
  t.sink = &sink;
  return run(ctx, feed, url, t);
}

Result<std::string> checkDownloadURL(const FeedOptions& feed, const std::string& url) {
  const auto& lib = curl();
  if (!lib) return fail(lib.error());
  const Curl& c = *lib;
  // Gives an absent part as an empty text. libcurl allocates the value, so its own free releases
  // it after the copy.
  auto part = [&c](CURLU* u, CURLUPart p) -> std::string {
    char* v = nullptr;
    if (c.url_get(u, p, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string s(v);
    c.free(v);
    return s;
  };
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> want(c.url(), c.url_cleanup);
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> got(c.url(), c.url_cleanup);
  if (!want || !got) return fail("could not read an address");
  // With flags 0 no scheme is guessed: "host/a.bin" is refused.
  if (c.url_set(got.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("{} is not an absolute address", quoteGo(url));
  if (toLower(part(got.get(), CURLUPART_SCHEME)) != "https")
    return fail("{} is not an https address; images are fetched only over https", quoteGo(url));
  if (c.url_set(want.get(), CURLUPART_URL, feed.base.c_str(), 0) != CURLUE_OK)
    return fail("the feed address {} is not an absolute address", quoteGo(feed.base));
  // The port is compared as written: one left out gives "example.com:", which does not match
  // "example.com:443".
  auto hostPort = [&](CURLU* u) {
    return toLower(part(u, CURLUPART_HOST)) + ":" + part(u, CURLUPART_PORT);
  };
  if (hostPort(got.get()) != hostPort(want.get()))
    return fail("{} is not on the feed's own host ({})", quoteGo(url),
                part(want.get(), CURLUPART_HOST));
  std::string path = part(got.get(), CURLUPART_PATH);  // without query and fragment
  auto slash = path.rfind('/');
  // "/fw/a.bin" gives "a.bin"; "/fw/" gives an empty name and is refused below. Percent escapes
  // are not decoded, so "%2F" does not act as a separator.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return fail("{} names no file", quoteGo(url));
  return name;
}

}  // namespace corvane::firmware
