/*
 * Runs one timed discovery: probes go out on worker threads while the calling thread collects
 * replies, one per MAC. Sweeps start once, whereas broadcasts and known addresses are repeated.
 * Ending the window stops the workers, which are joined before the result is built.
 */
#include <map>
#include <thread>

#include "discovery/discovery.hpp"

namespace corvane::discovery {
namespace {

using namespace std::chrono_literals;
constexpr Duration kDefaultWindow = 4500ms;
constexpr auto kReprobe = 1500ms;
constexpr auto kDrain = 50ms;

}  // namespace

Result<std::vector<Reply>> Scan(const Context& ctx, Listener& l, Prober& p,
                                const ScanOptions& opts) {
  Duration window = opts.Window.count() == 0 ? kDefaultWindow : opts.Window;
  Context scan = ctx.withTimeout(window);
  std::vector<std::jthread> probers;
  for (IPPrefix pre : opts.Sweep)
    probers.emplace_back([&p, scan, pre] { (void)p.Sweep(scan, pre); });

  auto probePass = [&] {
    (void)p.Broadcast();
    if (!opts.Known.empty())
      probers.emplace_back([&p, scan, &opts] { (void)p.Unicast(scan, opts.Known); });
  };

  std::map<std::string, Reply> byMAC;
  // A later reply with the same MAC replaces the earlier one, and the map returns them in MAC
  // order.
  auto drain = [&] {
    while (auto r = l.Replies().tryPop()) byMAC[r->MAC] = std::move(*r);
  };

  probePass();
  // With the default window, passes start at about 0, 1.5 and 3 seconds.
  auto nextProbe = std::chrono::steady_clock::now() + kReprobe;
  while (!scan.done()) {
    auto deadline = *scan.deadline();
    auto wake = std::min({std::chrono::steady_clock::now() + kDrain, nextProbe, deadline});
    std::this_thread::sleep_until(wake);
    if (scan.done()) break;
    drain();
    if (std::chrono::steady_clock::now() >= nextProbe) {
      probePass();
      nextProbe += kReprobe;
    }
  }
  drain();
  // Must precede the join, or a long sweep could hold it up.
  scan.cancel();
  probers.clear();  // joins: the probe loops stop at their next tick once the scan has ended

  std::vector<Reply> out;
  out.reserve(byMAC.size());
  for (auto& [mac, r] : byMAC) out.push_back(std::move(r));
  return out;
}

}  // namespace corvane::discovery
