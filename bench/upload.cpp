// Sends one over-the-air image to N emulated devices at once through the device client and
// prints seconds per device and this process's peak memory beside the image's size: the
// image is streamed from its file, so memory must not grow with image size times devices.
// Run through bench/upload.sh.
//
//   upload_bench N SIZE [BASE]   devices at 127.0.0.BASE and up (lumisim's numbering)
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "devclient/pool.hpp"

namespace asio = boost::asio;
using namespace corvane;

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4;
  const long size = argc > 2 ? std::atol(argv[2]) : 1500000;
  const uint32_t base = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 2;
  const std::string path = fmt::format("/tmp/upload-bench-{}_fw_v2.24.0.bin", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 16, 'u');
    for (long left = size; left > 0; left -= long(chunk.size()))
      out.write(chunk.data(), std::min<long>(left, long(chunk.size())));
  }
  const long before = peakKiB();
  asio::io_context io;
  SystemClock clock;
  devclient::Pool pool(io.get_executor(), clock);
  int done = 0, failed = 0;
  std::vector<double> seconds(size_t(n), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const IPv4 addr = IPv4::fromUint((127u << 24) + base + static_cast<uint32_t>(i));
          auto t0 = std::chrono::steady_clock::now();
          auto r = co_await pool.UploadFirmware(Context(), fmt::format("bench-{}", i), addr,
                                                nullptr, path, "2.23.15");
          seconds[size_t(i)] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (r) {
            ++done;
          } else {
            ++failed;
            std::fprintf(stderr, "device %d: %s\n", i, r.error().message().c_str());
          }
        },
        asio::detached);
  }
  while (done + failed < n) io.run_one();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pool.Close();
  ::unlink(path.c_str());
  double sum = 0;
  for (double s : seconds) sum += s;
  std::printf("upload: %d devices at once, image %.2f MB: %d ok, %d failed\n", n, size / 1e6, done,
              failed);
  std::printf("  seconds per device (mean)   %.3f\n", sum / n);
  std::printf("  wall time                   %.3f s\n", wall);
  std::printf("  peak memory before / after  %ld / %ld KiB (image x devices = %ld KiB)\n", before,
              peakKiB(), size * n / 1024);
  return failed == 0 ? 0 : 1;
}
