// What the manager (manager.cpp) and the proxies' connections (session.cpp) share. Not
// part of the package's interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "devproxy/devproxy.hpp"

namespace corvane::devproxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection through a proxy: its two sockets, so closing the proxy ends it.
struct Conn {
  tcp::socket* client = nullptr;
  tcp::socket* device = nullptr;
};

// One device's proxy. mac, addr and port never change; lastUsed is guarded by the
// manager's mu; the rest is touched only on the io_context once the proxy serves.
struct Proxy {
  Proxy(asio::io_context& io, std::string m, IPv4 a) : mac(std::move(m)), addr(a), acceptor(io) {}

  const std::string mac;
  const IPv4 addr;
  uint16_t port = 0;
  Time lastUsed;

  tcp::acceptor acceptor;
  std::set<Conn*> conns;
  bool closed = false;
};

struct Manager::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Options o, Logger l, const Clock& c);

  asio::io_context& io;
  const Options opts;
  Logger log;
  const Clock& clock;
  asio::ip::address listenAddr;
  std::string listenErr;  // set when opts.host names no address

  mutable std::mutex mu;  // guards the fields below and every Proxy's lastUsed
  std::map<std::string, std::shared_ptr<Proxy>> byMAC;
  bool closed = false;
  uint16_t next = 0;  // where the next search for a free port starts
  bool reaping = false;

  asio::steady_timer reapTimer;  // on the io_context only

  // The proxies' tasks still running (accept loops, connections, the reaper): Close waits
  // for none.
  std::mutex liveMu;
  std::condition_variable liveCv;
  int live = 0;

  // Starts a task on the io_context, counted in until it ends; what it throws (a bug) is
  // logged, since the io_context's thread must not end for it. The task starts only once
  // the caller has returned to the loop: an Open made on the io_context's own thread holds
  // mu, which the reaper takes.
  void start(asio::awaitable<void> task, const char* what);

  // With mu held.
  [[nodiscard]] Result<> listen(Proxy& p);
  void evictOldest();
  void reapLocked();
  void closeEntry(std::map<std::string, std::shared_ptr<Proxy>>::iterator it);

  // Closes p's listener and connections on the io_context.
  void shut(std::shared_ptr<Proxy> p);
  void startReaper();

  asio::awaitable<void> acceptLoop(std::shared_ptr<Proxy> p);
  asio::awaitable<void> reaper();
  // session.cpp: one client connection, relayed to the device.
  asio::awaitable<void> session(std::shared_ptr<Proxy> p, tcp::socket sock);
};

}  // namespace corvane::devproxy
