// One emulated device's HTTP server: its own address, port 80, every request answered by
// handle() (handler.hpp). Headers must arrive within 10 s of a connection or of the answer
// before, so idle connections end on their own.
//
// Runs on the io_context it is given; not thread-safe, like everything on that loop.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "common/log.hpp"
#include "model.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::lumisim {

class HttpServer {
 public:
  // The device must outlive the server and every task it started.
  HttpServer(boost::asio::io_context& io, Fake& dev, Logger log);
  ~HttpServer();

  // Binds and starts accepting.
  [[nodiscard]] Result<> start();
  // Closes the listener and every open connection: the device then refuses connections.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::lumisim
