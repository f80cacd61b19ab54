/*
 * Answers probes in a single coroutine. start prepares the socket and spawns serve, which waits
 * until the socket is readable and then has receive take the waiting datagrams one by one. An
 * accepted probe goes to answer, which asks probeTargets for the devices concerned and sends one
 * reply per device through sendFrom. The next probe is read only when those replies are done, and
 * stop ends the coroutine by making its pending waits fail.
 */
#include "discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>

#include "documents.hpp"

namespace corvane::lumisim {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kMaxDatagram = 256;
// A broadcast to a large fleet is answered in bursts with short pauses, as real devices
// answer at slightly different times; a single burst of thousands would overflow the
// manager's receive buffer and starve every other task on the loop.
constexpr size_t kBurst = 64;
constexpr auto kBurstPause = std::chrono::milliseconds(2);
// Probes that arrive while a burst is going out wait in the socket.
constexpr int kReceiveBuffer = 1 << 20;

struct Probe {
  IPv4 from;
  IPv4 to;
};

std::string errnoText(int e) {
  return std::strerror(e);
}

}  // namespace

// The serve coroutine holds a shared pointer to this object, so it stays alive after the responder
// is destroyed, until the ended wait has let the coroutine return.
struct DiscoveryResponder::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, const Fleet& f, Logger l) : socket(io), pause(io), fleet(f), log(l) {}

  udp::socket socket;
  asio::steady_timer pause;
  const Fleet& fleet;
  Logger log;

  // Reads one waiting datagram with its destination; empty when none is waiting or it is
  // not a probe from loopback.
  std::optional<Probe> receive(bool& drained) {
    char buf[kMaxDatagram];
    sockaddr_in src{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR)
        log.warn("discovery: receive", {{"err", errnoText(e)}});
      // An interrupted call leaves drained false, so serve tries again at once; an empty socket or
      // a real error sends it back to waiting.
      drained = e != EINTR;
      return std::nullopt;
    }
    Probe p{IPv4::fromUint(ntohl(src.sin_addr.s_addr)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      p.to = IPv4::fromUint(ntohl(info.ipi_addr.s_addr));
    }
    // The destination keeps its default when no IP_PKTINFO message came along; such a probe is
    // dropped, since its targets cannot be chosen.
    if (!p.from.isLoopback() || !p.to.valid()) return std::nullopt;
    if (!isProbe(std::string_view(buf, static_cast<size_t>(n)))) return std::nullopt;
    return p;
  }

  // Sends one answer from the device's address. False when the socket is full for now.
  bool sendFrom(const Fake& dev, IPv4 to, const std::string& payload) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kReplyPort);
    dst.sin_addr.s_addr = htonl(to.toUint());
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On sending, ipi_spec_dst sets the source address. Without it the kernel would pick one
    // itself, because the socket is bound to the wildcard address.
    info.ipi_spec_dst.s_addr = htonl(dev.ip.toUint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    for (;;) {
      if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      log.warn("discovery: reply", {{"addr", dev.ip.str()}, {"err", errnoText(errno)}});
      return true;  // this answer is lost; the next device may still get through
    }
  }

  asio::awaitable<void> answer(const Probe& probe) {
    auto targets = probeTargets(fleet, probe.to, Clock::now());
    for (size_t i = 0; i < targets.size(); ++i) {
      // With 130 targets the pauses fall before the replies at index 64 and 128.
      if (i > 0 && i % kBurst == 0) {
        pause.expires_after(kBurstPause);
        auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        // stop cancels the timer, but one that had already expired completes without an error; the
        // open check catches that case.
        if (ec || !socket.is_open()) co_return;
      }
      std::string payload;
      {
        std::lock_guard lock(targets[i]->mu);
        payload = encodeJSON(discoveryReply(*targets[i], Clock::now()));
      }
      // A full socket means waiting for room and sending the same payload again, so a slow queue
      // delays an answer but does not skip it.
      while (!sendFrom(*targets[i], probe.from, payload)) {
        auto [ec] = co_await socket.async_wait(udp::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec] =
          co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // stopped
      // One readiness event can stand for many datagrams. A rejected one leaves drained false, so
      // it does not end the loop, and the open check notices a stop made while answer was
      // suspended.
      for (bool drained = false; !drained && socket.is_open();) {
        if (auto probe = receive(drained)) co_await answer(*probe);
      }
    }
  }
};

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, const Fleet& fleet, Logger log)
    : impl_(std::make_shared<Impl>(io, fleet, std::move(log))) {}

DiscoveryResponder::~DiscoveryResponder() {
  stop();
}

Result<> DiscoveryResponder::start() {
  boost::system::error_code ec;
  auto& s = impl_->socket;
  if (s.open(udp::v4(), ec); ec) return fail("open: {}", ec.message());
  s.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  int on = 1;
  // Set before bind, so the first datagram that can arrive already carries its destination.
  if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return fail("IP_PKTINFO: {}", errnoText(errno));
  if (s.bind(udp::endpoint(asio::ip::address_v4::any(), kProbePort), ec); ec) {
    s.close(ec);
    return fail("listen udp 0.0.0.0:{}: {}", kProbePort, ec.message());
  }
  asio::co_spawn(s.get_executor(), impl_->serve(), [log = impl_->log](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.error("discovery: stopped by a fault", {{"err", ex.what()}});
    }
  });
  return {};
}

// Closing the socket ends waits for reading and writing; cancelling the timer ends a burst pause.
// A second call finds nothing left to end.
void DiscoveryResponder::stop() {
  boost::system::error_code ec;
  impl_->pause.cancel();
  impl_->socket.close(ec);
}

}  // namespace corvane::lumisim
