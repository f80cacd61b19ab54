// Runs a fuzz target (LLVMFuzzerTestOneInput) for a fixed number of executions.
//
// This toolchain (GCC 12) has no libFuzzer and the machine's clang cannot build the tree,
// so the driver mutates inputs itself: byte flips, inserted and deleted runs, repeated
// brackets and splices of the seeds, from a fixed random seed. It is not coverage-guided;
// the sanitizers of the dev build turn any fault into a crash with a report.
//
//   fuzz_TARGET EXECUTIONS [SEED]
//   fuzz_TARGET --seeds DIR      writes the target's seed inputs to DIR (a corpus for AFL++)
//   fuzz_TARGET --replay FILE... runs each file once (the kept crashes, as regression cases)
//
// tests/fuzz/afl drives the same targets under AFL++ with coverage instead; this driver is
// the quick smoke run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::string> fuzzSeeds();

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--seeds") {
    std::filesystem::create_directories(argv[2]);
    int i = 0;
    for (const auto& s : fuzzSeeds())
      std::ofstream(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(i++)),
                    std::ios::binary)
          << s;
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--replay") {
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    std::printf("%d input(s) replayed, 0 crashes\n", argc - 2);
    return 0;
  }
  const long runs = argc > 1 ? std::atol(argv[1]) : 100000;
  std::vector<std::string> corpus = fuzzSeeds();
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const char* tokens[] = {"[",      "]",    "{",    "}",     "\"",           ":",
                          ",",      "null", "true", "1e999", "-0",           "\\u0000",
                          "%2F",    "/",    "..",   "\xff",  "\"password\"", "[[[[[[[[",
                          "{\"a\":"};
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) {
    std::string in = corpus[pick(corpus.size())];
    int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      switch (pick(6)) {
        case 0:
          if (!in.empty()) in[pick(in.size())] ^= static_cast<char>(1 << pick(8));
          break;
        case 1:
          in.insert(pick(in.size() + 1), tokens[pick(std::size(tokens))]);
          break;
        case 2:
          if (!in.empty()) in.erase(pick(in.size()), 1 + pick(8));
          break;
        case 3:
          in.insert(pick(in.size() + 1), std::string(pick(400), "[{"[pick(2)]));
          break;
        case 4: {
          const std::string& other = corpus[pick(corpus.size())];
          size_t at = pick(other.size() + 1);
          in.insert(pick(in.size() + 1), other.substr(at, pick(64)));
          break;
        }
        default:
          in.insert(pick(in.size() + 1), 1, static_cast<char>(pick(256)));
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    if (pick(64) == 0 && corpus.size() < 4096) corpus.push_back(in);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld executions in %.1f s (%.0f/s), 0 crashes\n", runs, secs, runs / secs);
  return 0;
}
