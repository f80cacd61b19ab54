// watch on a veth interface with a stand-in fleet answering its probes, then devices and
// events over the same database, inside the private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/udp.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::Child;
using corvane::testing::Datagram;
using corvane::testing::runProgram;
using corvane::testing::UdpPeer;

// Runs the real program from first probe to SIGINT, then starts it twice more on the same database
// to read back what was recorded.
TEST(Watch, PrintsFirstSightingsAndRecordsThem) {
  CORVANE_REQUIRE_ISOLATED();
  ASSERT_EQ(std::system(
                "ip link add t0 type veth peer name t1 && ip addr add 10.99.1.1/24 brd + dev t0 && "
                "ip addr add 10.99.1.41/24 dev t1 && ip addr add 10.99.1.42/24 dev t1 && "
                "ip link set t0 up multicast on && ip link set t1 up"),
            0);
  // The process id in the name keeps test processes that run side by side out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("corvane-watch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string db = (dir / "fleet.db").string();

  int probes = 0;
  // Each device answers from its own address.
  UdpPeer at41("10.99.1.41", 0, nullptr), at42("10.99.1.42", 0, nullptr);
  // Declared after at41 and at42 because the callback holds them by reference: destruction runs in
  // reverse, so this peer goes before the two it sends through.
  UdpPeer fleet("0.0.0.0", 4210, [&](UdpPeer&, const Datagram& d, const sockaddr_in&) {
    // Probes that come from outside the test subnet get no answer, so they do not count either.
    if (d.payload != "S_DISCOVER" || !d.from.starts_with("10.99.1.")) return;
    ++probes;
    for (int i = 1; i <= 2; ++i) {
      (i == 1 ? at41 : at42)
          .sendTo(d.from, 4211,
                  encodeJSON(Json{{"mac", "E8:31:CD:F0:00:0" + std::to_string(i)},
                                  {"id", "SXK0" + std::to_string(i)},
                                  {"fixture", "Kardel"},
                                  {"ip", "10.99.1." + std::to_string(40 + i)},
                                  {"mode", "ETH"},
                                  {"fw", "2.23.15"}}));
    }
  });

  Child watch(CORVANE_BIN, {"watch", "-db", db}, (dir / "watch.log").string());
  // Waits for the second device, which answers last, for up to 100 x 50 ms = 5 s. A timeout is not
  // reported here but by the checks on the output.
  for (int i = 0; i < 100 && watch.output().find("SXK02") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watch.stop(SIGINT, 10s), 0);
  std::string out = watch.output();
  EXPECT_TRUE(
      out.starts_with("watching - db " + db + ", wave 15s, stale after 30s, offline after 1m30s\n"))
      << out;
  EXPECT_NE(out.find(" online   Kardel  SXK01  10.99.1.41      E8:31:CD:F0:00:01\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" online   Kardel  SXK02  10.99.1.42      E8:31:CD:F0:00:02\n"),
            std::string::npos)
      << out;
  // One newline for the header, two for the devices and two from "\nstopped\n" make five. A device
  // printed twice would raise the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5)
      << out;  // header, two devices, "\nstopped"
  EXPECT_TRUE(out.ends_with("\nstopped\n")) << out;
  EXPECT_GE(probes, 1);

  // The watching process has exited by now, so these rows can come from nowhere but the database
  // file.
  auto devices = runProgram(CORVANE_BIN, {"devices", "-db", db});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_NE(devices.out.find("SXK01  Kardel   10.99.1.41  ETH   2.23.15"), std::string::npos)
      << devices.out;
  EXPECT_TRUE(devices.out.ends_with("\n2 device(s) on record\n")) << devices.out;
  auto events = runProgram(CORVANE_BIN, {"events", "-db", db, "-n", "10"});
  ASSERT_EQ(events.status, 0) << events.err;
  EXPECT_NE(events.out.find("device.discovered"), std::string::npos) << events.out;
  EXPECT_NE(events.out.find("Kardel SXK02 at 10.99.1.42"), std::string::npos) << events.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cli
