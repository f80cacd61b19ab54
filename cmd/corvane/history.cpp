// The fleet history tools: watch (a foreground monitor keeping a registry and a database),
// devices (the recorded fleet) and events (the event log).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cells.hpp"
#include "commands.hpp"
#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/flags.hpp"
#include "common/log.hpp"
#include "common/table.hpp"
#include "device/registry.hpp"
#include "discovery/discovery.hpp"
#include "store/db.hpp"

namespace corvane::cli {

using namespace std::chrono_literals;
namespace disc = discovery;

namespace {

// Records what devices report in a database and prints it back. While watching, several threads
// share the work: one runs the io_context behind the listener and the signal handler, an observer
// moves replies from the listener's queue into the registry, a printer shows the registry's
// updates, and the calling thread sends probe waves and sweeps on a timer. The signal handler sets
// a Stopper, which ends the timer loop; the calling thread then takes the others down in order and
// closes the database last. The two listing commands read their rows into memory and close the
// database before they print.
constexpr auto kWaveEvery = 15s;
constexpr auto kSweepEvery = 5s;
constexpr auto kPollQueue = 250ms;

// A stop request that the main loop can wait on.
class Stopper {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep on until its deadline. It is never cleared: once stopped, a Stopper stays stopped.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // True when stopped before the time came.
  bool waitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mu_);
    // The predicate covers wakeups without a cause and a stop that came before the wait began. On
    // a timeout the flag's current value is returned.
    return cv_.wait_until(lock, t, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::string clockTime(Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Prints a device the first time it is heard of, then only when its state changes.
void printChanges(device::UpdateQueue& q, std::ostream& out) {
  std::map<std::string, device::State, std::less<>> printed;
  while (!q.finished()) {
    auto u = q.pop(kPollQueue);
    if (!u) continue;
    const device::Device& d = **u;
    // try_emplace leaves an existing entry alone, so it->second is still the state last printed.
    // For one MAC the states A, A, B, A give three lines; a new address alone gives none.
    auto [it, isNew] = printed.try_emplace(d.MAC, d.State);
    if (!isNew && it->second == d.State) continue;
    it->second = d.State;
    out << fmt::format("{}  {:<8} {:<7} {:<6} {:<15} {}\n",
                       clockTime(std::chrono::system_clock::now()), device::stateText(d.State),
                       d.Fixture, d.ID, d.LastIP.str(), d.MAC)
        << std::flush;
  }
}

// Folds every reply into the registry until the listener's queue ends or a stop.
void observeReplies(disc::ReplyQueue& q, device::Registry& reg, bool adopt, const Logger& log,
                    const Stopper& stop) {
  // The stop flag is checked once per pass, so replies still queued after a stop are left there.
  // The timed pop lets this check run on a quiet network too.
  while (!q.finished() && !stop.stopped()) {
    auto r = q.pop(kPollQueue);
    if (!r) continue;
    reg.Observe(*r);
    if (!adopt) continue;
    // Adopting an adopted device would only rewrite its row on every reply.
    if (auto d = reg.Get(r->MAC); d && d->Adopted) continue;
    // A failure is only logged; the device's next reply tries again while the registry does not
    // show it adopted.
    if (auto a = reg.SetAdopted(r->MAC, true); !a) {
      log.warn("adopt", {{"mac", r->MAC}, {"err", a.error()}});
    }
  }
}

// Unicast probes to adopted devices pace at 500 per second, so they run beside the loop;
// a wave that finds the previous one still sending skips its own.
class Unicaster {
 public:
  explicit Unicaster(disc::Prober& p) : prober_(p) {}
  // Destroying a joinable std::thread would end the process. Calling stop twice does no harm,
  // since a joined thread is no longer joinable.
  ~Unicaster() { stop(); }

  void start(std::vector<IPv4> addrs) {
    if (busy_.exchange(true)) return;
    // busy_ was false, so an earlier worker is done sending and this join is short. It is still
    // needed: assigning over a joinable thread calls std::terminate.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, addrs = std::move(addrs)] {
      (void)prober_.Unicast(ctx_, addrs);
      busy_ = false;
    });
  }
  void stop() {
    ctx_.cancel();
    if (worker_.joinable()) worker_.join();
  }

 private:
  disc::Prober& prober_;
  Context ctx_;
  std::atomic<bool> busy_{false};
  std::thread worker_;
};

}  // namespace

Result<> cmdWatch(const Args& args) {
  FlagSet fs("watch");
  auto* dbPath = fs.String("db", "corvane.db", "database file");
  auto* adopt = fs.Bool("adopt", false, "adopt every device seen, so it is probed by unicast");
  if (auto r = fs.parse(args); !r) return r;
  const Logger log(LogLevel::Warn);
  std::ostream& out = std::cout;

  auto db = store::DB::Open(*dbPath);
  if (!db) return fail(db.error());
  const SystemClock clock;
  auto reg = device::NewRegistry(**db, clock, log);
  if (!reg) return fail(reg.error());
  auto ifaces = disc::Interfaces();
  if (!ifaces) return fail(ifaces.error());
  boost::asio::io_context io;
  auto listener = disc::Listen(io, *ifaces);
  if (!listener) return fail(listener.error());
  auto prober = disc::NewProber(*ifaces);
  if (!prober) {
    (void)(*listener)->Close();
    return fail(prober.error());
  }

  Stopper stop;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Runs on ioThread. Cancelling the set at shutdown also completes this wait, with ec set, and
  // that must not count as a signal.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.stop();
  });
  // Without the guard, io.run() would return as soon as no operation was pending.
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&io] { io.run(); });

  std::thread observer([&] { observeReplies((*listener)->Replies(), **reg, *adopt, log, stop); });
  auto sub = (*reg)->Subscribe();
  std::thread printer([&] { printChanges(sub.updates(), out); });
  out << fmt::format("watching - db {}, wave {}, stale after {}, offline after {}\n", *dbPath,
                     formatDuration(kWaveEvery), formatDuration(device::kStaleAfter),
                     formatDuration(device::kOfflineAfter))
      << std::flush;

  Unicaster unicast(**prober);
  auto wave = [&] {
    if (auto b = (*prober)->Broadcast(); !b) log.warn("broadcast", {{"err", b.error()}});
    if (auto known = (*reg)->KnownAddrs(); !known.empty()) unicast.start(std::move(known));
  };
  wave();
  auto now = std::chrono::steady_clock::now();
  auto nextWave = now + kWaveEvery;
  auto nextSweep = now + kSweepEvery;
  // Sleeps until the nearer deadline. Deadlines advance by a fixed step from the last one, not
  // from the present, so they do not drift: if the loop is held up until second 12, the sweeps due
  // at 5 and 10 run back to back and the next is due at 15. There a wave is due as well, and the
  // sweep goes first.
  while (!stop.waitUntil(std::min(nextWave, nextSweep))) {
    now = std::chrono::steady_clock::now();
    if (now >= nextSweep) {
      (*reg)->Sweep(clock.now());
      nextSweep += kSweepEvery;
    }
    if (now >= nextWave) {
      wave();
      nextWave += kWaveEvery;
    }
  }

  out << "\nstopped\n" << std::flush;
  // The order matters from here on: the unicast worker uses the prober, so it is joined before the
  // prober closes, and cancelling the subscription is what lets the printer's loop finish before
  // its join.
  unicast.stop();
  sub.cancel();
  printer.join();
  (void)(*prober)->Close();
  (void)(*listener)->Close();
  observer.join();  // the registry writes to the database until here
  boost::system::error_code ignored;
  signals.cancel(ignored);
  work.reset();
  io.stop();
  ioThread.join();
  (void)(*db)->Close();
  return {};
}

Result<> runDevices(const Args& args, std::ostream& out) {
  FlagSet fs("devices");
  auto* dbPath = fs.String("db", "corvane.db", "database file");
  if (auto r = fs.parse(args); !r) return r;

  auto db = store::DB::Open(*dbPath);
  if (!db) return fail(db.error());
  auto devices = (*db)->LoadDevices();
  (void)(*db)->Close();
  if (!devices) return fail(devices.error());

  // A stable sort keeps devices with equal labels in the order the database gave them.
  std::stable_sort(devices->begin(), devices->end(),
                   [](const auto& a, const auto& b) { return a.Label() < b.Label(); });
  Table t;
  t.addLine("LABEL\tFIXTURE\tADDRESS\tMODE\tFW\tFW_BASE\tADOPTED\tFIRST SEEN\tLAST SEEN\tMAC");
  for (const auto& d : *devices) {
    t.addRow({d.Label(), d.Fixture, d.LastIP.str(), d.LastMode, d.FW, dash(d.FWBase),
              yesno(d.Adopted), ts(d.FirstSeen), ts(d.LastSeen), d.MAC});
  }
  t.write(out);
  out << fmt::format("\n{} device(s) on record\n", devices->size());
  return {};
}

Result<> runEvents(const Args& args, std::ostream& out) {
  FlagSet fs("events");
  auto* dbPath = fs.String("db", "corvane.db", "database file");
  auto* n = fs.Int("n", 40, "how many events to show");
  auto* level = fs.String("level", "", "only events of this level: info, warn or error");
  auto* kind = fs.String("kind", "", "only events whose kind starts with this, e.g. device.");
  auto* mac = fs.String("mac", "", "only events of this device");
  auto* text = fs.String("q", "", "only events whose message holds this text");
  if (auto r = fs.parse(args); !r) return r;
  if (!level->empty() && *level != "info" && *level != "warn" && *level != "error")
    return fail("-level must be info, warn or error");

  auto db = store::DB::Open(*dbPath);
  if (!db) return fail(db.error());
  // Clamped while still 64 bits wide, so the cast cannot overflow: 3000000000 becomes 1000000, and
  // -50 becomes -1.
  const int limit = static_cast<int>(std::clamp<int64_t>(*n, -1, 1'000'000));
  auto events = (*db)->FindEvents(
      store::EventFilter{.level = *level, .kind = *kind, .mac = *mac, .text = *text, .n = limit});
  (void)(*db)->Close();
  if (!events) return fail(events.error());

  Table t;
  t.addLine("WHEN\tLEVEL\tKIND\tDEVICE\tDETAIL");
  for (const auto& e : *events) {
    t.addRow({ts(e.TS, true), e.Level, e.Kind, dash(e.MAC), e.Msg});
  }
  t.write(out);
  return {};
}

Result<> cmdDevices(const Args& args) {
  return runDevices(args, std::cout);
}
Result<> cmdEvents(const Args& args) {
  return runEvents(args, std::cout);
}

}  // namespace corvane::cli
