// How fast the registry takes in a burst of replies with a real database file behind it:
// 4000 devices answering one discovery wave at once.
//
//   first_burst   every reply is a new device, held in memory only until it answers again
//   second_burst  the same fleet answering the next wave: each record stored, a row, two
//                 events and a sample each
//   repeat_burst  the wave after that: presence and telemetry only
//
// Replies go in as the daemon's observer takes them off the reply queue: in batches of up
// to 1024, each folded under one lock and written in one transaction.
//
// Each iteration is one whole burst on a fresh file; "replies/s" is the burst's rate and
// the reported time is the burst's duration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "common/clock.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;

constexpr int kBurst = 4000;
constexpr size_t kBatch = 1024;  // the observer's batch

void observe(device::Registry& reg, const std::vector<discovery::Reply>& replies) {
  for (size_t i = 0; i < replies.size(); i += kBatch)
    reg.ObserveAll(std::span(replies).subspan(i, std::min(kBatch, replies.size() - i)));
}

std::vector<discovery::Reply> burst(Time at) {
  std::vector<discovery::Reply> out;
  out.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    discovery::Reply r;
    r.MAC = fmt::format("02:00:00:00:{:02X}:{:02X}", i / 256, i % 256);
    r.ID = fmt::format("SXK{:04}", i);
    r.Fixture = "Kardel";
    r.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
    r.From = parseIPv4(r.IP).value();
    r.FW = "2.24.1";
    r.Mode = "eth";
    r.UptimeSec = 1000;
    r.Temp = 40.5;
    r.ReceivedAt = at;
    out.push_back(std::move(r));
  }
  return out;
}

class ScratchFile {
 public:
  ScratchFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "observe-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~ScratchFile() { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::string path() const { return (dir_ / "fleet.db").string(); }

 private:
  std::filesystem::path dir_;
};

// Times wave number `before` (from 0) of the fleet, after the waves before it.
void runBursts(benchmark::State& state, int before) {
  const Time t0 = std::chrono::system_clock::now();
  std::vector<std::vector<discovery::Reply>> waves;
  for (int i = 0; i <= before; ++i) waves.push_back(burst(t0 + i * 15s));
  for (auto _ : state) {
    state.PauseTiming();
    ScratchFile file;
    auto db = store::DB::Open(file.path());
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    ManualClock clock(t0);
    auto reg = device::NewRegistry(**db, clock, Logger(LogLevel::Error));
    for (int i = 0; i < before; ++i) observe(**reg, waves[i]);
    state.ResumeTiming();

    observe(**reg, waves[before]);

    state.PauseTiming();
    reg->reset();
    (void)(*db)->Close();
    state.ResumeTiming();
  }
  state.counters["replies/s"] = benchmark::Counter(static_cast<double>(kBurst) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

void BM_first_burst(benchmark::State& state) {
  runBursts(state, 0);
}
void BM_second_burst(benchmark::State& state) {
  runBursts(state, 1);
}
void BM_repeat_burst(benchmark::State& state) {
  runBursts(state, 2);
}

BENCHMARK(BM_first_burst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_second_burst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_repeat_burst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
