#include "daemon/daemon.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "api/history.hpp"
#include "api/http_server.hpp"
#include "artnet/artnet.hpp"
#include "common/strings.hpp"
#include "daemon/mdns.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "devproxy/devproxy.hpp"
#include "firmware/catalog.hpp"
#include "ota/runner.hpp"
#include "store/db.hpp"
#include "webui/handler.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Daemon::Impl {
  std::string dir;
  FileLock dirLock;  // held for the daemon's life: one manager per data folder
  config::Settings settings;
  Logger log;
  SystemClock clock;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<device::Registry> reg;
  std::unique_ptr<firmware::Catalog> catalog;  // over <dir>/firmware
  webui::Handler web;

  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  // The reply listener reads on a loop and thread of its own, so a wave's burst of replies
  // is taken off the socket however busy the HTTP server is.
  asio::io_context discoveryIO;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> discoveryWork;
  std::thread discoveryThread;
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<api::HttpServer> http;
  std::unique_ptr<devclient::Pool> pool;       // the one client to every device's HTTP API
  std::unique_ptr<ota::Runner> runner;         // firmware rollouts, over pool and catalog
  std::unique_ptr<devproxy::Manager> proxies;  // device pages, on the HTTP server's loop

  std::mutex switchMu;  // one traffic switch at a time: held across start, stop and save

  mutable std::mutex mu;  // guards the fields below and every change and save of the settings
  std::unique_ptr<discovery::Listener> lis;
  std::shared_ptr<discovery::Prober> prober;
  std::vector<discovery::Interface> ifaces;
  std::vector<std::string> disabled;  // the settings' disabled interfaces as at Start
  bool paused = false;
  std::string discoveryErr;
  std::shared_ptr<Probes> probes;  // the prober as the loop sees it
  std::thread observer;
  uint64_t droppedBefore = 0;  // by listeners closed since the start
  uint64_t droppedLogged = 0;  // the total at the last report
  std::shared_ptr<artnet::Listener> traffic;
  std::unique_ptr<artnet::SACN> sacn;
  std::string mdns;
  std::unique_ptr<Advertisement> advert;

  Rhythm rhythm;
  Context ctx;
  std::unique_ptr<Loop> loop;
  // The history keeper: summarises and prunes telemetry and the event log in short steps.
  std::jthread keeper;
  bool started = false;
  bool stopped = false;

  Result<> startDiscovery();
  void stopDiscovery();
  // The caller holds switchMu.
  void startTraffic();
  void stopTraffic();
  void startMDNS();
  void stopMDNS();
  void startLoop();
  void startKeeper();
  // The observer: folds replies into the registry in batches until the queue ends.
  void observe(discovery::ReplyQueue& queue);
  uint64_t droppedLocked() const { return droppedBefore + (lis ? lis->Dropped() : 0); }
  void reportDrops();
};

namespace {

// Replies folded in per registry batch: one transaction each. Large enough that a wave of
// 4000 replies costs a handful of commits, small enough that an API request waiting on the
// database waits for one short transaction at most.
constexpr size_t kObserveBatch = 1024;

// The daemon's prober behind the loop's view of it.
class ProberProbes final : public Probes {
 public:
  explicit ProberProbes(std::shared_ptr<discovery::Prober> p) : p_(std::move(p)) {}
  Result<> Broadcast() override { return p_->Broadcast(); }
  Result<> Unicast(const Context& ctx, const std::vector<IPv4>& addrs) override {
    return p_->Unicast(ctx, addrs);
  }
  Result<> Sweep(const Context& ctx, Prefix p) override { return p_->Sweep(ctx, p); }

 private:
  std::shared_ptr<discovery::Prober> p_;
};

}  // namespace

std::vector<discovery::Interface> filterInterfaces(std::vector<discovery::Interface> all,
                                                   const std::vector<std::string>& disabled) {
  std::erase_if(all, [&](const discovery::Interface& i) {
    return std::find(disabled.begin(), disabled.end(), i.Name) != disabled.end();
  });
  return all;
}

Result<std::optional<int>> listenPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("{} has no port", quoteGo(addr));
  std::string_view text = std::string_view(addr).substr(colon + 1);
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::optional<int>();
  return std::optional<int>(std::stoi(std::string(text)));
}

std::string listenHost(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? std::string() : addr.substr(0, colon);
}

std::string portSuffix(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(colon);
}

api::HistoryOptions historyOptions(const config::Settings& s) {
  auto atLeast1 = [](int64_t v) { return std::max<int64_t>(v, 1); };
  return api::HistoryOptions{
      .limits = store::HistoryLimits{.minutes = std::chrono::hours(atLeast1(s.HistoryMinuteHours)),
                                     .hours = std::chrono::hours(24 * atLeast1(s.HistoryHourDays)),
                                     .days = std::chrono::hours(24 * atLeast1(s.HistoryDayDays)),
                                     .events = std::chrono::hours(24 * atLeast1(s.EventsKeepDays)),
                                     .maxEvents = atLeast1(s.EventsMaxRows)},
      .healthTempC = s.HealthTempC,
      .healthRSSIdBm = s.HealthRSSIdBm,
      .healthRebootsPerDay = s.HealthRebootsPerDay,
  };
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() {
  (void)Stop();
}

Result<std::unique_ptr<Daemon>> Daemon::New(std::string dir, config::Settings settings, Logger log,
                                            Rhythm rhythm) {
  auto impl = std::make_unique<Impl>();
  impl->rhythm = rhythm;
  impl->dir = std::move(dir);
  impl->settings = std::move(settings);
  impl->log = std::move(log);
  auto locked = config::LockDataDir(impl->dir);
  if (!locked) return fail(locked.error());
  impl->dirLock = std::move(*locked);
  auto db = store::DB::Open(config::DBPath(impl->dir));
  if (!db) return fail(db.error());
  impl->db = std::move(*db);
  auto reg = device::NewRegistry(*impl->db, impl->clock, impl->log);
  if (!reg) {
    (void)impl->db->Close();
    return fail(reg.error());
  }
  impl->reg = std::move(*reg);
  std::string feed(trim(impl->settings.FirmwareFeed));
  while (feed.ends_with('/')) feed.pop_back();
  auto catalog = firmware::Catalog::Open(
      (std::filesystem::path(impl->dir) / "firmware").string(),
      firmware::FeedOptions{.base = feed, .caFile = impl->settings.FeedCAFile}, impl->clock);
  if (!catalog) {
    impl->reg.reset();
    (void)impl->db->Close();
    return fail(catalog.error());
  }
  impl->catalog = std::move(*catalog);
  return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

Result<> Daemon::Start() {
  Impl& d = *impl_;
  auto all = discovery::InterfacesIncluding(d.settings.IncludeLoopback);
  if (!all) return fail(all.error());
  d.disabled = d.settings.DisabledInterfaces;
  d.ifaces = filterInterfaces(std::move(*all), d.disabled);

  d.srv = std::make_unique<api::Server>(*d.reg, *d.db, d.ifaces, d.settings.Addr, d.log, d.clock);
  d.srv->SetControl(this);
  d.srv->SetDataDir(d.dir);
  d.srv->SetHistory(historyOptions(d.settings));
  d.srv->access().Configure(
      api::Access::Options{.dataDir = d.dir, .trustLocal = d.settings.TrustLocal});
  d.srv->SetCatalog(d.catalog.get());
  d.pool = std::make_unique<devclient::Pool>(d.io.get_executor(), d.clock);
  d.srv->SetPool(d.pool.get(), d.io.get_executor());
  d.runner = std::make_unique<ota::Runner>(*d.pool, *d.reg, *d.db, *d.catalog, d.io.get_executor(),
                                           d.log, d.clock);
  d.runner->Load();
  d.srv->SetUpdates(d.runner.get(), d.catalog.get());
  auto* srv = d.srv.get();
  auto* web = &d.web;
  // Device pages on the API's own host (a manager bound to loopback shows none to the
  // network), behind the API's own Host and Origin checks, and for the operator only.
  d.proxies = std::make_unique<devproxy::Manager>(
      d.io,
      devproxy::Options{.host = listenHost(d.settings.Addr),
                        .refuse = [srv](const HttpRequest& r) { return srv->RefuseProxy(r); }},
      d.log, d.clock);
  d.srv->SetProxy(d.proxies.get());
  d.http = std::make_unique<api::HttpServer>(
      d.io, d.log,
      [srv, web](const HttpRequest& r) {
        return r.path.starts_with("/api/") ? srv->Handle(r) : web->serve(r);
      },
      srv);
  if (auto r = d.http->Listen(d.settings.Addr); !r) {
    d.srv->Stop();
    return r;
  }
  d.http->Start();
  d.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      d.io.get_executor());
  d.ioThread = std::thread([&d] {
    try {
      d.io.run();
    } catch (const std::exception& e) {
      d.log.error("http server", {{"err", e.what()}});
    }
  });
  d.discoveryWork = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      d.discoveryIO.get_executor());
  d.discoveryThread = std::thread([&d] {
    try {
      d.discoveryIO.run();
    } catch (const std::exception& e) {
      d.log.error("discovery listener", {{"err", e.what()}});
    }
  });
  d.started = true;

  if (d.settings.Enabled) {
    if (auto r = d.startDiscovery(); !r) {
      std::lock_guard lock(d.mu);
      d.discoveryErr = r.error().message();
      d.log.error("discovery unavailable", {{"err", r.error()}});
    }
  } else {
    std::lock_guard lock(d.mu);
    d.paused = true;
    d.log.info("starting paused; discovery is off in settings");
  }
  d.startMDNS();
  {
    std::lock_guard sw(d.switchMu);
    if (d.settings.ListenTraffic) {
      d.startTraffic();
    } else {
      d.log.info("not listening for art-net; turned off in settings");
    }
  }
  d.startLoop();
  d.startKeeper();
  return {};
}

Result<> Daemon::Impl::startDiscovery() {
  std::lock_guard lock(mu);
  if (lis) return {};
  auto l = discovery::Listen(discoveryIO, ifaces);
  if (!l) return fail(l.error());
  auto p = discovery::NewProber(ifaces);
  if (!p) {
    (void)(*l)->Close();
    return fail(p.error());
  }
  lis = std::move(*l);
  prober = std::shared_ptr<discovery::Prober>(std::move(*p));
  probes = std::make_shared<ProberProbes>(prober);
  paused = false;
  discoveryErr.clear();
  srv->SetProber(prober);
  // A rollout probes the device it waits for, so it hears it within a moment of its return.
  // The probe is paced, so it is sent from the discovery thread, never the HTTP one.
  if (runner)
    runner->SetProbe([weak = std::weak_ptr<discovery::Prober>(prober), io = &discoveryIO](IPv4 a) {
      asio::post(*io, [weak, a] {
        if (auto p = weak.lock()) (void)p->Unicast(Context(), {a});
      });
    });
  // The observer is a thread of its own: every reply ends in database writes.
  auto* queue = &lis->Replies();
  if (observer.joinable()) observer.join();
  observer = std::thread([this, queue] { observe(*queue); });
  return {};
}

void Daemon::Impl::observe(discovery::ReplyQueue& queue) {
  for (;;) {
    auto first = queue.pop(500ms);
    if (!first) {
      if (queue.finished()) return;
      continue;
    }
    // Whatever else has arrived goes in with it: one registry batch, one transaction.
    auto batch = queue.tryPopMany(kObserveBatch - 1);
    batch.insert(batch.begin(), std::move(*first));
    // Only replies the registry took count as the device answering: a claim to a known
    // MAC from another address is no sign of the device, and must not send it what is held.
    for (const auto& mac : reg->ObserveAll(batch)) {
      // A device that answers discovery is there: its client stops backing off.
      if (pool) pool->Alive(mac);
      // Settings held while it was away go to it now.
      if (srv) srv->DeviceAnswered(mac);
    }
  }
}

void Daemon::Impl::reportDrops() {
  uint64_t total = 0, since = 0;
  {
    std::lock_guard lock(mu);
    total = droppedLocked();
    since = total - droppedLogged;
    droppedLogged = total;
  }
  if (since > 0) {
    // The queue or the socket's buffer was full: the observer or the listener fell behind.
    log.warn("discovery replies dropped",
             {{"dropped", since}, {"total", total}, {"queue", discovery::kReplyQueue}});
  }
}

void Daemon::Impl::stopDiscovery() {
  std::unique_ptr<discovery::Listener> oldLis;
  {
    std::lock_guard lock(mu);
    if (lis) {
      (void)lis->Close();
      droppedBefore += lis->Dropped();
    }
    oldLis = std::move(lis);
    if (runner) runner->SetProbe(nullptr);
    if (prober) (void)prober->Close();
    prober.reset();
    probes.reset();
    if (srv) srv->SetProber(nullptr);
    paused = true;
  }
  // The observer ends once the closed listener's queue is drained.
  if (observer.joinable()) observer.join();
}

void Daemon::Impl::startTraffic() {
  // The networks discovery works on (disabled interfaces left out): what counts as
  // broadcast, and where a poll goes.
  std::vector<artnet::PollNet> nets;
  for (const auto& i : ifaces) nets.push_back({i.Name, i.Addr, i.Broadcast});
  auto l = artnet::Listen(std::move(nets), log);
  if (!l) {
    log.warn("art-net listener unavailable; address overlaps will not be qualified by transport",
             {{"err", l.error()}});
    return;
  }
  {
    std::lock_guard lock(mu);
    traffic = *l;
  }
  srv->SetTraffic(*l);
  log.info("listening for art-net", {{"port", artnet::kArtNetPort}});

  auto all = artnet::SystemInterfaces();
  if (!all) return;
  // Interfaces left out in the settings are left out of traffic listening too.
  std::erase_if(*all, [&](const artnet::NetInterface& i) {
    return std::find(disabled.begin(), disabled.end(), i.Name) != disabled.end();
  });
  auto s = artnet::ListenSACN(*l, std::move(*all));
  if (!s) {
    log.warn("sacn listener unavailable", {{"err", s.error()}});
    return;
  }
  artnet::SACN* watcher = s->get();
  {
    std::lock_guard lock(mu);
    sacn = std::move(*s);
  }
  log.info("listening for sacn", {{"port", artnet::kSACNPort}});
  // The switch lock keeps stopTraffic from closing the watcher meanwhile.
  for (int u = 1; u <= 16; ++u) (void)watcher->Watch(u);
}

void Daemon::Impl::stopTraffic() {
  std::shared_ptr<artnet::Listener> l;
  std::unique_ptr<artnet::SACN> s;
  {
    std::lock_guard lock(mu);
    l = std::move(traffic);
    s = std::move(sacn);
  }
  // Withdrawn first: no request reads the listener once this returns, so closing it
  // cannot pull it from under one.
  if (srv) srv->SetTraffic(nullptr);
  if (s) (void)s->Close();
  if (l) (void)l->Close();
  log.info("stopped listening for art-net and sacn");
}

void Daemon::Impl::startMDNS() {
  auto port = listenPort(settings.Addr);
  if (!port) {
    log.warn("mdns: cannot read the listen port", {{"addr", settings.Addr}, {"err", port.error()}});
    return;
  }
  if (!*port) return;
  if (**port < 1 || **port > 65535) {
    log.warn("mdns: service", {{"err", fmt::format("port {} is out of range", **port)}});
    return;
  }
  MDNSService svc{"Solvanta Corvane",
                  "_http._tcp",
                  static_cast<uint16_t>(**port),
                  {{"path", "/"}, {"product", "Solvanta Corvane"}}};
  auto a = advertise(std::move(svc), log, [this](const std::string& host) {
    std::lock_guard lock(mu);
    mdns = host;
  });
  if (!a) return;  // logged where it failed
  std::lock_guard lock(mu);
  advert = std::move(*a);
}

void Daemon::Impl::stopMDNS() {
  std::unique_ptr<Advertisement> a;
  {
    std::lock_guard lock(mu);
    a = std::move(advert);
  }
  // Outside mu: the responder's callback takes it while the advertisement winds down.
  a.reset();
  std::lock_guard lock(mu);
  mdns.clear();
}

// Waves read the prober and the extra subnets under mu and then probe without the lock: a
// prober closed by a concurrent pause makes that wave's sends fail harmlessly, and the next
// wave cancels the passes still sending through it.
void Daemon::Impl::startLoop() {
  LoopHooks hooks{
      .probes =
          [this] {
            std::lock_guard lock(mu);
            return probes;
          },
      .known = [this] { return reg->KnownAddrs(); },
      .extraCIDRs =
          [this] {
            std::lock_guard lock(mu);
            return settings.ExtraCIDRs;
          },
      .presence =
          [this] {
            reg->Sweep(clock.now());
#ifdef __GLIBC__
            // A wave's burst (replies, stream messages queued for every open browser) is
            // freed in small pieces the allocator would keep; hand them back to the system.
            (void)::malloc_trim(0);
#endif
          },
      .beforeWave = [this] { reportDrops(); },
  };
  loop = std::make_unique<Loop>(std::move(hooks), rhythm, log);
  loop->Start(ctx);
}

// Steps of a few milliseconds with a pause between them while there is work (a registry
// write waits for one step at most), then a look once a minute.
void Daemon::Impl::startKeeper() {
  const auto limits = historyOptions(settings).limits;
  keeper = std::jthread([this, limits](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    bool failing = false;
    while (!stop.stop_requested()) {
      auto more = db->KeepHistory(limits, clock.now(), std::chrono::milliseconds(20));
      if (!more && !failing) log.warn("keep history", {{"err", more.error().message()}});
      failing = !more;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop,
                  more && *more ? std::chrono::milliseconds(100) : std::chrono::seconds(60),
                  [] { return false; });
    }
  });
}

Result<> Daemon::Stop() {
  Impl& d = *impl_;
  if (d.stopped) return {};
  d.stopped = true;
  d.ctx.cancel();
  d.stopMDNS();
  if (d.loop) d.loop->Stop();
  if (d.keeper.joinable()) {
    d.keeper.request_stop();
    d.keeper.join();
  }
  d.stopDiscovery();
  if (d.started) {
    std::lock_guard sw(d.switchMu);
    d.stopTraffic();
  }
  // Before the HTTP server: its loop still runs the proxies' connections as they end.
  if (d.proxies) d.proxies->Close();
  // A rollout ends before anything it uses: its targets read how far they got.
  if (d.runner) d.runner->Stop();
  if (d.http) d.http->Shutdown(kShutdownGrace);
  if (d.srv) d.srv->Stop();
  d.work.reset();
  d.io.stop();
  if (d.ioThread.joinable()) d.ioThread.join();
  d.discoveryWork.reset();
  d.discoveryIO.stop();
  if (d.discoveryThread.joinable()) d.discoveryThread.join();
  d.proxies.reset();
  d.http.reset();
  d.srv.reset();
  d.runner.reset();
  d.pool.reset();
  d.reg.reset();
  return d.db ? d.db->Close() : Result<>{};
}

std::vector<std::string> Daemon::URLs() const {
  std::string suffix = portSuffix(impl_->settings.Addr);
  std::vector<std::string> out{"http://localhost" + suffix};
  for (const auto& i : impl_->ifaces) out.push_back(fmt::format("http://{}{}", i.Addr, suffix));
  return out;
}

api::DiscoveryConfig Daemon::Discovery() const {
  std::lock_guard lock(impl_->mu);
  const auto& s = impl_->settings;
  return {s.DisabledInterfaces, s.ExtraCIDRs, s.IncludeLoopback};
}

std::string Daemon::DiscoveryError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->discoveryErr;
}

bool Daemon::ListenWanted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settings.ListenTraffic;
}

bool Daemon::Listening() const {
  std::lock_guard lock(impl_->mu);
  return impl_->traffic != nullptr;
}

std::string Daemon::MDNSName() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mdns;
}

Result<> Daemon::SetListening(bool on) {
  std::lock_guard sw(impl_->switchMu);
  if (on && !Listening()) {
    impl_->startTraffic();
    if (!Listening()) {
      return fail("could not take udp/{} — something else on this machine is listening on it",
                  artnet::kArtNetPort);
    }
  } else if (!on) {
    // Also when nothing runs: the stop line is the operator's confirmation.
    impl_->stopTraffic();
  }
  std::lock_guard lock(impl_->mu);
  impl_->settings.ListenTraffic = on;
  return impl_->settings.Save();
}

bool Daemon::Paused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paused;
}

uint64_t Daemon::RepliesDropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->droppedLocked();
}

Result<> Daemon::SetDiscovery(const api::DiscoveryConfig& c) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->settings;
  s.DisabledInterfaces = c.disabledInterfaces;
  s.ExtraCIDRs = c.extraCIDRs;
  s.IncludeLoopback = c.includeLoopback;
  return s.Save();
}

Result<> Daemon::SetPaused(bool paused) {
  if (paused) {
    impl_->stopDiscovery();
  } else if (auto r = impl_->startDiscovery(); !r) {
    return r;
  }
  std::lock_guard lock(impl_->mu);
  impl_->settings.Enabled = !paused;
  return impl_->settings.Save();
}

}  // namespace corvane::daemon
