/*
 * Polls the Art-Net networks and feeds what comes back, along with sACN data from a second socket,
 * into one shared Table. Listen opens the socket, builds the Listener around it and only then
 * starts the reading thread. ListenSACN does the same for sACN but writes into its parent
 * Listener's table, so the parent must exist first. Poll sends what pollSends lists, and Watch
 * joins multicast groups one universe at a time. Both classes end their thread in Close, which
 * their destructors also run.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "artnet/artnet.hpp"
#include "artnet/socket.hpp"

namespace corvane::artnet {

namespace {

const SystemClock kSystemClock;
const IPv4 kLimitedBroadcast = IPv4::fromOctets(255, 255, 255, 255);

bool hasDirected(const PollNet& n) {
  return n.Addr.valid() && n.Broadcast.valid() && n.Broadcast != n.Addr;
}

// The directed broadcasts of the nets: what counts as broadcast when it arrives. A /32 has
// none: its "broadcast" is the address itself, and unicast to it must not count.
std::vector<IPv4> broadcastsOf(const std::vector<PollNet>& nets) {
  std::vector<IPv4> out;
  for (const auto& n : nets)
    if (hasDirected(n)) out.push_back(n.Broadcast);
  return out;
}

}  // namespace

// Works in two passes: directed broadcasts come first, and the limited broadcast is the fallback
// for an interface that has none. A /24 on eth0 and a /32 on eth1 give two sends: the /24's
// broadcast out of eth0, then the limited broadcast out of eth1.
std::vector<PollSend> pollSends(const std::vector<PollNet>& nets) {
  std::vector<PollSend> out;
  auto add = [&](PollSend s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const auto& n : nets)
    if (hasDirected(n)) add({n.Iface, n.Addr, n.Broadcast});
  for (const auto& n : nets) {
    if (!n.Addr.valid()) continue;
    const bool covered = std::any_of(nets.begin(), nets.end(), [&](const PollNet& o) {
      return o.Iface == n.Iface && hasDirected(o);
    });
    // Two /32 nets on one interface differ in From, so the duplicate check in add would let both
    // through. This keeps it to one limited broadcast per interface.
    const bool sent = std::any_of(out.begin(), out.end(), [&](const PollSend& s) {
      return s.Iface == n.Iface && s.To == kLimitedBroadcast;
    });
    if (!covered && !sent) add({n.Iface, n.Addr, kLimitedBroadcast});
  }
  // With no nets given, one send leaves source and interface to the routing table. A list holding
  // only invalid addresses still gives an empty result, which Poll reports as an error.
  if (nets.empty()) add({"", IPv4(), kLimitedBroadcast});
  return out;
}

// Members initialise in declaration order, and table_ and port_ read nets_ and sock_, so those two
// must stay declared ahead of them.
Listener::Listener(std::unique_ptr<PacketSocket> sock, std::vector<PollNet> nets,
                   const Clock& clock, uint16_t pollPort, Logger log)
    : log_(std::move(log)),
      sock_(std::move(sock)),
      nets_(std::move(nets)),
      table_(broadcastsOf(nets_), sock_->haveDst(), clock),
      port_(sock_->port()),
      pollPort_(pollPort) {}

Listener::~Listener() {
  (void)Close();
}

Result<> Listener::Close() {
  return sock_->Close();
}

Result<> Listener::Poll() {
  auto packet = artPoll();
  std::vector<std::pair<PollSend, Error>> failed;
  size_t sent = 0;
  for (const auto& s : pollSends(nets_)) {
    // By index, looked up now: an interface that went away and came back has a new one.
    const unsigned ifindex = s.Iface.empty() ? 0 : ::if_nametoindex(s.Iface.c_str());
    auto r = sock_->SendTo(s.To, pollPort_, Bytes(packet.data(), packet.size()), s.From, ifindex);
    if (r) {
      ++sent;
    } else {
      failed.emplace_back(s, r.error());
    }
  }
  if (sent == 0) {
    if (failed.empty()) return fail("no network to poll");
    std::string all;
    for (const auto& [s, err] : failed) all += (all.empty() ? "" : "; ") + err.message();
    return fail("{}", all);
  }
  // The poll went out, so the caller hears of no failure: these are told here.
  for (const auto& [s, err] : failed)
    log_.warn("art-net poll not sent", {{"iface", s.Iface}, {"addr", s.To.str()}, {"err", err}});
  return {};
}

Result<std::shared_ptr<Listener>> Listen(std::vector<PollNet> nets, Logger log,
                                         ListenOptions opts) {
  auto sock = PacketSocket::Open(opts.port, true);
  if (!sock) {
    return fail(ErrPortInUse.retold(
        fmt::format("udp/{} is already in use: {}", opts.port, sock.error().message())));
  }
  if (!(*sock)->haveDst())
    log.debug(
        "packet destinations unavailable on this platform; treating received art-net as broadcast");
  const Clock& clock = opts.clock != nullptr ? *opts.clock : kSystemClock;
  std::shared_ptr<Listener> l(
      new Listener(std::move(*sock), std::move(nets), clock, opts.pollPort, log));
  // The tasks end in Close, which the destructor runs, so the raw pointer never dangles.
  Listener* self = l.get();
  // Started after construction because packets may reach table_ from the new thread at once.
  // Capturing l instead of self would let the socket's own handler keep the listener alive, and
  // its destructor would not run.
  self->sock_->Start(
      log, [self](Bytes p, IPv4 src, std::optional<IPv4> dst) { self->table_.handle(p, src, dst); },
      opts.expiryPeriod, [self] { self->table_.expire(); });
  return l;
}

Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("list interfaces: {}", std::strerror(errno));
  std::vector<NetInterface> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // One entry per interface: getifaddrs lists an interface once per address family.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    unsigned index = ::if_nametoindex(ifa->ifa_name);
    // The interface may have gone since the list was taken, and index 0 in a join would let the
    // kernel choose one.
    if (index == 0) continue;
    bool seen = false;
    for (const auto& i : out) seen = seen || i.Index == index;
    if (!seen) out.push_back(NetInterface{ifa->ifa_name, index});
  }
  ::freeifaddrs(list);
  return out;
}

SACN::SACN(std::unique_ptr<PacketSocket> sock, std::shared_ptr<Listener> parent,
           std::vector<NetInterface> ifaces)
    : sock_(std::move(sock)),
      parent_(std::move(parent)),
      ifaces_(std::move(ifaces)),
      port_(sock_->port()) {}

// Close waits for the reading task, which writes to the parent's table, before parent_ is
// released.
SACN::~SACN() {
  (void)Close();
}

Result<> SACN::Close() {
  return sock_->Close();
}

// The group ends in the bytes u / 256 and u % 256: universe 257 gives 1 and 1, and the top value
// 63999 gives 249 and 255. Watching a universe twice succeeds without a second join; a failed one
// is not recorded and can be tried again.
Result<> SACN::Watch(int u) {
  if (u < 1 || u > 63999) return fail("universe {} is outside the E1.31 range", u);
  std::lock_guard lock(mu_);
  if (joined_.contains(u)) return {};
  IPv4 group =
      IPv4::fromOctets(239, 255, static_cast<uint8_t>(u / 256), static_cast<uint8_t>(u % 256));
  bool any = false;
  // The join stands left of || so that it runs for each interface even after one has succeeded.
  for (const auto& i : ifaces_) any = sock_->JoinGroup(group, i.Index).has_value() || any;
  if (!any) return fail("could not join {} on any interface", group);
  joined_.insert(u);
  return {};
}

// The socket is opened without broadcast sends and started without a periodic task: the parent's
// expire also clears the records made here, as both sockets fill the same table.
Result<std::unique_ptr<SACN>> ListenSACN(std::shared_ptr<Listener> parent,
                                         std::vector<NetInterface> ifaces, uint16_t port) {
  auto sock = PacketSocket::Open(port, false);
  if (!sock) return fail(wrap(sock.error(), "udp/{} is already in use", port));
  std::unique_ptr<SACN> s(new SACN(std::move(*sock), std::move(parent), std::move(ifaces)));
  Table* table = &s->parent_->table();
  // The watcher holds its parent, and Close (run by the destructor) ends the task.
  s->sock_->Start(
      s->parent_->log(),
      [table](Bytes p, IPv4 src, std::optional<IPv4> dst) { table->handleSACN(p, src, dst); },
      std::chrono::milliseconds(0), nullptr);
  return s;
}

}  // namespace corvane::artnet
