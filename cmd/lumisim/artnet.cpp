/*
 * Sends a steady stream of ArtDmx frames over UDP, to one address or to broadcast. start launches
 * a coroutine that opens the socket, sends one packet per universe and then sleeps until the next
 * tick. stop sets a flag and cancels the timer and socket, which wakes the coroutine so that it
 * ends by itself. The two share the Impl without a lock, so stop must not run at the same time as
 * the coroutine.
 */
#include "artnet.hpp"

#include <boost/asio.hpp>

#include "artdmx.hpp"
#include "common/ip.hpp"
#include "common/strings.hpp"

namespace corvane::lumisim {
namespace asio = boost::asio;
using asio::ip::udp;

struct ArtNetSource::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Logger l) : socket(io), ticker(io), log(std::move(l)) {}

  udp::socket socket;
  asio::steady_timer ticker;
  Logger log;
  bool stopped = false;

  Result<> open(const std::string& unicast, udp::endpoint& dest) {
    IPv4 to = IPv4::fromOctets(255, 255, 255, 255);
    if (!unicast.empty()) {
      auto ip = parseIPv4(unicast);
      if (!ip) return fail("bad destination {}", quoteGo(unicast));
      to = *ip;
    }
    dest = udp::endpoint(asio::ip::address_v4(to.toUint()), kArtNetPort);
    boost::system::error_code ec;
    if (socket.open(udp::v4(), ec); ec) return fail("open: {}", ec.message());
    if (socket.set_option(asio::socket_base::broadcast(true), ec); ec)
      return fail("broadcast: {}", ec.message());
    return {};
  }

  asio::awaitable<Result<>> run(std::string unicast, int universes, int fps) {
    // Keeps the Impl alive while the coroutine is suspended, since the ArtNetSource may be
    // destroyed before it resumes.
    auto self = shared_from_this();
    udp::endpoint dest;
    if (auto r = open(unicast, dest); !r) co_return r;
    log.info(fmt::format("art-net source: {} universe(s) at {} fps, {}", universes, fps,
                         unicast.empty() ? "broadcast" : "unicast to " + unicast));
    // fps must be at least 1, as it is a divisor here. 40 fps gives 25,000,000 ns; 30 fps is cut
    // to 33,333,333 ns.
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    ArtDmx frame;
    auto next = std::chrono::steady_clock::now();
    while (!stopped) {
      frame.nextFrame();
      for (int u = 0; u < universes && !stopped; ++u) {
        // pkt refers to the single buffer inside frame, so each send has to finish before the next
        // universe is written into it.
        const auto& pkt = frame.packet(u);
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(pkt), dest,
                                                     asio::as_tuple(asio::use_awaitable));
        // Closing the socket in stop makes a pending send fail; that is a normal end and not
        // reported.
        if (ec && !stopped)
          co_return fail("write udp {}: {}", dest.address().to_string(), ec.message());
      }
      // Ticking on a fixed grid keeps the rate steady however long the sends took.
      next += period;
      // After a stall (a suspended machine) the grid restarts instead of catching up in a burst.
      if (auto now = std::chrono::steady_clock::now(); now > next + period) next = now;
      ticker.expires_at(next);
      // The wait's result is dropped: after a cancel the loop condition sees stopped and ends the
      // run.
      co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Result<>{};
  }
};

ArtNetSource::ArtNetSource(asio::io_context& io, Logger log)
    : impl_(std::make_shared<Impl>(io, std::move(log))) {}

ArtNetSource::~ArtNetSource() {
  stop();
}

void ArtNetSource::start(std::string unicast, int universes, int fps) {
  // The completion handler can run after the ArtNetSource is gone, so it holds its own copy of the
  // logger.
  auto log = impl_->log;
  asio::co_spawn(impl_->socket.get_executor(), impl_->run(std::move(unicast), universes, fps),
                 [log](std::exception_ptr e, Result<> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log.error(fmt::format("art-net source: {}", ex.what()));
                     }
                   } else if (!r) {
                     log.error(fmt::format("art-net source: {}", r.error()));
                   }
                 });
}

// The flag is set first so that the woken coroutine finds it. A second call, such as the
// destructor's after an explicit stop, does no harm.
void ArtNetSource::stop() {
  impl_->stopped = true;
  impl_->ticker.cancel();
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

}  // namespace corvane::lumisim
