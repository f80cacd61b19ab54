// JSON forms of the records: which keys appear, and how times and addresses are written.
#include "device/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace corvane::device {
namespace {

// MAC, PlanConfig and Removed are set, yet only the MAC shows up: the other two stay out of the
// JSON even when they hold a value.
TEST(DeviceJSON, BareRecordLeavesOutOptionalKeys) {
  nlohmann::json j = Device{.MAC = "M1", .PlanConfig = "{}", .Removed = true};
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The library keeps object keys sorted, so this list is alphabetical and exact; a new key that
  // is always written has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"adopted", "expected", "first_seen", "fixture", "fps",
                                            "fw", "id", "last_ip", "last_mode", "last_seen", "mac",
                                            "rssi", "state", "temp", "total_hours", "uptime_sec"}));
  EXPECT_EQ(j["last_ip"], "");
  // An unset time is written as year 1, not as the Unix epoch, and an unset address above as an
  // empty string.
  EXPECT_EQ(j["first_seen"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["state"], "never_seen");
}

// Sets the optional fields that the bare record leaves out. The uptime and hash exceed 2147483647,
// so a detour through a signed 32-bit integer would change them.
TEST(DeviceJSON, FullRecord) {
  Device d{.MAC = "M1",
           .Name = "Left",
           .Board = "B",
           .FWBase = "kardel",
           .LastIP = *parseIPv4("10.0.0.7"),
           .LastIface = "eth0",
           .MDNS = "k1",
           .State = State::Stale,
           .UptimeSec = 4000000000u,
           .CfgRev = 2,
           .CfgHash = 0xFFFFFFFFu,
           .Notes = "n",
           .Planned = true};
  nlohmann::json j = d;
  EXPECT_EQ(j["last_ip"], "10.0.0.7");
  EXPECT_EQ(j["state"], "stale");
  EXPECT_EQ(j["uptime_sec"], 4000000000u);
  EXPECT_EQ(j["cfg_hash"], 0xFFFFFFFFu);
  EXPECT_EQ(j["planned"], true);
  // None of these keys appear in the bare record; they are written once their field has a value.
  for (const char* k : {"name", "board", "fw_base", "last_iface", "mdns", "notes", "cfg_rev"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  EXPECT_FALSE(j.contains("plan_config"));
  EXPECT_FALSE(j.contains("removed"));
}

// The registry's encoder must give exactly the bytes the API wrote before it: the same
// keys, numbers and escapes as the library's whole-document encoding.
TEST(DeviceJSON, EncoderMatchesTheLibrary) {
  // The fraction of a second makes the two encoders agree on sub-second digits too, not just on
  // whole seconds.
  const Time t = fromUnix(1'800'000'000) + std::chrono::microseconds(123456);
  // The records cover empty fields, quotes, backslashes, control characters, a line separator
  // beyond ASCII, broken UTF-8, and temperatures that are whole, huge or negative, where two
  // encoders most easily differ.
  std::vector<Device> cases = {
      Device{},
      Device{.MAC = "M1", .PlanConfig = "{}", .Removed = true},
      Device{.MAC = "02:00:00:00:00:01",
             .ID = "SXK06",
             .Name = "Stage <left> & \"front\"",
             .Fixture = "Kardel",
             .Board = "b\\1",
             .FW = "2.24.1",
             .FWBase = "kardel",
             .LastIP = *parseIPv4("10.0.0.7"),
             .LastMode = "eth",
             .LastIface = "eth0",
             .MDNS = "k1.local",
             .Adopted = true,
             .Expected = true,
             .FirstSeen = t,
             .LastSeen = t,
             .State = State::Stale,
             .Temp = 40.0,
             .RSSI = -61,
             .FPS = 44,
             .UptimeSec = 4294967295u,
             .TotalHours = 12,
             .CfgRev = 7,
             .CfgHash = 0xBEEF,
             .Notes = "line\nbreak\ttab\x01\x7f",
             .Planned = true},
      Device{.MAC = "PLAN-0000abcd", .Name = "Bühne \xE2\x80\xA8 ☃", .Temp = 1e300},
      Device{.MAC = "bad", .Name = std::string("\xff\xfe broken utf-8 \xC3"), .Temp = -0.1},
  };
  // The right side uses the conversion tested above, so a field added to one encoder but not the
  // other fails here once a case sets it.
  for (const auto& d : cases) {
    EXPECT_EQ(encodeDevice(d), encodeJSON(nlohmann::json(d))) << d.MAC;
  }
}

// A change that is only telemetry is told as the fields that changed; any other change
// (here a name, a firmware, an address) is not a telemetry change at all.
TEST(DeviceJSON, TelemetryChangesAreToldOnlyWhenNothingElseChanged) {
  // This is 2027-01-15T08:00:00Z, so the first case, 15 seconds later, expects 08:00:15Z.
  const Time t = fromUnix(1'800'000'000);
  const Device before{.MAC = "02:00:00:00:00:01",
                      .FW = "2.24.1",
                      .LastSeen = t,
                      .State = State::Online,
                      .Temp = 40.5,
                      .RSSI = -61,
                      .FPS = 44,
                      .UptimeSec = 100};
  // The expected text is compared byte by byte: mac comes first, then the changed fields in
  // alphabetical order, and a whole temperature keeps its decimal, as in 41.0.
  struct Case {
    const char* what;
    Device after;
    const char* told;  // nullptr: not a telemetry change
  } cases[] = {
      {"uptime and time",
       [&] {
         Device d = before;
         d.UptimeSec = 115;
         d.LastSeen = t + std::chrono::seconds(15);
         return d;
       }(),
       R"({"mac":"02:00:00:00:00:01","last_seen":"2027-01-15T08:00:15Z","uptime_sec":115})"},
      {"every telemetry field",
       [&] {
         Device d = before;
         d.FPS = 30;
         d.RSSI = -70;
         d.State = State::Stale;
         d.Temp = 41.0;
         return d;
       }(),
       R"({"mac":"02:00:00:00:00:01","fps":30,"rssi":-70,"state":"stale","temp":41.0})"},
      {"nothing", before, R"({"mac":"02:00:00:00:00:01"})"},
      {"a name",
       [&] {
         // The uptime changes along with the name, and still nothing is told: one other change
         // rules out the short form for the whole record.
         Device d = before;
         d.Name = "Left";
         d.UptimeSec = 115;
         return d;
       }(),
       nullptr},
      {"a firmware",
       [&] {
         Device d = before;
         d.FW = "2.25.0";
         return d;
       }(),
       nullptr},
      {"an address",
       [&] {
         Device d = before;
         d.LastIP = *parseIPv4("10.0.0.9");
         return d;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    // No change at all still returns true and writes just the mac; false means that the caller
    // needs another way to tell the change.
    const bool told =
        appendTelemetryChanges(out, c.after.MAC, telemetryMark(before), telemetryMark(c.after));
    EXPECT_EQ(told, c.told != nullptr) << c.what;
    // After a refusal out must still be empty, so no half-written object is left behind.
    EXPECT_EQ(out, c.told ? c.told : "") << c.what;
  }
}

// The second event is assigned over j and replaces the whole document, so nothing of the first
// carries over.
TEST(EventJSON, MACOnlyWhenSet) {
  nlohmann::json j = Event{.Seq = 4, .TS = fromUnix(1), .Level = "info", .Kind = "k", .Msg = "m"};
  EXPECT_FALSE(j.contains("mac"));
  EXPECT_EQ(j["seq"], 4);
  j = Event{.MAC = "M1"};
  EXPECT_EQ(j["mac"], "M1");
}

TEST(RemovedJSON, GroupsOnlyWhenAny) {
  nlohmann::json j = Removed{.Telemetry = 2, .Events = 3};
  // Empty groups are left out rather than written as an empty array, while both counts appear.
  EXPECT_EQ(j.dump(), R"({"events":3,"telemetry":2})");
  j = Removed{.Groups = {"A"}};
  EXPECT_EQ(j["groups"], nlohmann::json::array({"A"}));
}

}  // namespace
}  // namespace corvane::device
