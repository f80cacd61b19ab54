// How long one group plan takes for a large rig: 4000 member blocks over 64 universes.
//
// The fleet: 800 pixel controllers with four outputs each (3200 blocks that carry their
// own universe) and 400 pixel bars with a strip and an accent block that follow the device
// universe (800 blocks, placed as one run per bar), every block currently somewhere else so
// all of them move and the write order is worked out for 4000 changes. One member in 40 is
// pinned, one in 10 is sent unicast, the group reserves 16 channels at the start of every
// universe and a budget of 500, and 50 non-member fixtures sit in the group's universes.
// Each iteration is one Build; the reported time is the time per plan (goal: under 100 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "plan/plan.hpp"

namespace {

using namespace corvane;
using plan::Address;

fixtures::Block output(int n, int64_t universe, int64_t channel, int64_t channels) {
  return fixtures::Block{fmt::format("out.{}", n),
                         fmt::format("Output {}", n + 1),
                         universe,
                         channel,
                         channels,
                         true,
                         false,
                         3};
}

struct Rig {
  std::vector<plan::Device> devices;
  plan::Group group;
  std::map<std::string, Address> applied;
};

Rig rig() {
  Rig r;
  std::mt19937 rng(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Prefix net = parsePrefix("10.20.0.0/16").value();
  auto add = [&](std::string mac, std::string id,
                 std::vector<fixtures::Block> blocks) -> plan::Device& {
    plan::Device d{.MAC = std::move(mac), .ID = std::move(id), .Fixture = "Brisel", .Online = true};
    d.Layout.Blocks = std::move(blocks);
    d.Net = net;
    d.IP = IPv4::fromUint(net.addr().toUint() + static_cast<uint32_t>(r.devices.size()) + 10);
    d.Gateway = IPv4::fromUint(net.addr().toUint() + 1);
    return r.devices.emplace_back(std::move(d));
  };

  plan::Group& g = r.group;
  g.ID = "gbench";
  g.Name = "Bench rig";
  g.Start = {100, 1};
  g.First = 100;
  g.Last = 163;
  g.Round = "bleed";
  g.Budget = 500;
  g.IPBase = "10.20.1.10";
  g.IDPattern = "RIG{n:04}";
  for (int64_t u = g.First; u <= g.Last; ++u)
    g.Reserved.push_back(alloc::Range{u, 1, 16, "house", ""});

  int member = 0;
  auto join = [&](const std::string& ref) {
    plan::Member m{.Ref = ref};
    if (member % 10 == 3) m.Delivery = "unicast";
    if (member % 40 == 7) m.Pin = Address{g.First + member % 64, 17 + (member / 64) % 400};
    if (member % 7 == 0) r.applied[ref] = Address{g.First + member % 64, 1 + member % 500};
    g.Members.push_back(std::move(m));
    ++member;
  };
  for (int i = 0; i < 800; ++i) {
    std::vector<fixtures::Block> blocks;
    for (int o = 0; o < 4; ++o)
      blocks.push_back(output(o, pick(0, 99), pick(1, 400), 3 * pick(1, 3)));
    auto& d = add(fmt::format("02:00:00:01:{:02X}:{:02X}", i / 256, i % 256),
                  fmt::format("BRS{:04}", i), blocks);
    for (const auto& b : d.Layout.Blocks) join(plan::Ref(d.MAC, b.Key));
  }
  for (int i = 0; i < 400; ++i) {
    int64_t universe = pick(0, 99), channel = pick(1, 400);
    auto& d =
        add(fmt::format("02:00:00:02:{:02X}:{:02X}", i / 256, i % 256), fmt::format("KDL{:04}", i),
            {fixtures::Block{"kardel.strip", "Pixels", universe, channel, 6, false, false, 3},
             fixtures::Block{"kardel.accent", "Accent white", universe, channel + 6, 2, false,
                             false, 1}});
    d.Fixture = "Kardel";
    for (const auto& b : d.Layout.Blocks) join(plan::Ref(d.MAC, b.Key));
  }
  for (int i = 0; i < 50; ++i) {
    add(fmt::format("02:00:00:03:00:{:02X}", i), fmt::format("HSE{:02}", i),
        {fixtures::Block{"hovane.position", "Position", g.First + i, 480, 6, false, false, 0}});
  }
  return r;
}

void BM_Build(benchmark::State& state) {
  Rig r = rig();
  size_t changes = 0, moving = 0, conflicts = 0;
  for (auto _ : state) {
    plan::Plan p = plan::Build(r.devices, r.applied, r.group);
    changes = p.Changes.size();
    moving = p.Order.size();
    conflicts = p.Conflicts.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["blocks"] = static_cast<double>(r.group.Members.size());
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["ordered"] = static_cast<double>(moving);
  state.counters["conflicts"] = static_cast<double>(conflicts);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
