// The traffic monitor: Art-Net and sACN as seen on the lighting network.
//
// A Listener holds UDP 6454: it records ArtDmx, ArtSync and ArtPollReply into its Table
// (table.hpp), sends ArtPoll, and drops universes silent for 10 s on a 5 s expiry pass.
// An SACN watcher holds UDP 5568, joins the groups of the universes it is told to watch and
// records into its parent Listener's table, so one table covers both protocols.
//
// Ownership: the daemon makes both, hands the Listener to the API and closes the watcher
// before the Listener. Close stops and waits for the object's reading and expiry tasks,
// so nothing runs against a closed object afterwards; a closed Listener still answers
// Universes and Nodes from what it had. Every method is safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "artnet/records.hpp"
#include "artnet/table.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"

namespace corvane::artnet {

inline constexpr uint16_t kArtNetPort = 6454;
inline constexpr uint16_t kSACNPort = 5568;
inline constexpr auto kExpiryPeriod = std::chrono::seconds(5);

// Port 6454 could not be bound; the wrapping error names the port and the system's reason.
inline const Error ErrPortInUse = Error::sentinel("udp/6454 is already in use");

class PacketSocket;

// One local network the traffic monitor works on: an interface address in use (the
// daemon's discovery interfaces) and its network's directed broadcast, which is the address
// itself on a /32. Received traffic to such a broadcast counts as broadcast; a poll goes to
// each of them.
struct PollNet {
  std::string Iface;  // the system's name of the interface
  IPv4 Addr;
  IPv4 Broadcast;
};

// One datagram of a poll: from an interface address (not set: as the routing table picks)
// to a destination, out of the named interface (empty: as the routing table picks).
struct PollSend {
  std::string Iface;
  IPv4 From;
  IPv4 To;

  friend bool operator==(const PollSend&, const PollSend&) = default;
};

// Where one poll goes, in the nets' order: to every network's directed broadcast, from
// that network's address; to the limited broadcast (255.255.255.255) out of each interface
// none of whose addresses has a directed broadcast (only /32s), once per interface; and,
// with no nets at all, to the limited broadcast wherever the routing table sends it. The
// limited broadcast is not sent beside a directed one: it only leaves by the default
// route's interface, which may be one discovery leaves out, and adds no network there.
[[nodiscard]] std::vector<PollSend> pollSends(const std::vector<PollNet>& nets);

struct ListenOptions {
  uint16_t port = kArtNetPort;  // tests bind a free port (0) instead
  uint16_t pollPort = kArtNetPort;
  const Clock* clock = nullptr;  // the system clock when null; must outlive the listener
  std::chrono::milliseconds expiryPeriod = kExpiryPeriod;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops the reading and expiry tasks, waits for them and closes the socket, returning
  // the close error. Later calls do nothing.
  Result<> Close();
  // An ArtPoll from port 6454 to every network the listener was given (pollSends); nodes
  // answer over the next seconds. A send that fails does not stop the others and is logged;
  // the error, naming each failure, is returned only when every send failed.
  [[nodiscard]] Result<> Poll();

  [[nodiscard]] std::vector<Universe> Universes() const { return table_.Universes(); }
  [[nodiscard]] std::vector<Node> Nodes() const { return table_.Nodes(); }
  [[nodiscard]] SharedInfo Shared(int universe) const { return table_.Shared(universe); }
  // False where the platform gives no packet destinations: transports are then assumed.
  [[nodiscard]] bool TransportObserved() const { return table_.haveDst(); }
  [[nodiscard]] uint16_t port() const { return port_; }

  // Where the sACN watcher records, and the logger it shares.
  [[nodiscard]] Table& table() { return table_; }
  [[nodiscard]] const Logger& log() const { return log_; }

 private:
  friend Result<std::shared_ptr<Listener>> Listen(std::vector<PollNet>, Logger, ListenOptions);
  Listener(std::unique_ptr<PacketSocket> sock, std::vector<PollNet> nets, const Clock& clock,
           uint16_t pollPort, Logger log);

  Logger log_;
  std::unique_ptr<PacketSocket> sock_;
  const std::vector<PollNet> nets_;
  Table table_;
  uint16_t port_;
  uint16_t pollPort_;
};

// Opens UDP 6454 on every address and starts the reading and expiry tasks. nets are the
// networks in use (the daemon's discovery interfaces): their broadcasts count as broadcast
// and polls go to them. A port that cannot be bound fails with an error that wraps
// ErrPortInUse ("udp/6454 is already in use: <reason>").
[[nodiscard]] Result<std::shared_ptr<Listener>> Listen(std::vector<PollNet> nets, Logger log,
                                                       ListenOptions opts = {});

// One network interface of the machine, for multicast joins.
struct NetInterface {
  std::string Name;
  unsigned Index = 0;
};

// The machine's interfaces that are up and can do multicast, in the system's order.
[[nodiscard]] Result<std::vector<NetInterface>> SystemInterfaces();

class SACN {
 public:
  ~SACN();
  SACN(const SACN&) = delete;
  SACN& operator=(const SACN&) = delete;

  // Joins the group 239.255.(u/256).(u%256) on every interface; a failure on one interface
  // is not reported, failing on all is. Joining a universe twice is harmless. Universes
  // outside 1 to 63999 are refused.
  [[nodiscard]] Result<> Watch(int universe);
  // Stops and waits for the reading task, then closes the socket (leaving its groups).
  Result<> Close();

  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  friend Result<std::unique_ptr<SACN>> ListenSACN(std::shared_ptr<Listener>,
                                                  std::vector<NetInterface>, uint16_t);
  SACN(std::unique_ptr<PacketSocket> sock, std::shared_ptr<Listener> parent,
       std::vector<NetInterface> ifaces);

  std::unique_ptr<PacketSocket> sock_;
  std::shared_ptr<Listener> parent_;
  const std::vector<NetInterface> ifaces_;
  uint16_t port_;
  std::mutex mu_;  // guards joined_ and serialises the joins
  std::set<int> joined_;
};

// Opens UDP 5568 on every address and starts reading into parent's table. ifaces are where
// Watch joins groups. Fails with "udp/5568 is already in use: <reason>".
[[nodiscard]] Result<std::unique_ptr<SACN>> ListenSACN(std::shared_ptr<Listener> parent,
                                                       std::vector<NetInterface> ifaces,
                                                       uint16_t port = kSACNPort);

}  // namespace corvane::artnet
