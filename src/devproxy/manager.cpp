/*
 * Keeps a table of listening TCP ports, one per device MAC, each forwarding to that device's
 * address. Open reuses, replaces or adds an entry, and each entry's accept loop hands its
 * connections to session coroutines. The table, the closed flag and the port cursor are guarded by
 * mu, while open sockets are closed by work posted to the io_context. Tasks are counted under
 * liveMu, which lets Close wait for them to end.
 */
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devproxy/internal.hpp"

namespace corvane::devproxy {

namespace {

constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

// A failed lookup does not throw: the text is kept in listenErr, and listen returns it on each
// attempt to open a proxy.
Manager::Impl::Impl(asio::io_context& i, Options o, Logger l, const Clock& c)
    : io(i), opts(std::move(o)), log(std::move(l)), clock(c), next(opts.firstPort), reapTimer(i) {
  // The API's own listen host: a name is looked up once, as the HTTP server does.
  std::string host = opts.host.empty() ? "0.0.0.0" : opts.host;
  // A bracketed IPv6 host such as [::1] becomes ::1, the form the resolver takes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "0", tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    listenErr = fmt::format("listen address {}: {}", host, ec ? ec.message() : "no address");
  } else {
    listenAddr = results.begin()->endpoint().address();
  }
}

// The count rises before the task is posted, so a Close that runs in between still waits for it.
// An exception leaving the task is logged under what and goes no further.
void Manager::Impl::start(asio::awaitable<void> task, const char* what) {
  {
    std::lock_guard lock(liveMu);
    ++live;
  }
  auto done = [self = shared_from_this(), what](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        self->log.error(what, {{"err", x.what()}});
      } catch (...) {
        self->log.error(what, {{"err", "unknown exception"}});
      }
    }
    {
      std::lock_guard lock(self->liveMu);
      --self->live;
    }
    self->liveCv.notify_all();
  };
  // The raw this stays valid because done, moved along with it, holds a shared_ptr to the same
  // object.
  asio::post(io, [this, task = std::move(task), done = std::move(done)]() mutable {
    asio::co_spawn(io, std::move(task), std::move(done));
  });
}

Manager::Manager(asio::io_context& io, Options opts, Logger log, const Clock& clock)
    : impl_(std::make_shared<Impl>(io, std::move(opts), std::move(log), clock)) {}

Manager::~Manager() {
  Close();
}

Result<Opened> Manager::Open(const std::string& mac, IPv4 addr) {
  Impl& m = *impl_;
  if (!addr.valid()) return fail("no address known for {}", mac);
  std::lock_guard lock(m.mu);
  if (m.closed) return fail("shutting down");
  const Time now = m.clock.now();
  if (auto it = m.byMAC.find(mac); it != m.byMAC.end()) {
    // The same device at the same address keeps its port and only has its lifetime renewed.
    if (it->second->addr == addr) {
      it->second->lastUsed = now;
      return Opened{it->second->port, now + m.opts.lifetime};
    }
    // The device moved: its old proxy forwards to where it no longer is.
    m.closeEntry(it);
  }
  while (!m.byMAC.empty() && m.byMAC.size() >= m.opts.most) m.evictOldest();

  auto p = std::make_shared<Proxy>(m.io, mac, addr);
  // Listening comes before the insert, so a failure leaves no entry without a port. An entry
  // closed above to make room stays closed even then.
  if (auto r = m.listen(*p); !r) return fail(r.error());
  p->lastUsed = now;
  m.byMAC.emplace(mac, p);
  m.start(m.acceptLoop(p), "device proxy");
  m.startReaper();
  m.log.info("device proxy opened", {{"mac", mac}, {"addr", addr.str()}, {"port", p->port}});
  return Opened{p->port, now + m.opts.lifetime};
}

void Manager::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // Once closed is set under mu, Open refuses, so the emptied table stays empty. A second call
    // skips this and only waits.
    if (!m.closed) {
      m.closed = true;
      while (!m.byMAC.empty()) m.closeEntry(m.byMAC.begin());
    }
  }
  // Ends the reaper's wait early, so it sees closed now rather than after a whole reapEvery.
  asio::post(m.io, [impl = impl_] { impl->reapTimer.cancel(); });
  // From the io_context's own thread nothing could end while this waited.
  if (m.io.get_executor().running_in_this_thread()) return;
  std::unique_lock lock(m.liveMu);
  // The wait is bounded: tasks still running after it keep Impl alive through their own
  // shared_ptr.
  m.liveCv.wait_for(lock, kCloseWait, [&] { return m.live == 0; });
}

void Manager::Reap() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  m.reapLocked();
}

std::vector<uint16_t> Manager::Ports() const {
  std::lock_guard lock(impl_->mu);
  std::vector<uint16_t> out;
  for (const auto& [mac, p] : impl_->byMAC) out.push_back(p->port);
  std::sort(out.begin(), out.end());
  return out;
}

// Needs mu held, since it reads byMAC and moves next.
Result<> Manager::Impl::listen(Proxy& p) {
  if (!listenErr.empty()) return fail("{}", listenErr);
  const int span = opts.lastPort - opts.firstPort + 1;
  for (int i = 0; i < span; ++i) {
    // Tries each port of the range once, starting at next and wrapping. With ports 9000 to 9003
    // and next at 9002, the order is 9002, 9003, 9000, 9001.
    const auto port = static_cast<uint16_t>(opts.firstPort + (next - opts.firstPort + i) % span);
    if (std::any_of(byMAC.begin(), byMAC.end(),
                    [&](const auto& e) { return e.second->port == port; }))
      continue;
    boost::system::error_code ec;
    tcp::endpoint ep(listenAddr, port);
    p.acceptor.open(ep.protocol(), ec);
    if (!ec) p.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) p.acceptor.bind(ep, ec);
    if (!ec) p.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // Held by another program (or a proxy still closing): try the next one.
      boost::system::error_code ignored;
      // An acceptor left open would make the open for the next port fail.
      p.acceptor.close(ignored);
      continue;
    }
    p.port = port;
    // Moving past the port just given makes a recently closed one among the last to be reused. The
    // wrap also keeps 65535 from becoming 0.
    next = port == opts.lastPort ? opts.firstPort : static_cast<uint16_t>(port + 1);
    return {};
  }
  return fail("no free port between {} and {}", opts.firstPort, opts.lastPort);
}

void Manager::Impl::evictOldest() {
  auto oldest = std::min_element(byMAC.begin(), byMAC.end(), [](const auto& a, const auto& b) {
    return a.second->lastUsed < b.second->lastUsed;
  });
  if (oldest != byMAC.end()) closeEntry(oldest);
}

void Manager::Impl::closeEntry(std::map<std::string, std::shared_ptr<Proxy>>::iterator it) {
  // Erasing drops the table's reference, so this copy keeps the proxy alive for the log line and
  // for shut.
  auto p = it->second;
  byMAC.erase(it);
  log.info("device proxy closed", {{"mac", p->mac}, {"port", p->port}});
  shut(std::move(p));
}

// The conns set holds raw pointers into session frames, so it is walked on the io_context, where
// sessions add and remove them. Setting closed first lets a woken accept loop or session see why
// its socket ended.
void Manager::Impl::shut(std::shared_ptr<Proxy> p) {
  asio::post(io, [p] {
    p->closed = true;
    boost::system::error_code ignored;
    p->acceptor.close(ignored);
    for (Conn* c : p->conns) {
      c->client->close(ignored);
      c->device->close(ignored);
    }
  });
}

void Manager::Impl::startReaper() {
  if (reaping) return;
  reaping = true;
  start(reaper(), "device proxy reaper");
}

asio::awaitable<void> Manager::Impl::reaper() {
  auto self = shared_from_this();
  for (;;) {
    {
      // This scope releases mu before the wait below; holding it across the suspension would block
      // Open and Close.
      std::lock_guard lock(mu);
      if (closed) break;
    }
    reapTimer.expires_after(opts.reapEvery);
    (void)co_await reapTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    if (closed) break;
    reapLocked();
  }
}

// Only opening a proxy again extends it: one in use all along still closes.
void Manager::Impl::reapLocked() {
  if (closed) return;
  const Time now = clock.now();
  for (auto it = byMAC.begin(); it != byMAC.end();) {
    // The iterator moves on first because closeEntry erases the entry; erasing from a map leaves
    // the others valid.
    auto cur = it++;
    if (now - cur->second->lastUsed > opts.lifetime) closeEntry(cur);
  }
}

// Holding p by value keeps the acceptor alive after the entry has left the table.
asio::awaitable<void> Manager::Impl::acceptLoop(std::shared_ptr<Proxy> p) {
  asio::steady_timer pause(io);
  while (!p->closed) {
    auto [ec, sock] = co_await p->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (p->closed || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors the next accept fails at once: pause rather than spin.
      log.warn("device proxy", {{"mac", p->mac}, {"err", ec.message()}});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each connection runs as its own counted task, so a slow one does not hold up the next
    // accept.
    start(session(p, std::move(sock)), "device proxy connection");
  }
}

}  // namespace corvane::devproxy
