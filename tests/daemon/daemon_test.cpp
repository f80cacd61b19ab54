// The daemon's start, discovery switches and stop, on real sockets in the private namespace.
#include "daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "artnet/packets.hpp"
#include "common/json.hpp"
#include "store/db.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/udp.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data directory that starts empty and is removed at the end. The name depends only on the
// process id, so two of these must not be alive at once in one process. Tests declare it before
// the daemon, so the daemon is destroyed first and its files go after it.
struct Dir {
  fs::path path = fs::temp_directory_path() / ("corvane-daemon-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  // Reads the file afresh on each call, so a check sees the latest save. If there is no file the
  // result is an empty string and the search in it fails.
  std::string settingsText() const {
    std::stringstream s;
    s << std::ifstream(path / "settings.json").rdbuf();
    return s.str();
  }
};

// What the directory holds, changed to serve on loopback only. The fixed port 8420 can be shared
// by the tests because each one that starts a daemon asks for an isolated namespace.
config::Settings settingsIn(const Dir& d) {
  auto s = config::Load(d.path.string()).value();
  s.Addr = "127.0.0.1:8420";
  s.IncludeLoopback = true;
  return s;
}

TEST(Daemon, HelpersFilterInterfacesAndPorts) {
  auto iface = [](const char* n) { return discovery::Interface{n, IPv4(), Prefix(), IPv4()}; };
  // A name in the second list removes each interface that bears it, so both eth0 entries go and
  // one interface is left.
  auto kept = filterInterfaces({iface("eth0"), iface("wlan0"), iface("eth0")}, {"eth0"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "wlan0");
  EXPECT_EQ(portSuffix(":8420"), ":8420");
  EXPECT_EQ(portSuffix("10.0.0.1:9000"), ":9000");
  // Without a colon there is nothing to cut off, and the whole text comes back.
  EXPECT_EQ(portSuffix("nowhere"), "nowhere");
  EXPECT_EQ(listenPort(":8420").value(), 8420);
  EXPECT_EQ(listenPort("[::1]:80").value(), 80);
  // Three outcomes: a number, success without a value when the port is a service name, and an
  // error when there is no port at all.
  EXPECT_EQ(listenPort("host:http").value(), std::nullopt);
  EXPECT_EQ(listenPort("8420").error().message(), "\"8420\" has no port");
}

TEST(Daemon, StartsPausedWhenDisabledAndResumesOnRequest) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto s = settingsIn(dir);
  // Only discovery is off: the web server still starts, so the URLs are there while the daemon is
  // paused.
  s.Enabled = false;
  auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error)).value();
  ASSERT_TRUE(d->Start());
  EXPECT_TRUE(d->Paused());
  EXPECT_EQ(d->URLs(),
            (std::vector<std::string>{"http://localhost:8420", "http://127.0.0.1:8420"}));
  // Resuming both takes the reply port and saves the switch, so the choice holds at the next
  // start.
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
  // Takes the reply port before the daemon starts, so that the daemon's own bind fails.
  auto holder = std::make_unique<corvane::testing::UdpPeer>("0.0.0.0", 4211, nullptr);
  auto d = Daemon::New(dir.path.string(), settingsIn(dir), Logger(LogLevel::Error)).value();
  ASSERT_TRUE(d->Start());
  EXPECT_TRUE(d->DiscoveryError().starts_with("udp/4211 is already in use by another process"))
      << d->DiscoveryError();
  // The port is still held, so the resume is tried and fails. Only after the reset below closes
  // the socket can the same call succeed, and that success also clears the stored error.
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
  // Counts the packets heard so far whose destination address satisfies pred. It goes through the
  // whole list each time, so later calls can only give the same number or more.
  auto count = [&](auto pred) {
    int n = 0;
    for (const auto& g : heard.received()) n += pred(g.to) ? 1 : 0;
    return n;
  };
  auto swept = [](const std::string& to) { return to.starts_with("127.1."); };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Waits for packets and not for a fixed time, so a slow machine only takes longer; the limit
  // keeps a daemon that sends no waves from hanging the test.
  while (count([&](const std::string& to) { return !swept(to); }) < 10 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  // Five waves or more (two broadcasts each) while the first pass of the sweep runs on,
  // which is never started again beside itself.
  EXPECT_GE(count([&](const std::string& to) { return !swept(to); }), 10);
  EXPECT_EQ(count([](const std::string& to) { return to == "127.1.0.1"; }), 1);
  // Well under what is due: five waves at 100 ms take about 400 ms, in which 500 probes per second
  // make about 200.
  EXPECT_GT(count(swept), 50);

  // Stop ends the sweep instead of waiting for it.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(d->Stop());
  // A full pass takes 65534 / 500, about 131 s, so a stop within 10 s cannot have waited for its
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

// A wave of a large fleet answers within a second, faster than the database takes in new
// devices: the reply queue must hold all of it, and what it cannot hold is counted. Each
// device answers from its own address, as a fleet on the network does.
TEST(Daemon, ABurstOfFourThousandRepliesLeavesFourThousandDevices) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  constexpr int kFleet = 4000;
  {
    auto d = Daemon::New(dir.path.string(), settingsIn(dir), Logger(LogLevel::Error)).value();
    ASSERT_TRUE(d->Start());
    corvane::testing::UdpPeer fleet("0.0.0.0", 0, nullptr);
    auto wave = [&] {
      for (int i = 0; i < kFleet; ++i) {
        const std::string ip = fmt::format("127.0.{}.{}", 1 + i / 250, 2 + i % 250);
        fleet.sendFrom(
            ip, "127.0.0.1", 4211,
            fmt::format(R"({{"id":"SXK{:04}","mac":"02:00:00:00:{:02X}:{:02X}","ip":"{}",)"
                        R"("fixture":"Kardel","fw":"2.24.1","mode":"eth","fps":44}})",
                        i, i / 256, i % 256, ip));
        // Paced only so the kernel's socket buffer never overflows, whatever the load on the
        // machine: still far faster than the database takes in new devices.
        if (i % 25 == 24) corvane::testing::waitForRoom(4211);
      }
    };
    wave();
    Json sys;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // Dropped replies count towards the total, so a loss ends the wait at once and shows in the
    // checks below instead of using up the 60 s.
    do {
      std::this_thread::sleep_for(50ms);
      sys = decodeJSON(corvane::testing::request(8420, "GET", "/api/system").body).value_or(Json());
    } while (sys.value("devices", 0) + sys.value("replies_dropped", 0) < kFleet &&
             std::chrono::steady_clock::now() < limit);
    EXPECT_EQ(sys.value("devices", 0), kFleet);
    // The default of -1 makes a missing field fail; with 0 it would pass for a good result.
    EXPECT_EQ(sys.value("replies_dropped", -1), 0);
    EXPECT_EQ(sys.value("new_devices_refused", -1), 0);
    EXPECT_EQ(d->RepliesDropped(), 0u);

    // The fleet answers the next wave too, which stores every record: the last device's
    // record is written last (replies are taken in order), with its "device.online".
    wave();
    // Built with the same division as in the wave: 3999 is 15 * 256 + 159, so the last address
    // ends in 0F:9F.
    const std::string last =
        fmt::format("02:00:00:00:{:02X}:{:02X}", (kFleet - 1) / 256, (kFleet - 1) % 256);
    // Asks for a single event, the latest one, and gives an empty value when the answer is not a
    // list or has nothing in it.
    auto newest = [&] {
      auto events = decodeJSON(corvane::testing::request(8420, "GET", "/api/events?n=1").body);
      return events && events->is_array() && !events->empty() ? (*events)[0] : Json();
    };
    const auto stored = std::chrono::steady_clock::now() + 60s;
    while (!(newest().value("mac", "") == last && newest().value("kind", "") == "device.online") &&
           std::chrono::steady_clock::now() < stored)
      std::this_thread::sleep_for(50ms);
    // The daemon is stopped and, at the end of this block, destroyed before the file is opened
    // again, so the count below comes from what was written and not from the daemon's memory.
    ASSERT_TRUE(d->Stop());
  }
  // All of it is in the file.
  auto db = store::DB::Open((dir.path / "corvane.db").string()).value();
  EXPECT_EQ(db->LoadDevices().value().size(), size_t{kFleet});
}

TEST(Daemon, ListenAddressWithoutPortFailsTheStart) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto s = settingsIn(dir);
  s.Addr = "127.0.0.1";
  // The bad address passes New and is only refused by Start, when the server is about to listen.
  auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error)).value();
  auto r = d->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen on 127.0.0.1: address 127.0.0.1: missing port in address");
}

// A log that tests read back.
struct Log {
  std::stringstream out;
  // Bound to the stream above, which therefore has to be declared first.
  Logger logger{out, LogLevel::Info};
  // Searches everything logged since the start, so it tells that a message was written, but not
  // when or how often.
  bool has(const std::string& text) const { return out.str().find(text) != std::string::npos; }
};

// Each call is a new request, so two calls in one test may see different states.
Json traffic() {
  return decodeJSON(corvane::testing::request(8420, "GET", "/api/traffic").body).value();
}

TEST(DaemonTraffic, ListeningSwitchesSavesAndRefusesATakenPort) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  Log log;
  auto d = Daemon::New(dir.path.string(), settingsIn(dir), log.logger).value();
  ASSERT_TRUE(d->Start());
  ASSERT_TRUE(d->Listening());
  EXPECT_TRUE(log.has("msg=\"listening for art-net\" port=6454")) << log.out.str();
  EXPECT_TRUE(log.has("msg=\"listening for sacn\" port=5568")) << log.out.str();
  // The listener does not share its port, so a second bind to it throws.
  EXPECT_THROW(corvane::testing::UdpPeer("0.0.0.0", 6454, nullptr), std::runtime_error);

  corvane::testing::UdpPeer desk("127.0.0.1", 0, nullptr);
  auto packet = corvane::testing::artDmx(0, 4);
  desk.sendTo("127.0.0.1", 6454, std::string(packet.begin(), packet.end()));
  // The packet is handled on another thread, so the answer is polled, for about a second at most,
  // before the count is checked.
  for (int i = 0; i < 100 && traffic()["universes"].empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(traffic()["universes"].size(), 1u);
  EXPECT_EQ(traffic()["listening"], true);

  // Switching off does four things that are checked in turn: the listener goes, the wish is
  // cleared, the setting is saved, and the API shows empty lists.
  ASSERT_TRUE(d->SetListening(false));
  EXPECT_FALSE(d->Listening());
  EXPECT_FALSE(d->ListenWanted());
  EXPECT_NE(dir.settingsText().find("\"listen_traffic\": false"), std::string::npos);
  // The whole text is compared, so the lists must be there as empty arrays and not be null or left
  // out.
  EXPECT_EQ(traffic().dump(), R"({"listening":false,"nodes":[],"universes":[]})");
  EXPECT_TRUE(log.has("stopped listening for art-net and sacn"));

  {
    corvane::testing::UdpPeer holder("0.0.0.0", 6454, nullptr);
    // A switch that fails must leave no trace: the daemon is still not listening and the file
    // still says false, though true was asked for.
    auto r = d->SetListening(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not take udp/6454 — something else on this machine is listening on it");
    EXPECT_FALSE(d->Listening());
    EXPECT_NE(dir.settingsText().find("\"listen_traffic\": false"), std::string::npos);
    EXPECT_TRUE(log.has(
        "art-net listener unavailable; address overlaps will not be qualified by transport"));
  }
  // The holder went out of scope with the block above and freed the port, so the same call now
  // works.
  ASSERT_TRUE(d->SetListening(true));
  EXPECT_TRUE(d->Listening());
  EXPECT_NE(dir.settingsText().find("\"listen_traffic\": true"), std::string::npos);
  EXPECT_EQ(traffic()["universes"].size(), 0u) << "a new listener starts afresh";
  EXPECT_TRUE(d->Stop());
}

TEST(DaemonTraffic, OffInSettingsStaysOffAndStillSavesOff) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  Log log;
  auto s = settingsIn(dir);
  s.ListenTraffic = false;
  auto d = Daemon::New(dir.path.string(), s, log.logger).value();
  ASSERT_TRUE(d->Start());
  EXPECT_FALSE(d->Listening());
  EXPECT_TRUE(log.has("not listening for art-net; turned off in settings"));
  // Switching off what is already off is no error: it logs and saves just as a real change does.
  ASSERT_TRUE(d->SetListening(false));
  EXPECT_TRUE(log.has("stopped listening for art-net and sacn"));
  EXPECT_NE(dir.settingsText().find("\"listen_traffic\": false"), std::string::npos);
  auto poll = corvane::testing::request(8420, "POST", "/api/traffic/poll");
  // A poll goes out through the listener, so without one the request is answered with 503 and not
  // with an empty success.
  EXPECT_EQ(poll.status, 503);
  auto nodes = corvane::testing::request(8420, "GET", "/api/nodes");
  EXPECT_EQ(decodeJSON(nodes.body).value()["note"],
            "not listening on the Art-Net port; something else on this machine holds it, so no "
            "node can be seen");
  EXPECT_TRUE(d->Stop());
}

// A disabled interface gives the listener no broadcast address: a packet to it is unicast.
TEST(DaemonTraffic, DisabledInterfacesGiveNoBroadcastAddress) {
  CORVANE_REQUIRE_ISOLATED();
  // Both passes send the same packet, so the setting alone makes the difference. Directory and
  // daemon live inside the loop: the first pass must be fully gone before the second takes the
  // same ports and path.
  for (bool disabled : {false, true}) {
    Dir dir;
    auto s = settingsIn(dir);
    if (disabled) s.DisabledInterfaces = {"lo"};
    auto d = Daemon::New(dir.path.string(), s, Logger(LogLevel::Error)).value();
    ASSERT_TRUE(d->Start());
    corvane::testing::UdpPeer desk("127.0.0.1", 0, nullptr);
    auto packet = corvane::testing::artDmx(0, 1);
    desk.sendTo("127.255.255.255", 6454, std::string(packet.begin(), packet.end()));
    for (int i = 0; i < 100 && traffic()["universes"].empty(); ++i)
      std::this_thread::sleep_for(10ms);
    // The packet has to arrive in both cases; disabling the interface changes only how it is
    // classed.
    ASSERT_EQ(traffic()["universes"].size(), 1u);
    EXPECT_EQ(traffic()["universes"][0]["transport"], disabled ? "unicast" : "broadcast");
    EXPECT_TRUE(d->Stop());
  }
}

TEST(DaemonMDNS, WithoutAnAvahiDaemonTheManagerRunsOn) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  Log log;
  auto d = Daemon::New(dir.path.string(), settingsIn(dir), log.logger).value();
  ASSERT_TRUE(d->Start());
  // The missing responder costs a warning and leaves the name empty, but Start succeeds and the
  // web server answers as usual.
  EXPECT_TRUE(log.has("level=WARN msg=\"mdns: responder\" err=")) << log.out.str();
  EXPECT_EQ(d->MDNSName(), "");
  EXPECT_EQ(corvane::testing::request(8420, "GET", "/api/system").status, 200);
  EXPECT_TRUE(d->Stop());
}

// Pause, listen and discovery-settings changes from several threads at once: every save
// is whole, and the file ends holding the last value of each switch.
TEST(DaemonSettings, ConcurrentSwitchesLeaveAWholeFile) {
  CORVANE_REQUIRE_ISOLATED();
  Dir dir;
  auto d = Daemon::New(dir.path.string(), settingsIn(dir), Logger(LogLevel::Error)).value();
  ASSERT_TRUE(d->Start());
  std::vector<std::thread> ts;
  // Each thread ends on i = 9, which fixes the result whatever the order between threads. Here 9 %
  // 2 == 0 is false, so the last call resumes and "enabled" must be true.
  ts.emplace_back([&] {
    for (int i = 0; i < 10; ++i) (void)d->SetPaused(i % 2 == 0);
  });
  // The test is the other way round here: 9 % 2 == 1 is true, so the last call switches listening
  // on.
  ts.emplace_back([&] {
    for (int i = 0; i < 10; ++i) (void)d->SetListening(i % 2 == 1);
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 10; ++i)
      (void)d->SetDiscovery({{}, {fmt::format("10.{}.0.0/24", i)}, true});
  });
  for (auto& t : ts) t.join();
  // The strict decoder refuses cut-off text and anything after the first value, so two saves mixed
  // in one file would fail here.
  auto saved = decodeJSON(dir.settingsText());
  ASSERT_TRUE(saved) << dir.settingsText();
  // Each save writes the whole file, so one made from an old copy of the settings would undo
  // another thread's last change and fail one of these three checks.
  EXPECT_EQ((*saved)["enabled"], true);
  EXPECT_EQ((*saved)["listen_traffic"], true);
  EXPECT_EQ((*saved)["extra_cidrs"], Json::array({"10.9.0.0/24"}));
  EXPECT_TRUE(d->Listening());
  EXPECT_FALSE(d->Paused());
  int files = 0;
  // Counts by the start of the name, so a temporary file left beside settings.json, if named after
  // it, would make this 2.
  for (const auto& e : fs::directory_iterator(dir.path))
    files += e.path().filename().string().starts_with("settings");
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(d->Stop());
}

}  // namespace
}  // namespace corvane::daemon
