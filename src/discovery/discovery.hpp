// Interfaces, the reply listener, the prober and bounded scans.
//
// The listener owns the one socket on UDP 4211 and feeds decoded replies into a bounded
// queue that holds a whole wave of a large fleet (16384; a full queue drops and counts). The prober
// owns one socket per local address and sends broadcast probes and paced unicast probes (500 per
// second). Scan ties them together for a time window. Both run their I/O on the io_context they are
// given; Listener's queue and Prober's methods may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/queue.hpp"
#include "discovery/protocol.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::discovery {

using IPPrefix = corvane::Prefix;

// One usable local IPv4 address.
struct Interface {
  std::string Name;
  IPv4 Addr;
  IPPrefix Prefix;  // host bits cleared
  IPv4 Broadcast;   // directed broadcast; the address itself for a /32
};

inline const Error ErrReplyPortBusy =
    Error::sentinel("udp/4211 is already in use by another process");

// Up interfaces' IPv4 addresses in the system's order, without link-local addresses and,
// unless includeLoopback, without loopback.
[[nodiscard]] Result<std::vector<Interface>> InterfacesIncluding(bool includeLoopback);
[[nodiscard]] inline Result<std::vector<Interface>> Interfaces() {
  return InterfacesIncluding(false);
}

// The interface whose prefix contains addr, longest prefix first, earlier on ties.
[[nodiscard]] std::optional<Interface> SourceFor(const std::vector<Interface>& ifaces, IPv4 addr);

// The widest subnet a standing sweep (one probed on every discovery wave) may cover: a /16
// is 65534 hosts, a little over two minutes at 500 probes per second.
inline constexpr int kStandingSweepMinBits = 16;

// Every host of the prefix: see hostsOf.
[[nodiscard]] inline std::vector<IPv4> Hosts(IPPrefix p) {
  return hostsOf(p);
}

using ReplyQueue = BoundedQueue<Reply>;

// Room for every reply of a discovery wave of a large fleet: a broadcast and the unicast
// to adopted devices bring up to two replies from each of 4000 devices within a second,
// faster than a busy database takes them, so the queue must hold the whole wave.
inline constexpr size_t kReplyQueue = 16384;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The queue of decoded replies; closed once the listener has stopped.
  [[nodiscard]] ReplyQueue& Replies();
  // Replies dropped since Listen: those the full queue refused, plus the datagrams the
  // system dropped because the socket's receive buffer was full (where it tells).
  [[nodiscard]] uint64_t Dropped() const;
  // Stops receiving and closes the socket; only the first call acts.
  Result<> Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Listener>> Listen(boost::asio::io_context&, std::vector<Interface>,
                                                  uint16_t, size_t);
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Binds UDP port (4211 unless a test asks otherwise) on every local address and starts the
// receive task on io. Failing to bind gives ErrReplyPortBusy with the system's text.
// queueSize is the reply queue's room (kReplyQueue unless a test asks for less).
[[nodiscard]] Result<std::unique_ptr<Listener>> Listen(boost::asio::io_context& io,
                                                       std::vector<Interface> ifaces,
                                                       uint16_t port = kReplyPort,
                                                       size_t queueSize = kReplyQueue);

class Prober {
 public:
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // One probe to each interface's directed broadcast (when it differs from its address)
  // and one limited broadcast per interface name. Returns the last send error.
  Result<> Broadcast();
  // Paced unicast probes (500/s) to each address in order; stops early with the context's
  // error. Send errors are ignored. Blocks the calling thread while it paces.
  Result<> Unicast(const Context& ctx, const std::vector<IPv4>& addrs);
  // Unicast to every host of the prefix.
  Result<> Sweep(const Context& ctx, IPPrefix p);
  Result<> Close();

  [[nodiscard]] const std::vector<Interface>& ifaces() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Prober>> NewProber(std::vector<Interface>, uint16_t);
  explicit Prober(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds one probe socket per interface address; fails with "no usable address to probe
// from" when none could be bound. Probes go to probePort (4210 unless a test asks).
[[nodiscard]] Result<std::unique_ptr<Prober>> NewProber(std::vector<Interface> ifaces,
                                                        uint16_t probePort = kProbePort);

struct ScanOptions {
  std::vector<IPv4> Known;
  std::vector<IPPrefix> Sweep;
  Duration Window{0};  // zero: 4.5 s
};

// Collects replies for the window, probing every 1.5 s; one entry per MAC, the later reply
// winning. Blocks the calling thread for the window (or until ctx ends).
[[nodiscard]] Result<std::vector<Reply>> Scan(const Context& ctx, Listener& l, Prober& p,
                                              const ScanOptions& opts);

}  // namespace corvane::discovery
