// The discovery loop's rhythm in milliseconds, with probes that block like a long sweep.
#include "daemon/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// A sweep blocks until the test releases its prefix or its context ends, as a paced pass
// over a big subnet does; broadcasts and unicasts return at once.
class SlowProbes final : public Probes {
 public:
  std::atomic<int> broadcasts{0};
  std::atomic<int> unicasts{0};

  Result<> Broadcast() override {
    ++broadcasts;
    return {};
  }
  Result<> Unicast(const Context&, const std::vector<IPv4>&) override {
    ++unicasts;
    return {};
  }
  Result<> Sweep(const Context& ctx, Prefix p) override {
    std::unique_lock lock(mu_);
    ++starts_[p.str()];
    while (!released_.contains(p.str())) {
      if (auto e = ctx.err()) {
        ++cancelled_;
        return fail(*e);
      }
      cv_.wait_for(lock, 1ms);
    }
    released_.erase(p.str());
    return {};
  }

  void release(const std::string& prefix) {
    std::lock_guard lock(mu_);
    released_.insert(prefix);
    cv_.notify_all();
  }
  int starts(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return starts_[prefix];
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> starts_;
  std::set<std::string> released_;
  int cancelled_ = 0;
};

// Waits for a condition that the loop makes true; false after a generous limit, so a
// stalled rhythm fails the test instead of hanging it.
template <typename F>
bool eventually(F&& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr Rhythm kFast{.wave = 20ms, .presence = 5ms};

struct Fixture {
  std::shared_ptr<SlowProbes> fake = std::make_shared<SlowProbes>();
  std::mutex mu;  // guards the two settings below
  bool running = true;
  std::vector<std::string> cidrs;
  std::atomic<int> presences{0};
  std::ostringstream logs;

  LoopHooks hooks() {
    return LoopHooks{
        .probes = [this]() -> std::shared_ptr<Probes> {
          std::lock_guard lock(mu);
          return running ? fake : nullptr;
        },
        .known = [] { return std::vector<IPv4>{*parseIPv4("127.0.0.5")}; },
        .extraCIDRs =
            [this] {
              std::lock_guard lock(mu);
              return cidrs;
            },
        .presence = [this] { ++presences; },
    };
  }
  void set(std::vector<std::string> c) {
    std::lock_guard lock(mu);
    cidrs = std::move(c);
  }
};

TEST(Loop, ASlowSweepHoldsBackNeitherWavesNorPresence) {
  Fixture f;
  f.set({"10.0.0.0/17"});
  Loop loop(f.hooks(), kFast, Logger(f.logs, LogLevel::Debug));
  loop.Start(Context());

  // While the first pass of the sweep runs, waves, unicasts and presence sweeps go on.
  ASSERT_TRUE(eventually([&] {
    return f.fake->broadcasts >= 6 && f.fake->unicasts >= 6 && f.presences >= 20;
  })) << "broadcasts "
      << f.fake->broadcasts << ", unicasts " << f.fake->unicasts << ", presence " << f.presences;
  // ... and the sweep is not started again beside itself.
  EXPECT_EQ(f.fake->starts("10.0.0.0/17"), 1);

  // Once it ends, the next wave starts its next pass.
  f.fake->release("10.0.0.0/17");
  ASSERT_TRUE(eventually([&] { return f.fake->starts("10.0.0.0/17") == 2; }));

  // Stop cancels the running pass and waits for it; nothing runs afterwards.
  loop.Stop();
  EXPECT_EQ(f.fake->cancelled(), 1);
  const int after = f.fake->broadcasts;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.fake->broadcasts, after);

  // Noted once for the pass that outlasted several waves.
  EXPECT_EQ(count(f.logs.str(), "sweep outlasts a wave"), 1) << f.logs.str();
  EXPECT_NE(f.logs.str().find("cidr=10.0.0.0/17"), std::string::npos);
}

TEST(Loop, WavesFollowTheSettingsAndTheProber) {
  Fixture f;
  // One pass for two spellings of a subnet; a text that is no prefix is skipped silently,
  // a subnet wider than /16 with one warning however many waves pass.
  f.set({"10.0.0.0/17", "2.0.0.0/8", "bogus", " 10.0.0.5/17 "});
  Loop loop(f.hooks(), kFast, Logger(f.logs, LogLevel::Debug));
  loop.Start(Context());
  ASSERT_TRUE(eventually([&] { return f.fake->broadcasts >= 4; }));
  EXPECT_EQ(f.fake->starts("10.0.0.0/17"), 1);
  EXPECT_EQ(f.fake->starts("2.0.0.0/8"), 0);

  // A subnet taken out of the settings stops at the next wave.
  f.set({});
  ASSERT_TRUE(eventually([&] { return f.fake->cancelled() == 1; }));
  f.set({"10.0.0.0/17"});
  ASSERT_TRUE(eventually([&] { return f.fake->starts("10.0.0.0/17") == 2; }));

  // Paused: waves send nothing and end the passes still running.
  {
    std::lock_guard lock(f.mu);
    f.running = false;
  }
  ASSERT_TRUE(eventually([&] { return f.fake->cancelled() == 2; }));
  const int broadcasts = f.fake->broadcasts;
  const int presences = f.presences;
  ASSERT_TRUE(eventually([&] { return f.presences >= presences + 10; }));
  EXPECT_EQ(f.fake->broadcasts, broadcasts);
  loop.Stop();

  const auto logs = f.logs.str();
  EXPECT_EQ(count(logs, "skipping extra subnet: /16 is the limit"), 1) << logs;
  EXPECT_NE(logs.find("cidr=2.0.0.0/8 addresses=16777216"), std::string::npos) << logs;
  EXPECT_EQ(count(logs, "bogus"), 0);
}

}  // namespace
}  // namespace corvane::daemon
