// The reply socket on UDP 4211 and its receive task.
#include <sys/socket.h>

#include <boost/asio.hpp>
#if __has_include(<linux/sock_diag.h>)
#include <linux/sock_diag.h>
#endif

#include <atomic>

#include "common/log.hpp"
#include "discovery/discovery.hpp"

namespace corvane::discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr int kReceiveBuffer = 1 << 20;
}  // namespace

struct Listener::Impl {
  Impl(asio::io_context& io, size_t queueSize) : socket(io), out(queueSize) {}
  udp::socket socket;
  ReplyQueue out;
  std::vector<Interface> ifaces;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0};        // the queue was full
  std::atomic<uint64_t> kernelDropped{0};  // the socket's buffer was full

  // The kernel's count of datagrams it dropped for this socket (its receive buffer was
  // full), where the platform tells it. Called on the socket's own thread.
  void noteKernelDrops() {
#if defined(SO_MEMINFO) && defined(SK_MEMINFO_DROPS)
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
        len > SK_MEMINFO_DROPS * sizeof(uint32_t))
      kernelDropped.store(mem[SK_MEMINFO_DROPS], std::memory_order_relaxed);
#endif
  }

  std::string ifaceFor(IPv4 from) const {
    for (const auto& i : ifaces)
      if (i.Prefix.contains(from)) return i.Name;
    return {};
  }
};

namespace {

asio::awaitable<void> receive(std::shared_ptr<Listener::Impl> l) {
  // One byte more than a reply may hold, so an oversized datagram is seen as such.
  std::array<char, kMaxReply + 1> buf{};
  udp::endpoint from;
  uint32_t sinceCheck = 0;
  for (;;) {
    auto [ec, n] = co_await l->socket.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (l->closed.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // The kernel's drop count is read when a burst has been taken off the socket (and every
    // so often during a long one): drops only happen while replies wait in its buffer.
    boost::system::error_code aec;
    if (++sinceCheck >= 256 || l->socket.available(aec) == 0) {
      sinceCheck = 0;
      l->noteKernelDrops();
    }
    if (n > kMaxReply) continue;
    auto reply = decodeReply(std::string_view(buf.data(), n));
    if (!reply) continue;
    auto addr = from.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (!addr.is_v4()) continue;
    reply->From = IPv4::fromUint(addr.to_v4().to_uint());
    reply->ReceivedAt = std::chrono::system_clock::now();
    reply->Iface = l->ifaceFor(reply->From);
    // Full: dropped and counted; the socket is never held up.
    if (!l->out.tryPush(std::move(*reply))) l->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  l->out.close();
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  (void)Close();
}

ReplyQueue& Listener::Replies() {
  return impl_->out;
}

uint64_t Listener::Dropped() const {
  return impl_->dropped.load(std::memory_order_relaxed) +
         impl_->kernelDropped.load(std::memory_order_relaxed);
}

Result<> Listener::Close() {
  if (impl_->closed.exchange(true)) return {};
  // Close the queue now rather than from the receive task, so a consumer can finish even
  // when Close is called on the io_context's own thread and waits for that consumer.
  impl_->out.close();
  // The socket belongs to the io_context's thread; closing it there ends the pending read.
  auto impl = impl_;
  asio::post(impl->socket.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
  return {};
}

Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, std::vector<Interface> ifaces,
                                         uint16_t port, size_t queueSize) {
  auto impl = std::make_shared<Listener::Impl>(io, queueSize);
  impl->ifaces = std::move(ifaces);
  boost::system::error_code ec;
  impl->socket.open(udp::v4(), ec);
  if (!ec) impl->socket.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) {
    return fail(ErrReplyPortBusy.retold(
        fmt::format("{}: listen udp4 :{}: {}", ErrReplyPortBusy.message(), port, ec.message())));
  }
  boost::system::error_code ignored;
  impl->socket.set_option(udp::socket::receive_buffer_size(kReceiveBuffer), ignored);
  asio::co_spawn(io, receive(impl), asio::detached);
  return std::unique_ptr<Listener>(new Listener(impl));
}

}  // namespace corvane::discovery
