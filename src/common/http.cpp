/*
 * Looks up headers, query parameters and cookies in HTTP messages, and turns a raw request target
 * into decoded parts. setTarget fills a request through parseTarget, which shares one
 * percent-decoder with unescapeSegment; only query text has + read as a space. Header names match
 * in any letter case, parameter and cookie names exactly. Lookups return copies, so a result
 * outlives the message it came from.
 */
#include "common/http.hpp"

#include "common/strings.hpp"

namespace corvane {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, out holds just the part decoded before the broken escape.
bool unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the percent sign: for "%4", i + 2 equals the size 2, so this
      // fails before reading past the end.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not decoded again, so "%2541" ends as
      // "%41".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

template <typename List>
std::optional<std::string> findFold(const List& list, std::string_view name) {
  for (const auto& [k, v] : list)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  return findFold(headers, name);
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!equalFold(k, "Cookie")) continue;
    for (const auto& part : split(v, ';')) {
      auto kv = trim(part);
      // Cuts at the first equals sign, so "t=a=b" yields "a=b" for t; a part without one is passed
      // over.
      auto eq = kv.find('=');
      if (eq != std::string_view::npos && trim(kv.substr(0, eq)) == name)
        return std::string(trim(kv.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return findFold(headers, name);
}

void HttpResponse::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      // The existing entry keeps its place and the spelling of its name.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

bool parseTarget(std::string_view target, std::string& path,
                 std::vector<std::pair<std::string, std::string>>& query) {
  query.clear();
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (!unescape(rawPath, false, path)) return false;
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Splitting comes before decoding, so an escaped & or = stays inside its key or value.
  for (const auto& piece : split(rest, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string k, v;
    if (!unescape(std::string_view(piece).substr(0, eq), true, k)) return false;
    // A piece without an equals sign, like "open", becomes a key with an empty value.
    if (eq != std::string::npos && !unescape(std::string_view(piece).substr(eq + 1), true, v))
      return false;
    query.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

bool setTarget(HttpRequest& r, std::string_view target) {
  r.target = std::string(target);
  r.rawPath = std::string(target.substr(0, target.find('?')));
  if (parseTarget(target, r.path, r.query)) return true;
  // Replaces a partly decoded path, and also a good one when only the query was broken.
  r.path = r.rawPath;
  return false;
}

std::optional<std::string> unescapeSegment(std::string_view segment) {
  std::string out;
  if (!unescape(segment, false, out)) return std::nullopt;
  return out;
}

bool crossOrigin(const HttpRequest& r) {
  auto origin = r.header("Origin");
  if (!origin) return false;
  std::string_view o = *origin;
  auto scheme = o.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" or garbage: not this site
  std::string_view hostPort = o.substr(scheme + 3);
  if (auto slash = hostPort.find('/'); slash != std::string_view::npos)
    hostPort = hostPort.substr(0, slash);
  auto host = r.header("Host");
  return !host || !equalFold(hostPort, *host);
}

}  // namespace corvane
