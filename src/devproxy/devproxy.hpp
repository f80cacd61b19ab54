// Device page proxies: each device has a small web page of its own, reachable only on the
// lighting network. On request the manager opens, for one device, a short-lived reverse
// proxy on a port of its own (8500 to 8599), so a browser that reaches the manager (from
// off that network, or under another name) reaches the device's page through it.
//
// A proxy passes every request on to port 80 of the device, bodies streamed both ways
// through small fixed buffers (a page or upload of any size is never held whole), and
// WebSocket upgrades become a byte relay once the device has answered 101. A device that
// cannot be reached, or stops answering before its answer has begun, gets the "Device did
// not answer" page (502).
//
// Ownership and threads: the daemon makes the one Manager and closes it before the HTTP
// server shuts down. Everything a proxy does runs as coroutines on the io_context it is
// given (the HTTP server's): no thread per proxy or per connection. Open, Close and Reap
// may be called from any thread; the proxies' sockets are only ever touched on the
// io_context. Close waits for the proxies' tasks to end, so call it from outside the
// io_context's thread while that thread still runs (from inside, it closes without
// waiting).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::devproxy {

using namespace std::chrono_literals;

inline constexpr uint16_t kFirstPort = 8500;
inline constexpr uint16_t kLastPort = 8599;
inline constexpr size_t kMostProxies = 8;
inline constexpr std::chrono::minutes kLifetime{15};
inline constexpr std::chrono::seconds kReapEvery{60};

struct Options {
  // The address proxies listen on: the API's own listen host, so a manager bound to
  // loopback exposes no device page to the network. Empty is every IPv4 address.
  std::string host;
  uint16_t firstPort = kFirstPort;
  uint16_t lastPort = kLastPort;
  size_t most = kMostProxies;
  // A proxy closes this long after it was last opened, used or not in between.
  std::chrono::milliseconds lifetime = kLifetime;
  std::chrono::milliseconds reapEvery = kReapEvery;
  uint16_t devicePort = 80;  // tests stand devices in on other ports
  // How long a client has to send a request's headers.
  std::chrono::milliseconds headerTimeout = 15s;
  // The longest a device may take to accept a connection, and then to take or give any
  // next piece of an exchange: a device that stops answering mid-request is given up on
  // after this long.
  std::chrono::milliseconds deviceTimeout = 20s;
  // The longest a client may take to take or give any next piece of a body.
  std::chrono::milliseconds clientTimeout = 60s;
  // The answer to a request no proxy may serve (a Host that does not name this machine, a
  // foreign Origin), else nothing: the API's own check, so a page on another site cannot
  // reach a device through a name of its own rebound to this machine. Unset: no check.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> refuse;
};

struct Opened {
  uint16_t port = 0;
  Time expires;  // last opened + the lifetime
};

class Manager {
 public:
  Manager(boost::asio::io_context& io, Options opts, Logger log, const Clock& clock);
  // Closes every proxy (see Close).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A proxy for the device at addr: the one already open for mac when it forwards to addr
  // (its lifetime starts again), else a new one (the old one closed when the device
  // moved), on the next free port after the last one given (wrapping at the last port), so
  // a browser tab left on a closed proxy's port does not land on another device's page at
  // once. With the most proxies open, the least recently opened one is closed first.
  // Fails with "no address known for MAC", "shutting down" or "no free port between 8500
  // and 8599". addr is not checked here: see CheckTarget.
  [[nodiscard]] Result<Opened> Open(const std::string& mac, IPv4 addr);
  // Refuses further opens and closes every proxy: listeners and open connections.
  void Close();
  // One pass of the reaper (which runs every reapEvery on its own): closes every proxy
  // opened more than the lifetime ago.
  void Reap();

  // The ports of the open proxies, ascending.
  [[nodiscard]] std::vector<uint16_t> Ports() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The networks discovery works on, as far as the proxy cares.
struct Network {
  IPv4 addr;  // this machine's address on it
  Prefix prefix;
};

// Whether the manager may forward to a device at addr. A discovery reply decides where
// the manager reaches a device, so anyone on the network can name any address: only an
// address on one of the networks discovery works on is taken, and never an address of this
// machine (a loopback address or one of its own interfaces) unless loopback is among
// those networks — otherwise a stranger's reply would make the proxy a way into the
// manager's own host. isOwn says whether an address belongs to this machine.
[[nodiscard]] Result<> CheckTarget(IPv4 addr, const std::vector<Network>& nets,
                                   const std::function<bool(IPv4)>& isOwn);
// Whether addr is an address of one of this machine's interfaces (read from the system).
[[nodiscard]] bool OwnAddress(IPv4 addr);

// The page a proxy answers with (502) when the device does not answer; mac and addr are
// escaped.
[[nodiscard]] std::string UnreachablePage(std::string_view mac, std::string_view addr);

}  // namespace corvane::devproxy
