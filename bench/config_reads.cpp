// Reads every device's configuration of an emulated fleet through the device client, twice:
// the first pass opens the connections, the second shows them kept alive. Prints
// exchanges per second and connections opened. Run through bench/config_reads.sh.
//
//   config_reads N [BASE]   devices at 127.0.0.BASE and up (lumisim's numbering)
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "devclient/pool.hpp"

namespace asio = boost::asio;
using namespace corvane;

int main(int argc, char** argv) {
  // One kept connection per device.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  const uint32_t base = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2;
  asio::io_context io;
  SystemClock clock;
  devclient::Pool pool(io.get_executor(), clock);
  for (int pass = 1; pass <= 2; ++pass) {
    int ok = 0, failed = 0;
    size_t bytes = 0;
    const uint64_t openedBefore = pool.connectionsOpened();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            const IPv4 addr = IPv4::fromUint((127u << 24) + base + static_cast<uint32_t>(i));
            auto raw = co_await pool.ConfigRaw(Context(), fmt::format("bench-{}", i), addr);
            if (raw) {
              ++ok;
              bytes += raw->size();
            } else {
              ++failed;
            }
          },
          asio::detached);
    }
    // Kept connections hold idle timers: run only until every read has finished.
    while (ok + failed < n) io.run_one();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "pass %d: %d read, %d failed, %.1f KiB, %.2f s, %.0f exchanges/s, %llu connections "
        "opened\n",
        pass, ok, failed, bytes / 1024.0, secs, n / secs,
        static_cast<unsigned long long>(pool.connectionsOpened() - openedBefore));
  }
  return 0;
}
