// serve and the portable start.
#include <iostream>

#include "commands.hpp"
#include "common/flags.hpp"
#include "daemon/daemon.hpp"
#include "host.hpp"

namespace corvane::cli {

Result<> cmdServe(const Args& args) {
  FlagSet fs("serve");
  auto* data =
      fs.String("data", "", "data directory (default: system location; set it for portable mode)");
  auto* addr = fs.String("addr", "", "listen address (default from settings)");
  auto* loopback = fs.Bool("loopback", false, "also probe 127.0.0.0/8 (for the device simulator)");
  auto* open = fs.Bool("open", false, "open the browser once it is listening");
  if (auto r = fs.parse(args); !r) return r;

  auto e = env(*data, *addr);
  if (!e) return fail(e.error());
  // The flag can only switch loopback probing on; leaving it out keeps whatever the settings say.
  if (*loopback) e->settings.IncludeLoopback = true;

  // Runs before the daemon is created, so a second start leaves the first alone. It counts as
  // success, and -open still brings up the browser.
  if (auto url = alreadyRunning(e->settings.Addr)) {
    std::cout << "Corvane is already running at " << *url << "\n";
    if (*open) openBrowser(*url);
    return {};
  }

  // Before any thread exists, so the signal reaches only the wait below.
  blockStopSignals();
  auto d = daemon::Daemon::New(e->dataDir, e->settings, e->log);
  if (!d) return fail(d.error());
  if (auto r = (*d)->Start(); !r) return r;

  std::cout << "Corvane is running.  data: " << e->dataDir << "\n\n";
  for (const auto& u : (*d)->URLs()) std::cout << "  " << u << "\n";
  // A discovery failure is reported but does not end the command; the web addresses above stay in
  // use.
  if (auto err = (*d)->DiscoveryError(); !err.empty())
    std::cout << "\n  Discovery is NOT running: " << err << "\n";
  std::cout << "\nCtrl-C to stop." << std::endl;
  if (*open) openBrowser("http://localhost" + daemon::portSuffix(e->settings.Addr));

  waitForStopSignal();
  std::cout << "\nstopping" << std::endl;
  // An error while stopping becomes the command's result.
  return (*d)->Stop();
}

int portableStart() {
  // Only the default address is tried here. cmdServe repeats the check with the address from the
  // loaded settings, which may differ.
  if (auto url = alreadyRunning(config::kDefaultAddr)) {
    std::cout << "Corvane is already running at " << *url << "\n";
    openBrowser(*url);
    return 0;
  }
  if (auto r = cmdServe({"-data", portableDir(), "-open"}); !r) {
    std::cerr << "error: " << r.error().message() << "\n";
    // Keeps a console window opened just for this program from closing before the error can be
    // read.
    waitForEnter();
    return 1;
  }
  return 0;
}

}  // namespace corvane::cli
