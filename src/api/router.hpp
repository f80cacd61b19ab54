// The route table: each resource adds its routes here (see Server's constructor for the
// list of resources), and the server finds the one a request names.
//
// Paths match exactly; {mac}, {id} and {action} stand for one segment each. A route says
// how its handler runs: from memory on the I/O thread, on the blocking pool (it may wait
// on SQLite or a file), or as a coroutine on the I/O thread (it waits on devices or other
// asynchronous work, on the request's Context).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/respond.hpp"
#include "common/http.hpp"

namespace corvane::api {

// Path parameters of a matched route.
struct Params {
  std::string mac;
  std::string id;
  std::string action;
};

enum class Runs { kInMemory, kBlocking, kAsync };

// Who may call a route. By default reading (GET, HEAD) is open to every client and
// everything else needs the operator.
enum class Needs { kByMethod, kAnyone, kOperator };

struct Route {
  using Sync = std::function<HttpResponse(const HttpRequest&, const Params&)>;
  using Async =
      std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&, const Params&)>;

  std::string method;
  std::string pattern;
  Runs runs = Runs::kBlocking;
  size_t bodyLimit = kMaxBody;  // the server reads no more of a request body than this
  Sync fn;                      // kInMemory and kBlocking
  Async async;                  // kAsync
  bool spool = false;           // the body arrives as a file (HttpRequest::bodyFile)
  Needs needs = Needs::kByMethod;

  // Whether a request with this method needs the operator's rights.
  [[nodiscard]] bool forOperator(std::string_view requestMethod) const {
    if (needs != Needs::kByMethod) return needs == Needs::kOperator;
    return requestMethod != "GET" && requestMethod != "HEAD";
  }
};

class Router {
 public:
  template <typename T>
  using SyncMethod = HttpResponse (T::*)(const HttpRequest&, const Params&);
  template <typename T>
  using AsyncMethod = boost::asio::awaitable<HttpResponse> (T::*)(const HttpRequest&,
                                                                  const Params&);

  // Answers from memory alone: runs on the I/O thread.
  template <typename T>
  void memory(std::string_view method, std::string_view pattern, T* self, SyncMethod<T> fn,
              size_t bodyLimit = kMaxBody) {
    add(method, pattern, Runs::kInMemory, bodyLimit,
        [self, fn](const HttpRequest& r, const Params& p) { return (self->*fn)(r, p); });
  }
  // May wait on SQLite or a file: runs on the blocking pool.
  template <typename T>
  void blocking(std::string_view method, std::string_view pattern, T* self, SyncMethod<T> fn,
                size_t bodyLimit = kMaxBody) {
    add(method, pattern, Runs::kBlocking, bodyLimit,
        [self, fn](const HttpRequest& r, const Params& p) { return (self->*fn)(r, p); });
  }
  // Waits on devices or other asynchronous work: a coroutine on the I/O thread.
  template <typename T>
  void async(std::string_view method, std::string_view pattern, T* self, AsyncMethod<T> fn,
             size_t bodyLimit = kMaxBody) {
    Route rt{std::string(method),
             std::string(pattern),
             Runs::kAsync,
             bodyLimit,
             nullptr,
             [self, fn](const HttpRequest& r, const Params& p) { return (self->*fn)(r, p); }};
    routes_.push_back(std::move(rt));
  }
  // Takes its body as a file of up to bodyLimit bytes: runs on the blocking pool.
  template <typename T>
  void upload(std::string_view method, std::string_view pattern, T* self, SyncMethod<T> fn,
              size_t bodyLimit) {
    blocking(method, pattern, self, fn, bodyLimit);
    routes_.back().spool = true;
  }
  void add(std::string_view method, std::string_view pattern, Runs runs, size_t bodyLimit,
           Route::Sync fn);
  // Changes who may call the route added last: a GET that hands out secrets needs the
  // operator; signing in is open to anyone.
  void needs(Needs n) { routes_.back().needs = n; }

  // The most specific route for method and raw path (fewest wildcards; the first added
  // among equals), its parameters, and every method the path allows. HEAD finds GET.
  [[nodiscard]] const Route* best(std::string_view method, std::string_view rawPath, Params& params,
                                  std::set<std::string>* allowed) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace corvane::api
