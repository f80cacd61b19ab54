// The reply socket on UDP 4211 and its receive task.
#include <boost/asio.hpp>

#include <atomic>

#include "common/log.hpp"
#include "discovery/discovery.hpp"

namespace corvane::discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr size_t kQueueSize = 256;
constexpr int kReceiveBuffer = 1 << 20;
}  // namespace

struct Listener::Impl {
  explicit Impl(asio::io_context& io) : socket(io), out(kQueueSize) {}
  udp::socket socket;
  ReplyQueue out;
  std::vector<Interface> ifaces;
  std::atomic<bool> closed{false};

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
  for (;;) {
    auto [ec, n] = co_await l->socket.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (l->closed.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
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
    l->out.tryPush(std::move(*reply));  // full: dropped, the socket is never held up
  }
  l->out.close();
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { (void)Close(); }

ReplyQueue& Listener::Replies() { return impl_->out; }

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
                                         uint16_t port) {
  auto impl = std::make_shared<Listener::Impl>(io);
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
