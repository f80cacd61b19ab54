// The fleet patch: claims from a device's answers, counting, overlaps (listed, capped and
// counted), the sheet's conflict notes, and a whole build against a scripted reader.
#include "patch/patch.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <random>

#include "common/json.hpp"

namespace corvane::patch {
namespace {

using nlohmann::json;

// The answer as a client reads it.
nlohmann::ordered_json toJSON(const Fleet& f) {
  // The value is read back from the encoder's own text, so the tests that use it see which keys
  // encodeFleet wrote and which it left out.
  return decodeOrderedJSON(encodeFleet(f)).value();
}

device::Device dev(std::string mac, std::string name, device::State state = device::State::Online,
                   std::string fixture = "Brisel") {
  // The devices made here share one address, which does no harm because ScriptedReader answers by
  // MAC and ignores it. The ID differs from the MAC, so a lookup by ID would miss the scripted
  // entries.
  device::Device d;
  d.MAC = std::move(mac);
  d.ID = "ID-" + d.MAC;
  d.Name = std::move(name);
  d.Fixture = std::move(fixture);
  d.State = state;
  d.LastIP = IPv4::fromOctets(127, 0, 0, 2);
  return d;
}

Claim claim(std::string label, int64_t start, int64_t end, std::string mac = {}) {
  // With no MAC given the label stands in for it, so two claims with the same label count as one
  // device. Output starts empty and tests set it where they need it.
  return Claim{mac.empty() ? label : mac, label, "Brisel", start, end, std::nullopt};
}

// The default Sharing reads as not shared with no transport, which the encoder then leaves out of
// an overlap.
struct NoTraffic : Traffic {
  Sharing Shared(int64_t) const override { return {}; }
};
struct BroadcastOn : Traffic {
  int64_t universe;
  explicit BroadcastOn(int64_t u) : universe(u) {}
  Sharing Shared(int64_t u) const override {
    return u == universe ? Sharing{true, "broadcast"} : Sharing{};
  }
};

// Answers by MAC; a missing entry fails.
struct ScriptedReader : Reader {
  std::map<std::string, json> maps, configs;
  // Counts map requests, failed ones included, and not configuration requests. Build tests use it
  // to tell a device that was asked and failed from one that was not asked.
  int reads = 0;
  Task<Result<json>> Config(Context, std::string mac, IPv4) override {
    if (auto it = configs.find(mac); it != configs.end()) co_return it->second;
    co_return fail("GET /api/config: 500 Internal Server Error");
  }
  Task<Result<json>> DMXMap(Context, std::string mac, IPv4) override {
    ++reads;
    if (auto it = maps.find(mac); it != maps.end()) co_return it->second;
    co_return fail("dial tcp: connection refused");
  }
};

// Runs the coroutine to its end on a private io_context. The lambda holds references to this
// function's locals and arguments, which works because io.run() returns after the spawned work is
// done. The fixed Time{} keeps the clock out of the result.
Fleet build(ScriptedReader& reader, std::vector<device::Device> devices, const Traffic& traffic) {
  boost::asio::io_context io;
  Fleet out;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        out = co_await BuildWithTraffic(Context(), reader, devices, traffic, Time{});
      },
      boost::asio::detached);
  io.run();
  return out;
}

TEST(Claims, OutputsNumberedByWhereTheyBeginAndOddKeysSkipped) {
  auto d = dev("aa", "Left");
  // The json type keeps its keys in text order, where "+2" comes before "0", yet universe 2 is
  // expected last: claims are ordered by number. The key "x" and the value "junk" yield no claims
  // and do not fail the whole answer.
  json map =
      json::parse(R"({"map": {"1": [[1, 170], [171, 340]], "0": [[1, 170], [1, 170], [200, 210]],
                                     "x": [[1, 2]], "+2": [[5, 6]], "3": "junk"}})");
  // An output's number is its position in this list, counted from 0. Entry 1 is read as 0/1
  // because 1.9 is cut to 1, entry 2 begins at 1/171, and the bare 7 is passed over.
  json config =
      json::parse(R"({"fixture": {"outputs": [{"univ": 0, "ch": 1}, {"univ": 0.0, "ch": 1.9},
                                 {"univ": 1, "ch": 171}, {"univ": "1", "ch": 1}, 7]}})");
  auto got = claimsOf(d, map, &config);
  ASSERT_TRUE(got);
  std::vector<std::tuple<int64_t, int64_t, int64_t, std::optional<int64_t>>> seen;
  for (const auto& f : *got) seen.emplace_back(f.Universe, f.C.Start, f.C.End, f.C.Output);
  // Two outputs begin at 0/1: the first two runs there take them in list order; the
  // text "1" is not a number, so 1/1 has no output.
  decltype(seen) want{{0, 1, 170, 0},
                      {0, 1, 170, 1},
                      {0, 200, 210, std::nullopt},
                      {1, 1, 170, std::nullopt},
                      {1, 171, 340, 2},
                      {2, 5, 6, std::nullopt}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ((*got)[0].C.Label, "Left");

  // A missing configuration costs the output numbers and nothing else.
  auto noConfig = claimsOf(d, map, nullptr);
  ASSERT_TRUE(noConfig);
  for (const auto& f : *noConfig) EXPECT_FALSE(f.C.Output);
  // An answer without a "map" key is a failure, which differs from a device that claims nothing.
  EXPECT_FALSE(claimsOf(d, json::parse(R"({"universes": {}})"), nullptr));
}

TEST(Counting, OnlyChannelsOneTo512AndEachOnce) {
  // Both ends of a run count, and the run is cut at 512: 500 to 512 is 13 channels.
  EXPECT_EQ(usedChannels({claim("a", 500, 520)}), 13);
  // The runs 1-10 and 5-15 join into 1-15, so 5 to 10 count once. The run -3 to 0 lies below the
  // first channel and adds nothing.
  EXPECT_EQ(usedChannels({claim("a", 1, 10), claim("b", 5, 15), claim("c", -3, 0)}), 15);
  EXPECT_EQ(usedChannels({}), 0);
}

TEST(Overlaps, EveryPairOnceInOrder) {
  // Ends are inclusive: b stops at 15 and d starts at 16, so they touch without overlapping. The
  // short c lies inside both a and b and gives a pair with each.
  std::vector<Claim> sorted{claim("a", 1, 10), claim("b", 5, 15), claim("c", 8, 9),
                            claim("d", 16, 20)};
  // Starts at -1 so that the zero checked below must have been written by findOverlaps.
  int64_t omitted = -1;
  auto got = findOverlaps(3, sorted, kOverlapLimit, omitted);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(omitted, 0);
  EXPECT_EQ(std::tie(got[0].A.Label, got[0].B.Label, got[0].Start, got[0].End),
            std::make_tuple("a", "b", 5, 10));
  EXPECT_EQ(std::tie(got[1].A.Label, got[1].B.Label, got[1].Start, got[1].End),
            std::make_tuple("a", "c", 8, 9));
  EXPECT_EQ(std::tie(got[2].A.Label, got[2].B.Label, got[2].Start, got[2].End),
            std::make_tuple("b", "c", 8, 9));
  EXPECT_EQ(got[0].Universe, 3);
  EXPECT_FALSE(got[0].SameDevice);

  // SameDevice is decided by the MAC: the labels differ here, but both claims carry "m".
  auto self = findOverlaps(0, {claim("out1", 1, 170, "m"), claim("out2", 1, 170, "m")},
                           kOverlapLimit, omitted);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_TRUE(self[0].SameDevice);
}

// The listed pairs and the count past the limit agree with the plain pairwise walk, and
// every claim's sheet note names the first pair it is in, for random fleets with runs that
// end before they start mixed in.
TEST(Overlaps, CappedListCountsTheRestAndNotesFindTheFirstPair) {
  // The fixed seed gives the same fleets on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<Claim> claims;
    const int n = 1 + int(rng() % 60);
    for (int i = 0; i < n; ++i) {
      int64_t s = 1 + rng() % 500;
      // About one run in ten ends 1 to 5 channels before its start and so covers nothing. The
      // others are 1 to 80 channels long and may pass 512, as a start can be as high as 500.
      int64_t e = rng() % 10 == 0 ? s - 1 - int64_t(rng() % 5) : s + int64_t(rng() % 80);
      // Up to 60 claims share 12 labels, and the label doubles as the MAC, so a device can overlap
      // itself as well as others.
      claims.push_back(claim("d" + std::to_string(rng() % 12), s, e));
    }
    // findOverlaps is given claims ordered by start and then label, as in the test above. The
    // order also decides which pair comes first, and so which one a note names.
    std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
      return std::tie(a.Start, a.Label) < std::tie(b.Start, b.Label);
    });
    int64_t omittedAll = 0;
    auto all = findOverlaps(0, claims, SIZE_MAX, omittedAll);
    ASSERT_EQ(omittedAll, 0);
    // The limit is the exact number of pairs in about a third of the rounds and otherwise anything
    // from 0 up to it, so the edges of the cap can come up too.
    const size_t limit = rng() % 3 == 0 ? all.size() : size_t(rng() % (all.size() + 1));
    int64_t omitted = 0;
    auto listed = findOverlaps(0, claims, limit, omitted);
    ASSERT_EQ(listed.size(), std::min(limit, all.size()));
    EXPECT_EQ(omitted, int64_t(all.size() - listed.size())) << "round " << round;
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].A, all[i].A);

    Universe u;
    // Overlaps is left empty on purpose to the check: the notes have to come from the claims
    // themselves and not from a list that may have been capped.
    u.Claims = claims;
    auto notes = conflictNotes(u);
    for (size_t j = 0; j < claims.size(); ++j) {
      std::string want;
      for (const auto& o : all) {
        // An overlap holds copies of its claims, so a claim is recognised by MAC, start and end.
        // Two identical claims of one device both match the same pair, and so expect the same
        // note.
        auto same = [&](const Claim& c) {
          return c.MAC == claims[j].MAC && c.Start == claims[j].Start && c.End == claims[j].End;
        };
        if (!same(o.A) && !same(o.B)) continue;
        want = o.SameDevice ? fmt::format("OVERLAPS ITSELF at {}-{}", o.Start, o.End)
                            : fmt::format("OVERLAPS {} at {}-{}", same(o.A) ? o.B.Label : o.A.Label,
                                          o.Start, o.End);
        // Pairs are listed in order, so the first match is the one the note must name. A claim in
        // no pair keeps the empty string.
        break;
      }
      EXPECT_EQ(notes[j], want) << "round " << round << " claim " << j;
    }
  }
}

TEST(Build, ReadsReachableDevicesAndListsTheRest) {
  ScriptedReader reader;
  reader.maps["k1"] = json::parse(R"({"map": {"0": [[1, 10]], "4": [[1, 512]]}})");
  reader.maps["k2"] = json::parse(R"({"map": {"0": [[5, 15]]}})");
  reader.maps["k3"] = json::parse(R"({"map": {"0": [[8, 9]]}})");
  reader.configs["k1"] = json::parse(R"({"fixture": {"outputs": [{"univ": 4, "ch": 1}]}})");
  // k2's configuration cannot be read: its claims stay, without output numbers.
  auto planned = dev("p1", "Spare", device::State::Planned);
  planned.Planned = true;
  auto noAddr = dev("n1", "Fresh");
  // This device is online but has no address, so it is not asked. The reason reported for a device
  // that was not asked is its state, hence "device is online" below.
  noAddr.LastIP = IPv4();
  std::vector<device::Device> devices{dev("k1", "Bar A"),
                                      dev("gone", "Gone"),
                                      dev("off", "Off", device::State::Offline),
                                      planned,
                                      dev("k2", "Bar B", device::State::Stale),
                                      noAddr,
                                      dev("k3", "Bar C")};
  // The temporary Traffic lives until this statement ends, which is long enough because build
  // finishes all its work before returning.
  Fleet f = build(reader, devices, BroadcastOn(0));
  // The maps of k1, gone, k2 and k3 are requested, the stale k2 among them. The failed read of
  // "gone" counts here but not in Devices.
  EXPECT_EQ(reader.reads, 4);
  EXPECT_EQ(f.Devices, 3);
  ASSERT_EQ(f.Universes.size(), 2u);
  const Universe& u0 = f.Universes[0];
  EXPECT_EQ(u0.Number, 0);
  // The runs 1-10, 5-15 and 8-9 cover 1 to 15 together, which leaves 512 - 15 = 497 free.
  EXPECT_EQ(u0.Used, 15);
  EXPECT_EQ(u0.Free, 497);
  EXPECT_EQ(u0.Transport, "broadcast");
  ASSERT_EQ(u0.Overlaps.size(), 3u);
  for (const auto& o : u0.Overlaps) EXPECT_TRUE(o.Shared && o.Transport == "broadcast");
  const Universe& u4 = f.Universes[1];
  EXPECT_EQ(u4.Claims[0].Output, 0);
  EXPECT_TRUE(u4.Overlaps.empty());
  EXPECT_EQ(f.Overlaps.size(), 3u);

  std::vector<std::pair<std::string, std::string>> unreached;
  for (const auto& un : f.Unreachable) unreached.emplace_back(un.MAC, un.Why);
  // Unreachable devices keep the order of the input. A failed read reports its error, the rest
  // their state.
  decltype(unreached) want{{"gone", "dial tcp: connection refused"},
                           {"off", "device is offline"},
                           {"p1", "device is planned"},
                           {"n1", "device is online"}};
  EXPECT_EQ(unreached, want);

  auto j = toJSON(f);
  EXPECT_EQ(j["universes"][0]["overlaps"][0]["shared"], true);
  EXPECT_EQ(j["universes"][0]["claims"][0].contains("output"), false);
  // Output 0 must be written: the key depends on whether a number is present, not on its being
  // non-zero. The claim on universe 0 has no output beginning there and so lacks the key.
  EXPECT_EQ(j["universes"][1]["claims"][0]["output"], 0);
  EXPECT_EQ(j["universes"][1].contains("overlaps"), false);
  EXPECT_EQ(j["overlaps_omitted"], 0);
  EXPECT_EQ(j["unreachable"].size(), 4u);
}

TEST(Build, NothingReachableAndNoTraffic) {
  ScriptedReader reader;
  Fleet f =
      build(reader, {dev("gone", "Gone"), dev("off", "Off", device::State::Offline)}, NoTraffic());
  EXPECT_EQ(f.Devices, 0);
  auto j = toJSON(f);
  EXPECT_TRUE(j["universes"].is_null());
  EXPECT_TRUE(j["overlaps"].is_null());
  EXPECT_EQ(j["unreachable"].size(), 2u);

  reader.maps["a"] = json::parse(R"({"map": {"0": [[1, 10]]}})");
  reader.maps["b"] = json::parse(R"({"map": {"0": [[1, 10]]}})");
  Fleet quiet = build(reader, {dev("a", "A"), dev("b", "B")}, NoTraffic());
  ASSERT_EQ(quiet.Overlaps.size(), 1u);
  EXPECT_FALSE(quiet.Overlaps[0].Shared);
  EXPECT_FALSE(toJSON(quiet)["overlaps"][0].contains("transport"));
}

// Written straight into text: key order, optional keys, nulls for none, escaping.
TEST(Encode, TheFleetAsTheAPIAnswersIt) {
  // With nothing in it, a Fleet writes null for both lists but still writes the zero counts, while
  // "unreachable" disappears.
  Fleet empty;
  EXPECT_EQ(encodeFleet(empty),
            R"({"universes":null,"overlaps":null,"overlaps_omitted":0,"devices":0,)"
            R"("generated_at":"0001-01-01T00:00:00Z"})");

  Claim a = claim("Truss <A>", 1, 10, "m1");
  Claim b = claim("Tab \"B\"", 5, 15, "m2");
  b.Output = 1;
  Fleet f;
  f.Universes.push_back(Universe{.Number = 3,
                                 .Claims = {a, b},
                                 .Used = 15,
                                 .Free = 497,
                                 .Overlaps = {Overlap{3, 5, 10, a, b, false, true, "broadcast"}},
                                 .OverlapsOmitted = 2,
                                 .Transport = "broadcast"});
  // A universe with default values shows the other side of the optional keys: claims is an empty
  // list and not null, free is 512, and the overlap and transport keys are gone.
  f.Universes.push_back(Universe{.Number = 4});
  f.Overlaps = f.Universes[0].Overlaps;
  f.OverlapsOmitted = 2;
  f.Devices = 2;
  f.Unreachable.push_back({"m3", "Quiet", "device is offline"});
  const std::string claimA =
      R"({"mac":"m1","label":"Truss \u003cA\u003e","fixture":"Brisel","start":1,"end":10})";
  const std::string claimB =
      R"({"mac":"m2","label":"Tab \"B\"","fixture":"Brisel","start":5,"end":15,"output":1})";
  const std::string overlap = R"({"universe":3,"start":5,"end":10,"a":)" + claimA + R"(,"b":)" +
                              claimB +
                              R"(,"same_device":false,"shared":true,"transport":"broadcast"})";
  EXPECT_EQ(
      encodeFleet(f),
      R"({"universes":[{"universe":3,"claims":[)" + claimA + "," + claimB +
          R"(],"used":15,"free":497,"overlaps":[)" + overlap +
          R"(],"overlaps_omitted":2,"transport":"broadcast"},)" +
          R"({"universe":4,"claims":[],"used":0,"free":512}],"overlaps":[)" + overlap +
          R"(],"overlaps_omitted":2,"devices":2,"unreachable":[{"mac":"m3","label":"Quiet","why":"device is offline"}],)" +
          R"("generated_at":"0001-01-01T00:00:00Z"})");
}

// A fleet stacked on one universe: a thousand pairs listed, the rest counted, used exact.
TEST(Build, LargeStackStaysBounded) {
  ScriptedReader reader;
  std::vector<device::Device> devices;
  for (int i = 0; i < 300; ++i) {
    // Padding to three digits makes text order equal number order, so m000 sorts first and is the
    // device named in the last note.
    std::string mac = fmt::format("m{:03}", i);
    reader.maps[mac] = json::parse(R"({"map": {"0": [[1, 170]]}})");
    devices.push_back(dev(mac, mac));
  }
  Fleet f = build(reader, devices, NoTraffic());
  ASSERT_EQ(f.Universes.size(), 1u);
  EXPECT_EQ(f.Universes[0].Overlaps.size(), kOverlapLimit);
  // Each of 300 devices overlaps every other: 300 * 299 / 2 = 44850 pairs, and those beyond the
  // limit are counted without being listed.
  EXPECT_EQ(f.Universes[0].OverlapsOmitted, 300 * 299 / 2 - int64_t(kOverlapLimit));
  EXPECT_EQ(f.OverlapsOmitted, f.Universes[0].OverlapsOmitted);
  EXPECT_EQ(f.Universes[0].Used, 170);
  EXPECT_EQ(toJSON(f)["universes"][0]["overlaps_omitted"], f.OverlapsOmitted);
  // Every claim past the listed pairs still gets its note.
  auto notes = conflictNotes(f.Universes[0]);
  EXPECT_EQ(notes.back(), "OVERLAPS m000 at 1-170");
}

TEST(Sheet, RowsNotesAndUnreadDevices) {
  Fleet f;
  Universe u;
  u.Number = 0;
  u.Claims = {claim("SXB01", 1, 180, "b1"), claim("SXB02", 1, 180, "b2"),
              claim("Pix, \"big\"", 200, 210, "k")};
  // Outputs are numbered from 0 in a claim and from 1 on the sheet, so this one is printed as 1.
  // The universe's Overlaps stay empty, yet the conflict column is filled, because it is worked
  // out from the claims.
  u.Claims[1].Output = 0;
  f.Universes.push_back(u);
  f.Unreachable.push_back({"h2", "SXH02", "dial tcp: connection refused"});
  // Channels is end - start + 1, so 200 to 210 gives 11. A field with a comma or quotes is quoted,
  // with its inner quotes doubled. Unread devices follow the claims, with the place columns blank.
  EXPECT_EQ(sheetCSV(f),
            "Universe,Start,End,Channels,Device,Fixture,Output,MAC,Conflict\n"
            "0,1,180,180,SXB01,Brisel,,b1,OVERLAPS SXB02 at 1-180\n"
            "0,1,180,180,SXB02,Brisel,1,b2,OVERLAPS SXB01 at 1-180\n"
            "0,200,210,11,\"Pix, \"\"big\"\"\",Brisel,,k,\n"
            ",,,,SXH02,,,h2,NOT READ: dial tcp: connection refused\n");
}

}  // namespace
}  // namespace corvane::patch
