// The one UDP socket shape the traffic monitor uses: IPv4, every address, one port, read
// on a thread of its own together with each datagram's destination address.
//
// Its own thread rather than the manager's shared event loop, so that Close can wait for
// the reading and periodic tasks to end even when the caller is an HTTP handler running
// on that shared loop. All Asio code of the package lives behind this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "artnet/table.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"

namespace corvane::artnet {

class PacketSocket {
 public:
  using Handler = std::function<void(Bytes packet, IPv4 source, std::optional<IPv4> destination)>;

  ~PacketSocket();
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  // Binds 0.0.0.0:port without address reuse, so a port another program holds is an
  // error rather than silently shared. broadcast allows sends to broadcast addresses.
  // The error is the system's bind (or socket) error text.
  [[nodiscard]] static Result<std::unique_ptr<PacketSocket>> Open(uint16_t port, bool broadcast);

  // The platform delivers each datagram's destination address.
  [[nodiscard]] bool haveDst() const;
  [[nodiscard]] uint16_t port() const;

  // Starts the reading task and, when period is above zero, a task that calls onTick every
  // period; both run on the socket's thread until Close. Call once. An exception thrown by
  // either is logged and costs that datagram or tick only.
  void Start(Logger log, Handler onPacket, std::chrono::milliseconds period,
             std::function<void()> onTick);

  // Safe from any thread, also while the reading task runs; fails once closed. With from
  // set, the datagram leaves from that local address, and with ifindex set, out of that
  // interface: how a broadcast, which the routing table sends by one way only, is sent to
  // each network in turn.
  [[nodiscard]] Result<> SendTo(IPv4 addr, uint16_t port, Bytes payload, IPv4 from = {},
                                unsigned ifindex = 0);
  // Joins a multicast group on the interface with that index.
  [[nodiscard]] Result<> JoinGroup(IPv4 group, unsigned ifindex);

  // Stops both tasks, waits for them, closes the socket and returns the close error. Only
  // the first call acts. Must not be called from a handler the socket runs.
  Result<> Close();

  struct Impl;

 private:
  explicit PacketSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::artnet
