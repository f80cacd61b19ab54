// lumisim: a fleet of emulated devices on loopback addresses, answering discovery probes
// and the device HTTP API, optionally with an Art-Net source, all on one event loop.
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <csignal>
#include <iostream>

#include "artnet.hpp"
#include "banner.hpp"
#include "common/flags.hpp"
#include "common/log.hpp"
#include "discovery.hpp"
#include "http.hpp"
#include "model.hpp"

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::lumisim;

namespace {

struct Options {
  int64_t n;
  std::string mix;
  int64_t base;
  int64_t source;
  std::string unicast;
  int64_t fps;
  std::string dead;
  Duration deadAfter;
  std::string hot, wifi, weak, rebooting;
  Duration rebootEvery;
};

// Exit status 0 after -h, 1 for any other option error (already written to stderr).
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
  using namespace std::chrono_literals;
  FlagSet fs("lumisim");
  auto* n = fs.Int("n", 6, "how many devices to emulate");
  auto* mix = fs.String("mix", "",
                        "exact fleet instead of a cycle: \"kardel=20,hovane=16\" (kinds: "
                        "kardel, brisel, hovane)");
  auto* base = fs.Int("base", 2, "first loopback address: 127.0.0.<base>");
  auto* source = fs.Int("source", 0, "also act as an Art-Net source for this many universes");
  auto* unicast =
      fs.String("unicast", "", "send the source's frames to this address instead of broadcasting");
  auto* fps = fs.Int("fps", 30, "source frame rate");
  auto* dead =
      fs.String("dead", "", "device ids that stop answering after -dead-after, e.g. SXK06,SXB04");
  auto* deadAfter =
      fs.Dur("dead-after", 90s, "how long the -dead devices answer before going quiet");
  auto* hot = fs.String("hot", "", "device ids that run hot (about 84 degrees), e.g. SXK02");
  auto* wifi =
      fs.String("wifi", "", "device ids on Wi-Fi (\"STA\", a good signal) instead of Ethernet");
  auto* weak = fs.String("weak", "", "device ids on Wi-Fi with a weak signal (about -86 dBm)");
  auto* rebooting = fs.String("rebooting", "", "device ids that restart every -reboot-every");
  auto* rebootEvery = fs.Dur("reboot-every", 1h, "how often the -rebooting devices restart");
  if (auto r = fs.parse({argv + 1, argv + argc}); !r) return is(r.error(), ErrHelp) ? 0 : 1;
  o = {*n,         *mix, *base, *source, *unicast,   *fps,        *dead,
       *deadAfter, *hot, *wifi, *weak,   *rebooting, *rebootEvery};
  if (!o.rebooting.empty() && o.rebootEvery <= Duration::zero()) {
    std::cerr << "-reboot-every must be longer than 0 with -rebooting\n";
    return 1;
  }
  // The source needs a positive rate to have a period at all.
  if (o.source > 0 && (o.fps <= 0 || o.fps > 1'000'000'000)) {
    std::cerr << fmt::format("-fps {} is not a frame rate: give 1 or more with -source\n", o.fps);
    return 1;
  }
  if (o.source > 32768) {
    std::cerr << fmt::format("-source {} is more universes than Art-Net has (32768)\n", o.source);
    return 1;
  }
  return std::nullopt;
}

// Every device holds a listening socket, so a large fleet needs more descriptors than the
// usual soft limit of 1024.
void raiseFileLimit(const Logger& log) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) log.warn("could not raise the open-file limit");
}

// At deadAt the device's HTTP server closes; discovery stops answering for it by itself.
void goQuietAt(asio::io_context& io, const Fake& dev, HttpServer& server, const Logger& log) {
  auto timer = std::make_shared<asio::steady_timer>(io, *dev.deadAt);
  timer->async_wait([timer, &dev, &server, log](const boost::system::error_code& ec) {
    if (ec) return;
    log.info(fmt::format("{} ({}): going quiet", dev.ip.str(), dev.id));
    server.close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed log reader or client is not a reason to stop
  Options opt;
  if (auto status = parseOptions(argc, argv, opt)) return *status;
  Logger log;

  auto kinds = parseMix(opt.mix, opt.n);
  if (!kinds) {
    std::cerr << kinds.error().message() << "\n";
    return 1;
  }
  const auto now = Clock::now();
  auto built = buildFleet(*kinds, opt.base, now);
  if (!built) {
    std::cerr << built.error().message() << "\n";
    return 1;
  }
  Fleet fleet = std::move(*built);
  if (auto r = markDead(fleet, opt.dead, opt.deadAfter, now); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  const Duration every = opt.rebootEvery;
  const struct {
    const char* flag;
    const std::string& names;
    std::function<void(Fake&)> mark;
  } seeds[] = {
      {"hot", opt.hot, [](Fake& d) { d.hot = true; }},
      {"wifi", opt.wifi, [](Fake& d) { d.wifi = true; }},
      {"weak", opt.weak, [](Fake& d) { d.weak = true; }},
      {"rebooting", opt.rebooting, [every](Fake& d) { d.rebootEvery = every; }},
  };
  for (const auto& seed : seeds) {
    if (auto r = markNamed(fleet, seed.names, seed.flag, seed.mark); !r) {
      std::cerr << r.error().message() << "\n";
      return 1;
    }
  }
  raiseFileLimit(log);

  // Declared after the fleet: the loop's pending tasks refer to devices until it is gone.
  asio::io_context io(1);
  ArtNetSource artnet(io, log);
  if (opt.source > 0)
    artnet.start(opt.unicast, static_cast<int>(opt.source), static_cast<int>(opt.fps));

  DiscoveryResponder discovery(io, fleet, log);
  if (auto r = discovery.start(); !r) log.error(fmt::format("0.0.0.0: discovery: {}", r.error()));

  std::vector<std::unique_ptr<HttpServer>> servers;
  servers.reserve(fleet.size());
  for (auto& dev : fleet) {
    auto& server = *servers.emplace_back(std::make_unique<HttpServer>(io, *dev, log));
    if (auto r = server.start(); !r) {
      log.error(fmt::format("{}: {}", dev->ip.str(), r.error()));
      continue;
    }
    if (dev->deadAt) goQuietAt(io, *dev, server, log);
  }

  writeBanner(std::cout, fleet, Clock::now());
  std::cout.flush();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cout << "\nstopped" << std::endl;
    artnet.stop();
    discovery.stop();
    for (auto& s : servers) s->close();
    io.stop();
  });
  io.run();
  return 0;
}
