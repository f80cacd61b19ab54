// The traffic monitor's sockets: Asio for the event loop, recvmmsg for batched reads with
// IP_PKTINFO control data (Asio does not surface it).
#include "artnet/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvane::artnet {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kBatch = 32;               // datagrams per recvmmsg
constexpr int kRoundsPerWake = 16;       // then let the periodic task in
constexpr size_t kDatagram = 2048;       // ArtDmx is at most 530 bytes, sACN data 638
constexpr int kReceiveBuffer = 4 << 20;  // a desk sends every universe in one burst per frame

IPv4 ipOf(const in_addr& a) {
  return IPv4::fromUint(ntohl(a.s_addr));
}

}  // namespace

// Once Start has run, the socket's thread owns sock, timer and the receive arrays, and senders use
// the descriptor only under fdMu. io is declared first because sock and timer are built on it and
// must be destroyed before it.
struct PacketSocket::Impl {
  asio::io_context io;
  udp::socket sock{io};
  asio::steady_timer timer{io};
  bool haveDst = false;
  uint16_t port = 0;

  std::mutex fdMu;     // the descriptor is not used by senders once closed
  bool fdOpen = true;  // guarded by fdMu
  std::atomic<bool> closed{false};
  boost::system::error_code closeErr;
  std::thread thread;

  Logger log;
  Handler onPacket;
  std::function<void()> onTick;
  std::chrono::milliseconds period{0};

  // Slot i of each array below serves one datagram of the batch. Its bytes start at i * 2048 here,
  // 65536 bytes in all.
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBatch * kDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_in, kBatch> names{};
  std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> ctrls{};

  asio::awaitable<void> reading();
  asio::awaitable<void> ticking();
  void drain();
  void closeSocket();
};

// Waits only for readiness and leaves the reading to drain. Errors arrive as a value rather than
// an exception, and closed is tested first so that a wake caused by Close does not read again.
asio::awaitable<void> PacketSocket::Impl::reading() {
  for (;;) {
    auto [ec] =
        co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (closed.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;  // read errors are ignored while the socket is open
    }
    drain();
  }
}

asio::awaitable<void> PacketSocket::Impl::ticking() {
  for (;;) {
    // Armed again only after onTick has returned, so a slow tick delays the next one and ticks
    // never overlap or pile up.
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || closed.load()) co_return;
    try {
      onTick();
    } catch (const std::exception& e) {
      log.error("traffic periodic task failed", {{"err", e.what()}});
    }
  }
}

void PacketSocket::Impl::drain() {
  int fd = sock.native_handle();
  // Sixteen rounds of 32 let one wake handle up to 512 datagrams before the thread goes back to
  // its loop.
  for (int round = 0; round < kRoundsPerWake; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = iovec{bufs.data() + i * kDatagram, kDatagram};
      msghdr& h = msgs[i].msg_hdr;
      // The kernel overwrites the name and control lengths with what it delivered, so each header
      // is rebuilt before the next call.
      h = msghdr{};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = ctrls[i].data();
      h.msg_controllen = ctrls[i].size();
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;  // drained, or an error the next wait reports again
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      if (names[i].sin_family != AF_INET) continue;
      // Stays empty when the kernel attached no packet info, which Table::transportOf takes as
      // broadcast.
      std::optional<IPv4> dst;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          // ipi_addr is the destination in the IP header, which for a broadcast or multicast is
          // not an address of this host.
          dst = ipOf(info.ipi_addr);
        }
      }
      size_t len = std::min<size_t>(msgs[i].msg_len, kDatagram);
      try {
        onPacket(Bytes(bufs.data() + i * kDatagram, len), ipOf(names[i].sin_addr), dst);
      } catch (const std::exception& e) {
        // A bug in a handler costs that datagram, never the reading task.
        log.error("traffic packet handler failed", {{"err", e.what()}});
      }
    }
    // A short batch means the queue was empty, so another call is spared. After a last full round,
    // what is left waits in the kernel's buffer for the next wake.
    if (n < kBatch) return;
  }
}

void PacketSocket::Impl::closeSocket() {
  std::lock_guard lock(fdMu);
  if (!fdOpen) return;
  fdOpen = false;
  sock.close(closeErr);
}

PacketSocket::PacketSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacketSocket::~PacketSocket() {
  (void)Close();
}

// On failure impl is destroyed on return, which closes the socket. Each step runs only after the
// one before succeeded, so ec is still clear when the broadcast option is skipped.
Result<std::unique_ptr<PacketSocket>> PacketSocket::Open(uint16_t port, bool broadcast) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->sock.open(udp::v4(), ec);
  if (ec) return fail("listen udp4 :{}: socket: {}", port, ec.message());
  if (broadcast) impl->sock.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail("listen udp4 :{}: setsockopt: {}", port, ec.message());
  impl->sock.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) return fail("listen udp4 :{}: bind: {}", port, ec.message());
  int fd = impl->sock.native_handle();
  int on = 1;
  // A refusal here is not an error: it turns haveDst off, and the table then works without
  // destinations.
  impl->haveDst = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  // Past net.core.rmem_max where the process may; otherwise as much as the system allows.
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Read back from the socket, so that port 0 yields the port the system picked.
  impl->port = impl->sock.local_endpoint(ec).port();
  return std::unique_ptr<PacketSocket>(new PacketSocket(std::move(impl)));
}

bool PacketSocket::haveDst() const {
  return impl_->haveDst;
}
uint16_t PacketSocket::port() const {
  return impl_->port;
}

// The fields are filled before the thread exists, so they need no lock. The tasks are spawned
// before run, which would return at once if it found no work. A zero period or an empty onTick
// gives no periodic task.
void PacketSocket::Start(Logger log, Handler onPacket, std::chrono::milliseconds period,
                         std::function<void()> onTick) {
  Impl* s = impl_.get();
  s->log = std::move(log);
  s->onPacket = std::move(onPacket);
  s->onTick = std::move(onTick);
  s->period = period;
  asio::co_spawn(s->io, s->reading(), asio::detached);
  if (period.count() > 0 && s->onTick) asio::co_spawn(s->io, s->ticking(), asio::detached);
  s->thread = std::thread([s] { s->io.run(); });
}

Result<> PacketSocket::SendTo(IPv4 addr, uint16_t port, Bytes payload, IPv4 from,
                              unsigned ifindex) {
  // Held through sendmsg, so that Close cannot release the descriptor, and the system reuse its
  // number, in the middle of a send.
  std::lock_guard lock(impl_->fdMu);
  if (!impl_->fdOpen) return fail("send to {}:{}: socket closed", addr, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(addr.toUint());
  iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  // With neither set, no control data goes along and the routing table picks both. With one set,
  // the zero left in the other field leaves that choice to the system.
  if (from.valid() || ifindex != 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(ifindex);
    if (from.valid()) info.ipi_spec_dst.s_addr = htonl(from.toUint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  if (::sendmsg(impl_->sock.native_handle(), &msg, 0) < 0) {
    if (from.valid())
      return fail("send to {}:{} from {}: {}", addr, port, from, std::strerror(errno));
    return fail("send to {}:{}: {}", addr, port, std::strerror(errno));
  }
  return {};
}

Result<> PacketSocket::JoinGroup(IPv4 group, unsigned ifindex) {
  std::lock_guard lock(impl_->fdMu);
  if (!impl_->fdOpen) return fail("join {}: socket closed", group);
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = htonl(group.toUint());
  req.imr_ifindex = static_cast<int>(ifindex);
  if (::setsockopt(impl_->sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) !=
      0)
    return fail("join {} on interface {}: {}", group, ifindex, std::strerror(errno));
  return {};
}

Result<> PacketSocket::Close() {
  Impl* s = impl_.get();
  // A second call returns success at once, even while the first is still waiting for the thread.
  if (s->closed.exchange(true)) return {};
  if (s->thread.joinable()) {
    // The socket and timer belong to the socket's thread: close them there.
    asio::post(s->io, [s] {
      s->closeSocket();
      s->timer.cancel();
    });
    // The posted work aborts the pending waits, so the tasks return, run is out of work and the
    // thread ends. Past this point no other thread writes closeErr.
    s->thread.join();
  }
  s->closeSocket();  // never started, or the loop had already ended
  if (s->closeErr) return fail("close udp4 :{}: {}", s->port, s->closeErr.message());
  return {};
}

}  // namespace corvane::artnet
