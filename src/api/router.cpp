#include "api/router.hpp"

#include "common/strings.hpp"

namespace corvane::api {
namespace {

// Matches a raw path against a pattern; fills the wildcards with their decoded segments.
// Splitting before decoding keeps an encoded "/" inside its segment. Returns the number of
// wildcards used (fewer is more specific), or -1 when it does not match.
int match(std::string_view pattern, std::string_view rawPath, Params& out) {
  auto ps = split(pattern, '/');
  auto xs = split(rawPath, '/');
  if (ps.size() != xs.size()) return -1;
  Params p;
  int wild = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    auto seg = unescapeSegment(xs[i]);
    if (!seg) return -1;
    if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      if (seg->empty()) return -1;
      ++wild;
      if (ps[i] == "{mac}")
        p.mac = std::move(*seg);
      else if (ps[i] == "{id}")
        p.id = std::move(*seg);
      else
        p.action = std::move(*seg);
    } else if (ps[i] != *seg) {
      return -1;
    }
  }
  out = std::move(p);
  return wild;
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Runs runs, size_t bodyLimit,
                 Route::Sync fn) {
  routes_.push_back(
      Route{std::string(method), std::string(pattern), runs, bodyLimit, std::move(fn), nullptr});
}

const Route* Router::best(std::string_view method, std::string_view rawPath, Params& params,
                          std::set<std::string>* allowed) const {
  const std::string_view m = method == "HEAD" ? "GET" : method;
  const Route* found = nullptr;
  int foundWild = 0;
  for (const auto& rt : routes_) {
    Params p;
    int wild = match(rt.pattern, rawPath, p);
    if (wild < 0) continue;
    if (allowed != nullptr) {
      allowed->insert(rt.method);
      if (rt.method == "GET") allowed->insert("HEAD");
    }
    if (rt.method != m) continue;
    if (found == nullptr || wild < foundWild) {
      found = &rt;
      foundWild = wild;
      params = std::move(p);
    }
  }
  return found;
}

}  // namespace corvane::api
