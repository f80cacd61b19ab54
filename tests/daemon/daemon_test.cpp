// The daemon's start, discovery switches and stop, on real sockets in the private namespace.
#include "daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/netns.hpp"
#include "support/udp.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("corvane-daemon-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::string settingsText() const {
    std::stringstream s;
    s << std::ifstream(path / "settings.json").rdbuf();
    return s.str();
  }
};

config::Settings settingsIn(const Dir& d) {
  auto s = config::Load(d.path.string()).value();
  s.Addr = "127.0.0.1:8420";
  s.IncludeLoopback = true;
  return s;
}

TEST(Daemon, HelpersFilterInterfacesAndPorts) {
  auto iface = [](const char* n) { return discovery::Interface{n, IPv4(), Prefix(), IPv4()}; };
  auto kept = filterInterfaces({iface("eth0"), iface("wlan0"), iface("eth0")}, {"eth0"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "wlan0");
  EXPECT_EQ(portSuffix(":8420"), ":8420");
  EXPECT_EQ(portSuffix("10.0.0.1:9000"), ":9000");
  EXPECT_EQ(portSuffix("nowhere"), "nowhere");
}

TEST(Daemon, StartsPausedWhenDisabledAndResumesOnRequest) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto s = settingsIn(dir);
  s.Enabled = false;
  auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error)).value();
  ASSERT_TRUE(d->Start());
  EXPECT_TRUE(d->Paused());
  EXPECT_EQ(d->URLs(), (std::vector<std::string>{"http://localhost:8420", "http://127.0.0.1:8420"}));
  ASSERT_TRUE(d->SetPaused(false));
  EXPECT_FALSE(d->Paused());
  EXPECT_NE(dir.settingsText().find("\"enabled\": true"), std::string::npos);
  // Discovery now holds the reply port.
  EXPECT_THROW(corvane::testing::UdpPeer("127.0.0.1", 4211, nullptr), std::runtime_error);
  ASSERT_TRUE(d->SetPaused(true));
  EXPECT_NE(dir.settingsText().find("\"enabled\": false"), std::string::npos);
  EXPECT_TRUE(d->Stop());
}

TEST(Daemon, ReplyPortTakenIsReportedNotFatalAndRetriedOnResume) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto holder = std::make_unique<corvane::testing::UdpPeer>("0.0.0.0", 4211, nullptr);
  auto d = Daemon::New(dir.path.string(), settingsIn(dir), Logger(LogLevel::Error)).value();
  ASSERT_TRUE(d->Start());
  EXPECT_TRUE(d->DiscoveryError().starts_with("udp/4211 is already in use by another process")) << d->DiscoveryError();
  EXPECT_FALSE(d->SetPaused(false));
  holder.reset();
  ASSERT_TRUE(d->SetPaused(false));
  EXPECT_EQ(d->DiscoveryError(), "");
  EXPECT_TRUE(d->Stop());
}

TEST(Daemon, WavesKeepTheirRhythmWhileASubnetIsSwept) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  // Hears every probe on loopback: the broadcasts and the sweep's unicasts.
  corvane::testing::UdpPeer heard("0.0.0.0", 4210, nullptr);
  auto s = settingsIn(dir);
  s.ExtraCIDRs = {"127.1.0.0/16"};  // 65534 hosts, over two minutes at 500 probes per second
  auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error),
                       Rhythm{.wave = 100ms, .presence = 50ms})
               .value();
  ASSERT_TRUE(d->Start());
  auto count = [&](auto pred) {
    int n = 0;
    for (const auto& g : heard.received()) n += pred(g.to) ? 1 : 0;
    return n;
  };
  auto swept = [](const std::string& to) { return to.starts_with("127.1."); };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (count([&](const std::string& to) { return !swept(to); }) < 10 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  // Five waves or more (two broadcasts each) while the first pass of the sweep runs on,
  // which is never started again beside itself.
  EXPECT_GE(count([&](const std::string& to) { return !swept(to); }), 10);
  EXPECT_EQ(count([](const std::string& to) { return to == "127.1.0.1"; }), 1);
  EXPECT_GT(count(swept), 50);

  // Stop ends the sweep instead of waiting for it.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(d->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

TEST(Daemon, ListenAddressWithoutPortFailsTheStart) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto s = settingsIn(dir);
  s.Addr = "127.0.0.1";
  auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error)).value();
  auto r = d->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen on 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace corvane::daemon
