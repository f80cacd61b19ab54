// Probe sockets: one UDP socket per local address, plain blocking writes. A datagram write
// never waits on the network, so several threads may send through one socket at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "discovery/discovery.hpp"

namespace corvane::discovery {
namespace {

// Applies to each call of rateLimited on its own, so two sweeps running on two threads together
// send up to 1000 probes a second.
constexpr int kProbesPerSecond = 500;

sockaddr_in endpoint(IPv4 a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(a.toUint());
  return s;
}

}  // namespace

struct Prober::Impl {
  std::vector<Interface> ifaces;
  std::map<uint32_t, int> socks;  // interface address -> socket
  uint16_t port = kProbePort;
  // Close only marks the prober: the descriptors stay open until destruction so that a
  // sweep still running on another thread never writes to a reused descriptor.
  std::atomic<bool> closed{false};

  ~Impl() {
    for (auto& [a, fd] : socks)
      if (fd >= 0) ::close(fd);
  }

  // Success means that the system accepted the datagram, not that a device received it.
  Result<> sendProbe(int fd, IPv4 to) const {
    if (closed.load()) return fail("write udp {}:{}: use of closed network connection", to, port);
    sockaddr_in dst = endpoint(to, port);
    if (::sendto(fd, kProbe.data(), kProbe.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                 sizeof dst) < 0)
      return fail("write udp {}:{}: {}", to, port, std::strerror(errno));
    return {};
  }

  // Picks the socket bound to the address that SourceFor chooses for dst. When it chooses none, or
  // NewProber could not bind that address, the socket with the lowest address is used; -1 means
  // there are no sockets.
  int sockFor(IPv4 dst) const {
    if (auto src = SourceFor(ifaces, dst)) {
      if (auto it = socks.find(src->Addr.toUint()); it != socks.end()) return it->second;
    }
    return socks.empty() ? -1 : socks.begin()->second;
  }

  Result<> rateLimited(const Context& ctx, const std::vector<IPv4>& addrs, int rate) const {
    if (addrs.empty()) return {};
    // At 500 a second the period is 1'000'000'000 / 500 = 2'000'000 ns, or 2 ms. The rate must not
    // be zero, as it is the divisor.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    for (IPv4 a : addrs) {
      // Wake times are counted from the start rather than from the last send, so time spent
      // sending does not lower the rate. The context is checked after each sleep, which bounds a
      // cancelled loop to about one more period.
      next += period;
      std::this_thread::sleep_until(next);
      if (auto e = ctx.err()) return fail(*e);
      int fd = sockFor(a);
      if (fd < 0) continue;
      (void)sendProbe(fd, a);  // a failed unicast is as silent as a missing device
    }
    return {};
  }
};

Prober::Prober(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Prober::~Prober() = default;

const std::vector<Interface>& Prober::ifaces() const {
  return impl_->ifaces;
}

Result<std::unique_ptr<Prober>> NewProber(std::vector<Interface> ifaces, uint16_t probePort) {
  auto impl = std::make_unique<Prober::Impl>();
  impl->ifaces = std::move(ifaces);
  impl->port = probePort;
  for (const auto& i : impl->ifaces) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Without SO_BROADCAST the system refuses sends to a broadcast address.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Binding fixes the source address, which is where devices send their answers. Port 0 lets the
    // system choose, since answers go to the reply port whatever port the probe left from.
    sockaddr_in local = endpoint(i.Addr, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      continue;
    }
    // Two interfaces may carry the same address, and both binds succeed because their ports
    // differ. The later socket replaces the earlier one, which is closed here because nothing
    // would refer to it afterwards.
    auto [it, inserted] = impl->socks.try_emplace(i.Addr.toUint(), fd);
    if (!inserted) {
      ::close(it->second);
      it->second = fd;
    }
  }
  if (impl->socks.empty()) return fail("no usable address to probe from");
  return std::unique_ptr<Prober>(new Prober(std::move(impl)));
}

Result<> Prober::Broadcast() {
  Result<> last;
  std::set<std::string> limitedSent;
  for (const auto& i : impl_->ifaces) {
    auto it = impl_->socks.find(i.Addr.toUint());
    // Skipping before the name is recorded lets another address of the same interface still send
    // the limited broadcast.
    if (it == impl_->socks.end()) continue;
    if (i.Broadcast.valid() && i.Broadcast != i.Addr) {
      if (auto r = impl_->sendProbe(it->second, i.Broadcast); !r) last = r;
    }
    if (limitedSent.insert(i.Name).second) {
      if (auto r = impl_->sendProbe(it->second, IPv4::fromUint(0xFFFFFFFF)); !r) last = r;
    }
  }
  return last;
}

Result<> Prober::Unicast(const Context& ctx, const std::vector<IPv4>& addrs) {
  return impl_->rateLimited(ctx, addrs, kProbesPerSecond);
}

Result<> Prober::Sweep(const Context& ctx, IPPrefix p) {
  return impl_->rateLimited(ctx, Hosts(p), kProbesPerSecond);
}

Result<> Prober::Close() {
  impl_->closed.store(true);
  return {};
}

}  // namespace corvane::discovery
