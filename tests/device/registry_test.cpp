// The registry's presence state machine, event rules, sampling and fan-out, driven by a
// manual clock and an in-memory store.
#include "device/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/duration.hpp"
#include "fake_store.hpp"

namespace corvane::device {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeStore;
using ::testing::HasSubstr;
using ::testing::Not;

const Time kT0 = fromUnix(1'800'000'000);

discovery::Reply reply(std::string mac = "AA:BB:CC:00:00:01") {
  discovery::Reply r;
  r.MAC = std::move(mac);
  r.ID = "SXK06";
  r.Fixture = "Kardel";
  r.IP = "10.0.0.7";
  r.From = IPv4::fromOctets(10, 0, 0, 7);
  r.FW = "2.24.1";
  r.Mode = "eth";
  r.UptimeSec = 5000;
  r.CfgRev = 3;
  r.CfgHash = 0x1111;
  r.Temp = 41.5;
  r.RSSI = -60;
  r.FPS = 40;
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void make(RegistryLimits limits = {}) {
    reg_.reset();
    auto r = NewRegistry(store_, clock_, Logger(logs_, LogLevel::Debug), limits);
    ASSERT_TRUE(r) << r.error().message();
    reg_ = std::move(*r);
  }
  void observeAt(discovery::Reply r, Duration after) {
    clock_.set(kT0 + after);
    reg_->Observe(r);
  }
  // The device answers twice at once: a known device, stored with what its first reply
  // would have written.
  void meet(const discovery::Reply& r, Duration after = 0s) {
    observeAt(r, after);
    observeAt(r, after);
  }

  ManualClock clock_{kT0};
  FakeStore store_;
  std::ostringstream logs_;
  std::unique_ptr<Registry> reg_;
};

// A first reply makes a record in memory only; the second stores it, with the events and
// the sample the first would have written, at the first reply's time.
TEST_F(RegistryTest, TheSecondReplyStoresWhatTheFirstDiscovered) {
  reg_->Observe(reply());
  EXPECT_TRUE(store_.saved.empty());
  EXPECT_TRUE(store_.events.empty());
  EXPECT_TRUE(store_.samples.empty());
  EXPECT_TRUE(store_.states.empty());
  ASSERT_TRUE(reg_->Get("AA:BB:CC:00:00:01"));
  EXPECT_EQ(reg_->Get("AA:BB:CC:00:00:01")->State, State::Online);

  auto second = reply();
  second.Temp = 43;
  observeAt(second, 15s);
  ASSERT_THAT(store_.kinds(), ElementsAre("device.discovered", "device.online"));
  EXPECT_EQ(store_.events[0].Msg, "Kardel SXK06 at 10.0.0.7");
  EXPECT_EQ(store_.events[1].Msg, "online");
  for (const auto& e : store_.events) {
    EXPECT_EQ(e.Level, "info");
    EXPECT_EQ(e.TS, kT0);
    EXPECT_EQ(e.MAC, "AA:BB:CC:00:00:01");
  }
  ASSERT_EQ(store_.saved.size(), 1u);
  EXPECT_EQ(store_.saved[0].State, State::Online);
  EXPECT_EQ(store_.saved[0].FirstSeen, kT0);
  EXPECT_EQ(store_.saved[0].LastSeen, kT0 + 15s);
  ASSERT_EQ(store_.samples.size(), 1u);
  EXPECT_EQ(store_.samples[0].TS, kT0);
  EXPECT_EQ(store_.samples[0].Temp, 41.5);
  EXPECT_EQ(store_.samples[0].UptimeSec, 5000u);

  auto d = reg_->Get("AA:BB:CC:00:00:01");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->State, State::Online);
  EXPECT_EQ(d->FirstSeen, kT0);
  EXPECT_EQ(d->LastSeen, kT0 + 15s);
  EXPECT_EQ(d->LastIP.str(), "10.0.0.7");
  EXPECT_TRUE(d->Reachable());
}

TEST_F(RegistryTest, ReplyTimeIsTheListenersNotTheClocks) {
  auto r = reply();
  r.ReceivedAt = kT0 - 3s;
  reg_->Observe(r);
  reg_->Observe(r);
  EXPECT_EQ(reg_->Get(r.MAC)->LastSeen, kT0 - 3s);
  EXPECT_EQ(store_.events[0].TS, kT0 - 3s);
}

TEST_F(RegistryTest, ReplyWhoseMACIsNotAMACIsIgnored) {
  // A NUL-suffixed copy of a real MAC would merge into that device after a restart; "/" and
  // "%" would make a record no route can reach.
  for (std::string mac :
       {std::string(""), std::string("AA:BB:CC:00:00:01\0x", 19), std::string("a/b"),
        std::string("%"), std::string("AA:BB:CC:00:00"), std::string("AA:BB-CC:00:00:01"),
        std::string("GG:BB:CC:00:00:01"), std::string("AA:BB:CC:00:00:01 ")}) {
    reg_->Observe(reply(mac));
  }
  EXPECT_TRUE(reg_->List().empty());
  EXPECT_TRUE(store_.saved.empty());
  // Both separators and either letter case are MACs, kept in one form.
  reg_->Observe(reply("aa-bb-cc-00-00-02"));
  reg_->Observe(reply("AA:BB:cc:00:00:03"));
  EXPECT_EQ(reg_->Get("aa-bb-cc-00-00-02")->MAC, "AA:BB:CC:00:00:02");
  EXPECT_EQ(reg_->Get("AA:BB:cc:00:00:03")->MAC, "AA:BB:CC:00:00:03");
}

// One piece of hardware is one record, whatever spelling its MAC comes in (a firmware that
// writes "-", another that writes ":", either letter case): the record, and every store
// call, hold the canonical form, and every lookup and edit finds it by any spelling.
TEST_F(RegistryTest, EverySpellingOfAMACIsTheSameDeviceInItsCanonicalForm) {
  constexpr const char* kCanonical = "E8:31:CD:F0:0A:01";
  observeAt(reply("e8-31-cd-f0-0a-01"), 0s);
  observeAt(reply("E8:31:CD:F0:0A:01"), 15s);
  observeAt(reply("E8-31-cd-F0-0a-01"), 30s);
  ASSERT_EQ(reg_->List().size(), 1u);
  EXPECT_EQ(reg_->List()[0].MAC, kCanonical);
  EXPECT_EQ(reg_->List()[0].LastSeen, kT0 + 30s);
  EXPECT_THAT(store_.kinds(), ElementsAre("device.discovered", "device.online"));
  for (const auto& e : store_.events) EXPECT_EQ(e.MAC, kCanonical);
  ASSERT_FALSE(store_.saved.empty());
  for (const auto& d : store_.saved) EXPECT_EQ(d.MAC, kCanonical);
  for (const auto& s : store_.states) EXPECT_EQ(s.mac, kCanonical);
  ASSERT_EQ(store_.samples.size(), 1u) << "one sample a minute for the one device";
  EXPECT_EQ(store_.samples[0].MAC, kCanonical);

  for (const char* spelling : {"e8:31:Cd:f0:0a:01", "e8-31-cd-f0-0a-01", "E8-31-CD-F0-0A-01"})
    EXPECT_EQ(reg_->StoredMAC(spelling), kCanonical) << spelling;
  EXPECT_FALSE(reg_->StoredMAC("e8-31-cd-f0-0a-02"));
  ASSERT_TRUE(reg_->SetName("e8-31-cd-f0-0a-01", "Truss"));
  EXPECT_EQ(reg_->Get(kCanonical)->Name, "Truss");
  auto again = reg_->AddKnown(Device{.MAC = "e8-31-cd-f0-0a-01"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a device already exists under E8:31:CD:F0:0A:01");

  store_.forgettable[kCanonical] = Removed{};
  ASSERT_TRUE(reg_->Forget("e8-31-cd-f0-0a-01"));
  EXPECT_TRUE(reg_->List().empty());
}

// A MAC given by hand is taken in the same form as one from a reply, so the device's first
// reply finds its record; a placeholder's key is no MAC and stays as it is.
TEST_F(RegistryTest, MACsAddedByHandTakeTheCanonicalForm) {
  ASSERT_TRUE(reg_->AddKnown(Device{.MAC = "aa-bb-cc-dd-ee-0f", .ID = "SXK07"}));
  ASSERT_TRUE(reg_->AddPlanned(Device{.MAC = "PLAN-0a1b2c3d"}));
  ASSERT_EQ(store_.saved.size(), 2u);
  EXPECT_EQ(store_.saved[0].MAC, "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(store_.saved[1].MAC, "PLAN-0a1b2c3d");
  EXPECT_EQ(reg_->Get("PLAN-0a1b2c3d")->MAC, "PLAN-0a1b2c3d");

  observeAt(reply("AA:BB:CC:DD:EE:0F"), 0s);
  ASSERT_EQ(reg_->List().size(), 2u);
  EXPECT_EQ(reg_->Get("aa:bb:cc:dd:ee:0f")->ID, "SXK06") << "the reply found the record";
}

TEST_F(RegistryTest, AStoredDeviceHeldTwiceLoadsAsTheOneSeenFirst) {
  store_.loaded = {Device{.MAC = "e8:31:cd:f0:00:01", .Name = "later", .FirstSeen = kT0},
                   Device{.MAC = "E8:31:CD:F0:00:01", .Name = "first", .FirstSeen = kT0 - 1h},
                   Device{.MAC = "E8:31:cd:f0:00:01", .Name = "last", .FirstSeen = kT0 + 1h}};
  make();
  ASSERT_EQ(reg_->List().size(), 1u);
  EXPECT_EQ(reg_->List()[0].Name, "first");
  EXPECT_THAT(logs_.str(), HasSubstr(R"(msg="a second record of one device is left aside" )"
                                     R"(mac=e8:31:cd:f0:00:01 kept=E8:31:CD:F0:00:01)"));
}

// One address brings in a few new devices a minute (a node with a MAC per output), not a
// flood of made-up ones; devices already known, and other addresses, are not held back.
TEST_F(RegistryTest, NewDevicesFromOneAddressAreLimitedPerMinute) {
  auto from = [](int mac, const char* addr) {
    auto r = reply(fmt::format("02:00:00:00:00:{:02X}", mac));
    r.From = parseIPv4(addr).value();
    return r;
  };
  for (int i = 0; i < 20; ++i) observeAt(from(i, "10.0.0.99"), 1s);
  EXPECT_EQ(reg_->List().size(), size_t(kNewPerSource));
  EXPECT_EQ(reg_->NewDevicesRefused(), 12u);
  observeAt(from(0, "10.0.0.99"), 2s);  // known: taken
  EXPECT_EQ(reg_->Get("02:00:00:00:00:00")->LastSeen, kT0 + 2s);
  observeAt(from(100, "10.0.0.98"), 2s);  // another address: its own allowance
  EXPECT_EQ(reg_->List().size(), size_t(kNewPerSource) + 1);

  // The first refusal is logged at once, the rest once the minute is over.
  const auto lines = [&] {
    const std::string logs = logs_.str();
    size_t n = 0;
    for (size_t at = 0; (at = logs.find("msg=\"new devices refused\"", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  EXPECT_EQ(lines(), 1u);
  EXPECT_THAT(logs_.str(), HasSubstr(R"(refused=1 total=1 addr=10.0.0.99 )"
                                     R"(reason="too many new devices from one address")"));
  reg_->Sweep(kT0 + 30s);
  EXPECT_EQ(lines(), 1u);
  reg_->Sweep(kT0 + 61s);
  EXPECT_EQ(lines(), 2u);
  EXPECT_THAT(logs_.str(), HasSubstr("refused=11 total=12 "));

  // A minute on, the address has a new allowance.
  for (int i = 20; i < 40; ++i) observeAt(from(i, "10.0.0.99"), 62s);
  EXPECT_EQ(reg_->List().size(), size_t(2 * kNewPerSource) + 1);
}

TEST_F(RegistryTest, AFullFleetTakesNoNewDevicesButKnowsItsOwn) {
  for (size_t i = 0; i < kMaxDevices; ++i)
    store_.loaded.push_back(
        Device{.MAC = fmt::format("02:00:00:00:{:02X}:{:02X}", i / 256, i % 256)});
  make();
  auto fresh = reply();
  fresh.From = parseIPv4("10.0.0.5").value();
  observeAt(fresh, 0s);
  EXPECT_FALSE(reg_->Get(fresh.MAC));
  EXPECT_EQ(reg_->NewDevicesRefused(), 1u);
  EXPECT_THAT(logs_.str(), HasSubstr(R"(reason="the fleet is at its limit")"));
  auto known = reply("02:00:00:00:00:07");
  observeAt(known, 1s);
  EXPECT_EQ(reg_->Get(known.MAC)->State, State::Online);
  EXPECT_TRUE(reg_->AddKnown(Device{.MAC = "AA:BB:CC:DD:EE:FF"})) << "added by hand";
}

// Strangers' one-off replies from made-up addresses fill the fleet's ceiling: nothing of
// them is stored, and each new device takes the place of the oldest of them. Devices that
// something holds (answered twice, adopted, kept for a group or a configuration, added by
// hand, planned) never go, and only when every record is held is a new one refused.
TEST_F(RegistryTest, OneOffRepliesCannotLockRealHardwareOut) {
  make(RegistryLimits{.maxDevices = 8});
  auto from = [](int n, std::string mac) {  // each from an address of its own
    auto r = reply(std::move(mac));
    r.From = IPv4::fromOctets(10, 1, n / 256, n % 256);
    return r;
  };
  auto junk = [](int i) { return fmt::format("06:00:00:00:{:02X}:{:02X}", i / 256, i % 256); };
  meet(from(1, "02:00:00:00:00:01"));
  observeAt(from(2, "02:00:00:00:00:02"), 0s);
  ASSERT_TRUE(reg_->SetAdopted("02:00:00:00:00:02", true));
  observeAt(from(3, "02:00:00:00:00:03"), 0s);
  ASSERT_TRUE(reg_->Keep("02:00:00:00:00:03"));
  ASSERT_TRUE(reg_->AddKnown(Device{.MAC = "02:00:00:00:00:04"}));
  ASSERT_TRUE(reg_->AddPlanned(Device{.MAC = "PLAN-0000abcd"}));
  const std::vector<std::string> held = {"02:00:00:00:00:01", "02:00:00:00:00:02",
                                         "02:00:00:00:00:03", "02:00:00:00:00:04", "PLAN-0000abcd"};
  for (const auto& mac : held) {
    EXPECT_TRUE(std::any_of(store_.saved.begin(), store_.saved.end(),
                            [&](const Device& d) { return d.MAC == mac; }))
        << mac << " is stored";
  }
  store_.clear();
  auto sub = reg_->Subscribe();

  for (int i = 0; i < 20; ++i) observeAt(from(100 + i, junk(i)), 1s + i * 1s);
  EXPECT_EQ(reg_->List().size(), 8u);
  EXPECT_EQ(reg_->NewDevicesRefused(), 0u);
  for (int i = 0; i < 17; ++i) EXPECT_FALSE(reg_->Get(junk(i))) << "the oldest go first";
  for (int i = 17; i < 20; ++i) EXPECT_TRUE(reg_->Get(junk(i)));
  for (const auto& mac : held) EXPECT_TRUE(reg_->Get(mac)) << mac;
  EXPECT_TRUE(store_.saved.empty());
  EXPECT_TRUE(store_.events.empty());
  EXPECT_TRUE(store_.samples.empty());
  size_t gone = 0;
  while (auto u = sub.updates().tryPop()) gone += (*u)->Removed;
  EXPECT_EQ(gone, 17u) << "subscribers are told of every record let go";

  // A real fixture answering now is taken, stored at its second reply, and never goes.
  const auto fixture = from(500, "E8:31:CD:00:00:01");
  observeAt(fixture, 30s);
  ASSERT_TRUE(reg_->Get(fixture.MAC));
  observeAt(fixture, 45s);
  ASSERT_EQ(store_.saved.size(), 1u);
  EXPECT_EQ(store_.saved[0].MAC, fixture.MAC);
  for (int i = 20; i < 40; ++i) observeAt(from(100 + i, junk(i)), 46s);
  EXPECT_TRUE(reg_->Get(fixture.MAC));
  for (const auto& mac : held) EXPECT_TRUE(reg_->Get(mac)) << mac;
  EXPECT_EQ(reg_->List().size(), 8u);

  // Ageing writes nothing about a record held in memory only.
  store_.clear();
  reg_->Sweep(kT0 + 10min);
  EXPECT_EQ(reg_->Get(junk(39))->State, State::Offline);
  EXPECT_EQ(store_.events.size(), 4u) << "the devices seen among those held go offline";
  for (const auto& e : store_.events) EXPECT_FALSE(e.MAC.starts_with("06:")) << e.MAC;
  for (const auto& st : store_.states) EXPECT_FALSE(st.mac.starts_with("06:")) << st.mac;

  // Held, the last two stay; with nothing left to let go, a new device is refused.
  const std::vector<std::string> last = {junk(38), junk(39)};
  ASSERT_TRUE(reg_->Keep(last));
  observeAt(from(900, "06:00:00:00:FF:FF"), 11min);
  EXPECT_FALSE(reg_->Get("06:00:00:00:FF:FF"));
  EXPECT_EQ(reg_->NewDevicesRefused(), 1u);
  for (const auto& mac : last) EXPECT_TRUE(reg_->Get(mac));
}

// A record held in memory only can be forgotten: nothing stored is asked about.
TEST_F(RegistryTest, ForgettingAOneOffRecordNeedsNothingOfTheStore) {
  observeAt(reply(), 0s);
  auto removed = reg_->Forget(reply().MAC);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(reg_->Get(reply().MAC));
  observeAt(reply(), 15s);
  EXPECT_TRUE(store_.events.empty()) << "back as a new record, in memory only";
}

// Replies can claim an address, or an uptime, at will: a stream of them from a stranger and
// from the device's own address writes a handful of events a minute, and one summary of
// each kind it left out once the minute is over.
TEST_F(RegistryTest, RepliesCannotFloodTheEventLog) {
  meet(reply());
  store_.clear();
  for (int i = 0; i < 200; ++i) {
    auto r = reply();
    if (i % 2 == 0) r.From = parseIPv4("10.0.0.99").value();  // claims the MAC: a conflict
    r.IP = i % 4 < 2 ? "10.0.0.77" : "10.0.0.78";             // a new claim every time
    r.UptimeSec = 4000 - i;                                   // a "reboot" every time
    observeAt(r, 1s + i * 100ms);
  }
  auto count = [&](const std::string& kind) {
    const auto k = store_.kinds();
    return std::count(k.begin(), k.end(), kind);
  };
  EXPECT_EQ(count("device.address_conflict") + count("device.ip_mismatch"), kEventsPerMinute);
  EXPECT_EQ(count("device.rebooted"), kEventsPerMinute);
  EXPECT_EQ(count("device.events_suppressed"), 0);

  reg_->Sweep(kT0 + 62s);
  std::vector<std::string> summaries;
  for (const auto& e : store_.events)
    if (e.Kind == "device.events_suppressed") summaries.push_back(e.Msg);
  EXPECT_THAT(summaries,
              ElementsAre("195 more address events within a minute were left out of the log",
                          "95 more reboot events within a minute were left out of the log"));
  // A new minute has its own allowance.
  auto r = reply();
  r.UptimeSec = 1;
  observeAt(r, 63s);
  EXPECT_EQ(count("device.rebooted"), kEventsPerMinute + 1);
}

// A second reply differing from the first in one way, and the events it must raise.
TEST_F(RegistryTest, DifferencesBetweenRepliesRaiseEvents) {
  struct Case {
    const char* name;
    void (*first)(discovery::Reply&);
    void (*second)(discovery::Reply&);
    std::vector<std::string> kinds;
    std::string msg;  // of the first event, when any
  } cases[] = {
      {"same reply", [](auto&) {}, [](auto&) {}, {}, ""},
      {"no usable address claimed", [](auto&) {}, [](auto& r) { r.IP = ""; }, {}, ""},
      {"new firmware",
       [](auto&) {},
       [](auto& r) { r.FW = "2.25.0"; },
       {"device.fw_changed"},
       "2.24.1 -> 2.25.0"},
      {"firmware missing", [](auto&) {}, [](auto& r) { r.FW = ""; }, {}, ""},
      {"firmware first known", [](auto& r) { r.FW = ""; }, [](auto&) {}, {}, ""},
      {"uptime backwards",
       [](auto&) {},
       [](auto& r) { r.UptimeSec = 10; },
       {"device.rebooted"},
       "uptime went backwards; config may have changed"},
      {"new hash",
       [](auto&) {},
       [](auto& r) {
         r.CfgHash = 0x2222;
         r.CfgRev = 4;
       },
       {"device.reconfigured"},
       "configuration changed on the device (revision 3 -> 4)"},
      {"reply hash 0", [](auto&) {}, [](auto& r) { r.CfgHash = 0; }, {}, ""},
      {"record hash 0", [](auto& r) { r.CfgHash = 0; }, [](auto&) {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    auto first = reply();
    c.first(first);
    meet(first);
    store_.clear();
    auto second = reply();
    c.second(second);
    observeAt(second, 5s);
    EXPECT_EQ(store_.kinds(), c.kinds);
    if (!c.kinds.empty()) {
      EXPECT_EQ(store_.events[0].Msg, c.msg);
    }
  }
}

TEST_F(RegistryTest, AllDifferencesComeInOrderBeforeOnline) {
  meet(reply());
  reg_->Sweep(kT0 + 100s);
  store_.clear();
  auto r = reply();
  r.IP = "10.0.0.9";
  r.From = IPv4::fromOctets(10, 0, 0, 9);
  r.FW = "2.25.0";
  r.UptimeSec = 1;
  r.CfgHash = 0x2222;
  observeAt(r, 120s);
  EXPECT_THAT(store_.kinds(),
              ElementsAre("device.ip_changed", "device.fw_changed", "device.rebooted",
                          "device.reconfigured", "device.online"));
  EXPECT_EQ(store_.events[0].Level, "warn");
}

// A device is reached where its replies come from. What a reply says about its address is
// only shown, and a reply from another address moves a device only once it has gone
// silent where it was: a stranger cannot send the manager to an address of its choosing.
// Each second reply also brings new firmware, to show whether it was taken at all.
TEST_F(RegistryTest, TheAddressIsWhereRepliesComeFrom) {
  struct Case {
    const char* name;
    const char* from;
    const char* ip;
    Duration after;
    std::vector<std::string> kinds;
    std::string msg;  // of the first event
    const char* lastIP;
    const char* reported;  // "" when none
  } cases[] = {
      {"moved, and silent where it was",
       "10.0.0.9",
       "10.0.0.9",
       30s,
       {"device.ip_changed", "device.fw_changed"},
       "10.0.0.7 -> 10.0.0.9",
       "10.0.0.9",
       ""},
      {"another address while it still answers",
       "10.0.0.9",
       "10.0.0.9",
       29s,
       {"device.address_conflict"},
       "10.0.0.9 also answers for this device; it stays at 10.0.0.7",
       "10.0.0.7",
       ""},
      {"a spoofer naming a third address",
       "10.0.0.99",
       "10.0.0.77",
       5s,
       {"device.address_conflict"},
       "10.0.0.99 also answers for this device; it stays at 10.0.0.7",
       "10.0.0.7",
       ""},
      {"its own address claiming another",
       "10.0.0.7",
       "10.0.0.77",
       5s,
       {"device.ip_mismatch", "device.fw_changed"},
       "says it is at 10.0.0.77 but answers from 10.0.0.7",
       "10.0.0.7",
       "10.0.0.77"},
      {"another address claiming the old one",
       "10.0.0.9",
       "10.0.0.7",
       45s,
       {"device.ip_changed", "device.ip_mismatch", "device.fw_changed"},
       "10.0.0.7 -> 10.0.0.9",
       "10.0.0.9",
       "10.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    meet(reply());
    store_.clear();
    auto second = reply();
    second.From = parseIPv4(c.from).value();
    second.IP = c.ip;
    second.FW = "9.9.9";
    observeAt(second, c.after);
    EXPECT_EQ(store_.kinds(), c.kinds);
    ASSERT_FALSE(store_.events.empty());
    EXPECT_EQ(store_.events[0].Msg, c.msg);
    auto d = reg_->Get(reply().MAC).value();
    EXPECT_EQ(d.LastIP.str(), c.lastIP);
    EXPECT_EQ(d.ReportedIP.valid() ? d.ReportedIP.str() : "", c.reported);
    const bool taken = c.kinds[0] != "device.address_conflict";
    EXPECT_EQ(d.FW == "9.9.9", taken) << "a claim from elsewhere changes nothing else either";
  }
}

// A device the manager itself told to take a new address (a network write) is taken there
// at its first reply, while a reply from any other address is still a claim.
TEST_F(RegistryTest, AMoveTheManagerAskedForIsTakenAtOnce) {
  meet(reply());
  reg_->ExpectMove("aa:bb:cc:00:00:01", parseIPv4("10.0.0.9").value());
  store_.clear();
  auto from = [](const char* ip) {
    auto r = reply();
    r.IP = ip;
    r.From = parseIPv4(ip).value();
    return r;
  };
  observeAt(from("10.0.0.8"), 2s);
  observeAt(from("10.0.0.9"), 5s);
  EXPECT_THAT(store_.kinds(), ElementsAre("device.address_conflict", "device.ip_changed"));
  EXPECT_EQ(reg_->Get(reply().MAC)->LastIP.str(), "10.0.0.9");
}

TEST_F(RegistryTest, AClaimedAddressIsLoggedOnceAndShownOnlyWhileItDiffers) {
  auto claiming = reply();
  claiming.IP = "10.0.0.77";
  observeAt(claiming, 0s);
  EXPECT_TRUE(store_.events.empty());
  observeAt(claiming, 15s);
  EXPECT_THAT(store_.kinds(),
              ElementsAre("device.discovered", "device.ip_mismatch", "device.online"));
  EXPECT_EQ(store_.events[0].Msg, "Kardel SXK06 at 10.0.0.7");
  EXPECT_EQ(store_.events[1].Msg, "says it is at 10.0.0.77 but answers from 10.0.0.7");
  EXPECT_EQ(store_.events[1].TS, kT0);
  observeAt(claiming, 30s);
  const auto kinds = store_.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "device.ip_mismatch"), 1);
  auto json = [&] { return reg_->Records()[0]->json; };
  EXPECT_THAT(json(), HasSubstr(R"("reported_ip":"10.0.0.77")"));
  observeAt(reply(), 45s);
  EXPECT_FALSE(reg_->Get(claiming.MAC)->ReportedIP.valid());
  EXPECT_THAT(json(), Not(HasSubstr("reported_ip")));
}

TEST_F(RegistryTest, RepliesKeepFirmwareFamilyAndMDNSWhenMissing) {
  auto r = reply();
  r.FWBase = "kardel";
  r.MDNS = "kardel-01";
  observeAt(r, 0s);
  observeAt(reply(), 1s);
  auto d = reg_->Get(r.MAC);
  EXPECT_EQ(d->FWBase, "kardel");
  EXPECT_EQ(d->MDNS, "kardel-01");
}

TEST_F(RegistryTest, SweepAgesPresence) {
  meet(reply());
  store_.clear();
  const auto mac = reply().MAC;
  auto state = [&] { return reg_->Get(mac)->State; };

  reg_->Sweep(kT0 + 29900ms);
  EXPECT_EQ(state(), State::Online);
  EXPECT_TRUE(store_.events.empty());

  reg_->Sweep(kT0 + 30s);
  EXPECT_EQ(state(), State::Stale);
  ASSERT_EQ(store_.events.size(), 1u);
  EXPECT_EQ(store_.events[0].Kind, "device.stale");
  EXPECT_EQ(store_.events[0].Level, "info");
  EXPECT_EQ(store_.events[0].Msg, "no reply for 30s");
  EXPECT_EQ(store_.events[0].TS, kT0 + 30s);

  reg_->Sweep(kT0 + 89s);
  EXPECT_EQ(store_.events.size(), 1u);

  reg_->Sweep(kT0 + 90s);
  EXPECT_EQ(state(), State::Offline);
  ASSERT_EQ(store_.events.size(), 2u);
  EXPECT_EQ(store_.events[1].Kind, "device.offline");
  EXPECT_EQ(store_.events[1].Level, "warn");
  EXPECT_EQ(store_.events[1].Msg, "no reply for 1m30s");
  ASSERT_EQ(store_.states.size(), 2u);
  EXPECT_EQ(store_.states[1].state, State::Offline);
  EXPECT_EQ(store_.states[1].lastSeen, kT0);

  // Offline stays offline, with no further events; only a reply brings it back.
  reg_->Sweep(kT0 + 200s);
  reg_->Sweep(kT0 + 26h + 5s);
  EXPECT_EQ(store_.events.size(), 2u);
  EXPECT_EQ(state(), State::Offline);

  observeAt(reply(), 300s);
  EXPECT_EQ(state(), State::Online);
  EXPECT_EQ(store_.events.back().Kind, "device.online");
}

TEST_F(RegistryTest, LoadedRecordsStartOverAndExpectedOfflineIsAnError) {
  Device expected{.MAC = "M1", .Expected = true, .LastSeen = kT0 - 100s, .State = State::Online};
  Device planned{.MAC = "PLAN-00000001", .LastSeen = kT0 - 100s, .Planned = true};
  Device known{.MAC = "M2", .State = State::Offline};  // never seen: no LastSeen
  store_.loaded = {expected, planned, known};
  make();
  EXPECT_EQ(reg_->Get("M1")->State, State::NeverSeen);
  EXPECT_EQ(reg_->Get("PLAN-00000001")->State, State::Planned);
  EXPECT_EQ(reg_->Get("M2")->State, State::NeverSeen);

  reg_->Sweep(kT0);
  ASSERT_EQ(store_.events.size(), 1u);
  EXPECT_EQ(store_.events[0].MAC, "M1");
  EXPECT_EQ(store_.events[0].Kind, "device.offline");
  EXPECT_EQ(store_.events[0].Level, "error");
  EXPECT_EQ(store_.events[0].Msg, "no reply for 1m40s");
  EXPECT_EQ(reg_->Get("PLAN-00000001")->State, State::Planned);
  EXPECT_EQ(reg_->Get("M2")->State, State::NeverSeen);
}

TEST_F(RegistryTest, LoadFailureMakesNoRegistry) {
  store_.failLoad = true;
  auto r = NewRegistry(store_, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk on fire");
}

TEST_F(RegistryTest, OneSamplePerMinute) {
  meet(reply());
  observeAt(reply(), 59s);
  EXPECT_EQ(store_.samples.size(), 1u);
  observeAt(reply(), 60s);
  ASSERT_EQ(store_.samples.size(), 2u);
  EXPECT_EQ(store_.samples[1].TS, kT0 + 60s);
  // The row is written whole once; replies that change nothing but presence and
  // telemetry write only its presence.
  EXPECT_EQ(store_.saved.size(), 1u);
  EXPECT_EQ(store_.states.size(), 2u);
}

TEST_F(RegistryTest, ARowWhoseWriteFailedIsWrittenWholeAtTheNextReply) {
  store_.failWrites = true;
  meet(reply());
  store_.failWrites = false;
  observeAt(reply(), 15s);
  ASSERT_EQ(store_.saved.size(), 1u);
  EXPECT_EQ(store_.saved[0].LastSeen, kT0 + 15s);
  observeAt(reply(), 30s);
  EXPECT_EQ(store_.saved.size(), 1u);
  EXPECT_EQ(store_.states.size(), 1u);
}

TEST_F(RegistryTest, ForgettingKeepsTheSampleSpacing) {
  meet(reply());
  store_.forgettable[reply().MAC] = Removed{};
  ASSERT_TRUE(reg_->Forget(reply().MAC));
  // Forced out while online, it is back with the next waves: rediscovered, but no sample
  // until a minute after the last one.
  observeAt(reply(), 15s);
  observeAt(reply(), 30s);
  EXPECT_EQ(store_.kinds().back(), "device.online");
  EXPECT_EQ(store_.samples.size(), 1u);
  observeAt(reply(), 60s);
  EXPECT_EQ(store_.samples.size(), 2u);
}

// The listing is shared between readers and built again after any change: a reply, an
// edit, a device forgotten.
TEST_F(RegistryTest, TheListingIsSharedUntilTheNextChange) {
  EXPECT_EQ(*reg_->Listing(), "[]");
  observeAt(reply("AA:BB:CC:00:00:02"), 0s);
  observeAt(reply("AA:BB:CC:00:00:01"), 0s);
  auto first = reg_->Listing();
  EXPECT_EQ(reg_->Listing(), first);
  // Same label: the MAC decides.
  EXPECT_LT(first->find("AA:BB:CC:00:00:01"), first->find("AA:BB:CC:00:00:02"));

  ASSERT_TRUE(reg_->SetName("AA:BB:CC:00:00:02", "Apron"));
  auto renamed = reg_->Listing();
  EXPECT_NE(renamed, first);
  EXPECT_LT(renamed->find("Apron"), renamed->find("AA:BB:CC:00:00:01"));

  observeAt(reply("AA:BB:CC:00:00:01"), 5s);
  EXPECT_NE(reg_->Listing(), renamed) << "a reply's last_seen is part of the listing";
  store_.forgettable["AA:BB:CC:00:00:02"] = Removed{};
  ASSERT_TRUE(reg_->Forget("AA:BB:CC:00:00:02"));
  EXPECT_EQ(reg_->Listing()->find("Apron"), std::string::npos);
}

TEST_F(RegistryTest, StoreFailuresAreLoggedOncePerMinuteAndTheRecordStillChanges) {
  store_.failWrites = true;
  observeAt(reply(), 0s);
  for (int i = 0; i < 50; ++i) observeAt(reply(), 1s);
  reg_->Sweep(kT0 + 31s);
  EXPECT_EQ(reg_->Get(reply().MAC)->State, State::Stale);
  const std::string logs = logs_.str();
  // The first failure is logged at once; the many that follow within the minute only count.
  EXPECT_THAT(
      logs,
      HasSubstr(
          R"(level=ERROR msg="store write failed" what="save device" err="disk full" count=1)"));
  size_t lines = std::count(logs.begin(), logs.end(), '\n');
  EXPECT_EQ(lines, 1u) << logs;
}

}  // namespace
}  // namespace corvane::device
