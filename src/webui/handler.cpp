/*
 * Turns a list of embedded files into a map from path to bytes, ETag and content type, and answers
 * GET and HEAD requests out of it. The constructor settles each tag and type once, so serving is a
 * lookup, a comparison of tags and a copy of the bytes. The map holds views of the file contents,
 * not copies: the bytes handed to the constructor must outlive the handler.
 */
#include "webui/handler.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace corvane::webui {
namespace {

// Case counts, and the dot is searched for in the whole path: /logo.PNG and /v1.2/logo both end as
// application/octet-stream.
std::string contentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// The first 8 bytes of the file's SHA-256, from the digest the build made when there is one:
// hashing every file here would read the whole page into memory, and start OpenSSL's
// digests (about 2 MB resident), in a manager whose page may never be opened.
std::string etag(const EmbeddedFile& f) {
  // Sixteen hex digits are eight bytes, so this and the hashing below give the same tag for the
  // same contents. The quotes belong to the tag, since matches compares them too.
  if (f.sha256.size() >= 16) return "\"" + std::string(f.sha256.substr(0, 16)) + "\"";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(f.data.data()), f.data.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "\"" + hex + "\"";
}

bool matches(std::string_view ifNoneMatch, std::string_view tag) {
  if (ifNoneMatch == "*") return true;
  size_t start = 0;
  while (start < ifNoneMatch.size()) {
    size_t comma = ifNoneMatch.find(',', start);
    std::string_view t = ifNoneMatch.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // If-None-Match compares weakly: in "aa", W/"bb" the second entry matches the tag "bb".
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == tag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

Handler::Handler() : Handler(embeddedFiles()) {}

Handler::Handler(const std::vector<EmbeddedFile>& files) {
  // When a path is listed twice, the later file replaces the earlier one.
  for (const auto& f : files)
    assets_[std::string(f.path)] = Asset{f.data, etag(f), contentType(f.path)};
}

std::string Handler::etagOf(const std::string& path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? "" : it->second.etag;
}

HttpResponse Handler::serve(const HttpRequest& r) const {
  HttpResponse res;
  res.set("Cache-Control", "no-cache");
  if (r.method != "GET" && r.method != "HEAD") {
    res.status = 405;
    res.set("Allow", "GET, HEAD");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "method not allowed\n";
    return res;
  }
  auto it = assets_.find(r.path);
  if (r.path == "/" || it == assets_.end()) it = assets_.find("/index.html");
  // Reached only when the set of files has no /index.html to fall back on.
  if (it == assets_.end()) {
    res.status = 404;
    res.body = "404 page not found\n";
    return res;
  }
  const Asset& a = it->second;
  res.set("ETag", a.etag);
  // The ETag is set before this test so that a 304 carries it as well.
  if (auto inm = r.header("If-None-Match"); inm && matches(*inm, a.etag)) {
    res.status = 304;
    return res;
  }
  res.set("Content-Type", a.type);
  res.body = std::string(a.data);
  return res;
}

}  // namespace corvane::webui
