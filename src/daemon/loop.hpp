// The daemon's discovery rhythm: a discovery wave at once and then every wave period, and a
// presence sweep of the registry every presence period, whatever the probe passes do.
//
// One loop thread keeps the rhythm. A wave broadcasts from that thread (a few datagrams)
// and hands each paced probe pass (the unicast to known addresses, and the sweep of each
// extra subnet) to a thread of its own, because the prober paces on its calling thread: a
// /17 takes about 65 s at 500 probes per second and must not hold back the broadcasts and
// presence sweeps that keep healthy devices online. At most one pass per target runs at a
// time: a pass still running at the next wave is left to finish (noted once in the log)
// and started again at the first wave after it has ended. A pass whose subnet left the
// settings, or whose prober has been replaced or closed, is cancelled at the next wave.
//
// Stop ends the loop and cancels and joins every pass; it is also what the destructor does.
// Start and Stop are called from one thread (the daemon's); the hooks are called from the
// loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"

namespace corvane::daemon {

inline constexpr auto kWavePeriod = std::chrono::seconds(15);
inline constexpr auto kSweepPeriod = std::chrono::seconds(5);

// The loop's periods; tests run them in milliseconds.
struct Rhythm {
  std::chrono::steady_clock::duration wave = kWavePeriod;
  std::chrono::steady_clock::duration presence = kSweepPeriod;
};

// What a wave sends through: the daemon's prober while discovery runs. Unicast and Sweep
// pace on the calling thread and must return soon after their context ends.
class Probes {
 public:
  virtual ~Probes() = default;
  virtual Result<> Broadcast() = 0;
  virtual Result<> Unicast(const Context& ctx, const std::vector<IPv4>& addrs) = 0;
  virtual Result<> Sweep(const Context& ctx, Prefix p) = 0;
};

struct LoopHooks {
  // The probes of the running discovery; none while it is paused or failed to start, and
  // then a wave does nothing (and cancels the passes still running).
  std::function<std::shared_ptr<Probes>()> probes;
  // Addresses for the unicast pass; empty means no pass.
  std::function<std::vector<IPv4>()> known;
  // The settings' extra subnets as written, read afresh at every wave.
  std::function<std::vector<std::string>()> extraCIDRs;
  // The registry's presence sweep.
  std::function<void()> presence;
  // Called at the start of every wave, before its probes (optional): the daemon reports
  // what the previous wave left behind.
  std::function<void()> beforeWave;
};

class Loop {
 public:
  Loop(LoopHooks hooks, Rhythm rhythm, Logger log);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop thread; its passes run under children of ctx, so ending ctx ends them.
  void Start(const Context& ctx);
  // Ends the loop thread, then cancels and joins every pass. Only the first call acts.
  void Stop();

 private:
  struct Pass;
  struct Target;

  void run(std::stop_token stop);
  void wave();
  [[nodiscard]] std::map<std::string, Target> targets();
  void start(const std::string& key, Target target, std::shared_ptr<Probes> probes);
  void reap();
  void cancelAll();

  LoopHooks hooks_;
  Rhythm rhythm_;
  Logger log_;
  Context ctx_;
  std::jthread thread_;
  // Owned by the loop thread while it runs, and by Stop after it has ended.
  std::map<std::string, std::unique_ptr<Pass>> passes_;  // by target: see targets()
  std::set<std::string> warned_;                         // extra subnets refused once
};

}  // namespace corvane::daemon
