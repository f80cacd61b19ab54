// The manager's HTTP listener: one coroutine per connection on the io_context it is given,
// requests handed to a plain dispatch function, and the WebSocket stream at /api/stream run
// against the API server's hub.
//
// Threads: everything runs on the io_context; give it one thread, since connections share
// no strand. Listen, Start and Shutdown are called from outside that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/log.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::api {

class Server;

class HttpServer {
 public:
  using Dispatch = std::function<HttpResponse(const HttpRequest&)>;

  // api may be null: then /api/stream is answered like any other path.
  HttpServer(boost::asio::io_context& io, Logger log, Dispatch dispatch, Server* api);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (an empty host is every address); "listen on ADDR: ..." on failure.
  [[nodiscard]] Result<> Listen(const std::string& addr);
  [[nodiscard]] uint16_t port() const;
  // Starts accepting on the io_context.
  void Start();
  // Stops accepting, ends every stream at once and idle connections, gives requests in
  // progress up to `grace`, then closes whatever is left. Blocks until all have ended.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::api
