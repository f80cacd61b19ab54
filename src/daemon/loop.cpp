#include "daemon/loop.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "common/strings.hpp"
#include "discovery/discovery.hpp"

namespace corvane::daemon {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kKnownKey = "known addresses";

// The next time a period falls due; a loop that fell a whole period behind starts afresh
// from now instead of running the missed beats back to back.
SteadyClock::time_point following(SteadyClock::time_point due, SteadyClock::duration period,
                                  SteadyClock::time_point now) {
  due += period;
  return due <= now ? now + period : due;
}

}  // namespace

// What one pass probes: the known addresses, or every host of a prefix.
struct Loop::Target {
  std::vector<IPv4> known;
  std::optional<Prefix> prefix;
};

struct Loop::Pass {
  Context ctx;
  std::shared_ptr<Probes> probes;  // kept alive, and compared with the current prober
  std::atomic<bool> done{false};
  bool noted = false;  // "outlasts a wave" already logged for this pass
  std::thread thread;

  void finish() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

Loop::Loop(LoopHooks hooks, Rhythm rhythm, Logger log)
    : hooks_(std::move(hooks)), rhythm_(rhythm), log_(std::move(log)) {}

Loop::~Loop() {
  Stop();
}

void Loop::Start(const Context& ctx) {
  ctx_ = ctx;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Loop::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  cancelAll();
}

void Loop::run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto nextWave = SteadyClock::now();
  auto nextPresence = nextWave + rhythm_.presence;
  // A fault in one beat is logged and the rhythm goes on.
  auto guarded = [this](const char* what, auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_.error(what, {{"err", e.what()}});
    }
  };
  while (!stop.stop_requested()) {
    auto now = SteadyClock::now();
    if (now >= nextWave) {
      guarded("discovery wave", [this] { wave(); });
      nextWave = following(nextWave, rhythm_.wave, now);
    }
    if (now >= nextPresence) {
      guarded("presence sweep", [this] { hooks_.presence(); });
      nextPresence = following(nextPresence, rhythm_.presence, now);
    }
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, std::min(nextWave, nextPresence), [] { return false; });
  }
}

void Loop::wave() {
  reap();
  if (hooks_.beforeWave) hooks_.beforeWave();
  auto probes = hooks_.probes();
  if (!probes) {
    cancelAll();
    return;
  }
  if (auto r = probes->Broadcast(); !r) log_.warn("broadcast", {{"err", r.error()}});

  auto want = targets();
  // Passes nothing asks for any more, or sending through a prober that has since been
  // replaced, end now; a cancelled pass returns within one probe interval.
  std::erase_if(passes_, [&](auto& entry) {
    auto& [key, pass] = entry;
    if (want.contains(key) && pass->probes == probes) return false;
    pass->finish();
    return true;
  });
  for (auto& [key, target] : want) {
    auto it = passes_.find(key);
    if (it == passes_.end()) {
      start(key, std::move(target), probes);
      continue;
    }
    if (it->second->noted) continue;
    it->second->noted = true;
    if (target.prefix) {
      log_.info("sweep outlasts a wave; its next pass starts when this one ends", {{"cidr", key}});
    } else {
      log_.info(
          "unicast to known addresses outlasts a wave; its next pass starts when this one ends",
          {{"addrs", target.known.size()}});
    }
  }
}

// The passes this wave asks for, keyed by "known addresses" or the prefix with its host bits
// cleared (so two spellings of one subnet share a pass). Entries that are not prefixes are
// skipped silently, as they always were; prefixes wider than a standing sweep may cover are
// kept in the settings but skipped, with one warning per entry.
std::map<std::string, Loop::Target> Loop::targets() {
  std::map<std::string, Target> want;
  if (auto known = hooks_.known(); !known.empty())
    want[kKnownKey] = Target{.known = std::move(known)};
  for (const auto& entry : hooks_.extraCIDRs()) {
    auto p = parsePrefix(trim(entry));
    if (!p) continue;
    if (p->bits() < discovery::kStandingSweepMinBits) {
      if (warned_.insert(entry).second) {
        log_.warn(fmt::format("skipping extra subnet: /{} is the limit",
                              discovery::kStandingSweepMinBits),
                  {{"cidr", entry}, {"addresses", p->size()}});
      }
      continue;
    }
    want[p->masked().str()] = Target{.prefix = p->masked()};
  }
  return want;
}

void Loop::start(const std::string& key, Target target, std::shared_ptr<Probes> probes) {
  auto pass = std::make_unique<Pass>();
  pass->ctx = ctx_.child();
  pass->probes = probes;
  Pass* p = pass.get();
  pass->thread = std::thread([this, p, key, target = std::move(target)] {
    try {
      if (target.prefix) {
        (void)p->probes->Sweep(p->ctx, *target.prefix);
      } else {
        (void)p->probes->Unicast(p->ctx, target.known);
      }
    } catch (const std::exception& e) {
      log_.error("probe pass", {{"pass", key}, {"err", e.what()}});
    }
    p->done.store(true);
  });
  passes_[key] = std::move(pass);
}

void Loop::reap() {
  std::erase_if(passes_, [](auto& entry) {
    if (!entry.second->done.load()) return false;
    entry.second->finish();
    return true;
  });
}

void Loop::cancelAll() {
  for (auto& [key, pass] : passes_) pass->ctx.cancel();
  for (auto& [key, pass] : passes_) pass->finish();
  passes_.clear();
}

}  // namespace corvane::daemon
