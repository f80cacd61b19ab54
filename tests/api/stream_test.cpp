// The way from the registry to a stream client at fleet size: nothing lost, a user's
// change not held up behind a wave of telemetry. Over a real database file, without sockets:
// the client is the stream's subscriber queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "api/server.hpp"
#include "common/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("corvane-stream-" + std::to_string(::getpid()) + ".db");
    fs::remove(path_);
    db_ = store::DB::Open(path_.string()).value();
    reg_ = device::NewRegistry(*db_, clock_, Logger(LogLevel::Error)).value();
    srv_ = std::make_unique<Server>(*reg_, *db_, std::vector<discovery::Interface>{}, ":8420",
                                    Logger(LogLevel::Error), clock_);
  }
  void TearDown() override {
    srv_.reset();
    reg_.reset();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  }

  static std::string mac(int i) {
    return fmt::format("02:00:00:00:{:02X}:{:02X}", i / 256, i % 256);
  }

  std::vector<discovery::Reply> wave(int n) {
    std::vector<discovery::Reply> out;
    for (int i = 0; i < n; ++i) {
      discovery::Reply r;
      r.MAC = mac(i);
      r.ID = fmt::format("SXK{:04}", i);
      r.Fixture = "Kardel";
      r.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
      r.From = parseIPv4(r.IP).value();
      r.FPS = 44;
      r.ReceivedAt = clock_.now();
      out.push_back(std::move(r));
    }
    return out;
  }

  // Takes the client's messages until done says so or 20 s pass; the device messages by MAC
  // (the latest of each), in the order they came.
  template <typename Done>
  std::vector<Json> collect(MessageQueue& q, Done done) {
    std::vector<Json> got;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      EXPECT_FALSE(q.overflowed());
      auto batch = q.take(1 << 20);
      if (batch.empty()) std::this_thread::sleep_for(5ms);
      for (const auto& m : batch) got.push_back(decodeJSON(*m.json).value());
    }
    return got;
  }

  fs::path path_;
  ManualClock clock_{fromUnix(1'800'000'000)};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<Server> srv_;
};

TEST_F(Stream, ARenameDuringAWaveReachesTheClientAndNoDeviceIsLost) {
  auto st = srv_->OpenStream(0);
  ASSERT_FALSE(st.hello.empty());
  auto replies = wave(4000);
  reg_->ObserveAll(replies);
  // The fan-out has a whole wave before it; the rename is published behind it.
  ASSERT_TRUE(reg_->SetName(mac(3999), "Truss 4000"));

  std::set<std::string> seen;
  bool renamed = false;
  size_t scanned = 0;
  auto got = collect(*st.sub.queue, [&](const std::vector<Json>& ms) {
    for (; scanned < ms.size(); ++scanned) {
      seen.insert(ms[scanned]["d"]["mac"].get<std::string>());
      renamed = renamed || ms[scanned]["d"].value("name", "") == "Truss 4000";
    }
    return seen.size() == 4000 && renamed;
  });
  std::set<std::string> macs;
  size_t renameAt = 0;
  uint64_t lastSeq = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["t"], "device.upsert");
    // Sent in number order, so a client resuming from the last number misses nothing.
    EXPECT_GT(got[i]["seq"].get<uint64_t>(), lastSeq);
    lastSeq = got[i]["seq"];
    macs.insert(got[i]["d"]["mac"].get<std::string>());
    if (got[i]["d"].value("name", "") == "Truss 4000") renameAt = i + 1;
  }
  EXPECT_EQ(macs.size(), 4000u);
  EXPECT_NE(renameAt, 0u) << "the rename never reached the client";
  srv_->CloseStream(st);
}

TEST_F(Stream, ThreeHundredDevicesGoingStaleInOneSweepArriveAsThreeHundredStates) {
  reg_->ObserveAll(wave(300));
  auto st = srv_->OpenStream(0);
  // The snapshot's devices: the wave is in the registry before the client came.
  std::this_thread::sleep_for(300ms);  // let the fan-out publish the wave, then drop it
  (void)st.sub.queue->take(1 << 30);

  clock_.set(clock_.now() + 31s);
  reg_->Sweep(clock_.now());
  std::map<std::string, std::string> states;
  collect(*st.sub.queue, [&](const std::vector<Json>& ms) {
    for (const auto& m : ms) states[m["d"]["mac"]] = m["d"]["state"];
    return states.size() >= 300 && std::all_of(states.begin(), states.end(),
                                               [](const auto& s) { return s.second == "stale"; });
  });
  ASSERT_EQ(states.size(), 300u);
  for (const auto& [m, s] : states) EXPECT_EQ(s, "stale") << m;
  srv_->CloseStream(st);
}

// A page's view of the fleet, kept from a stream's messages as the page keeps it.
struct Fleet {
  std::map<std::string, Json> devices;
  uint64_t resumeFrom = 0;  // the last number not marked "ahead"

  void hello(const Server::Stream& st) {
    std::string text;
    for (const auto& p : st.hello) text += *p;
    auto h = decodeJSON(text).value();
    resumeFrom = h["seq"];
    for (const auto& d : h["snapshot"]["devices"]) devices[d["mac"]] = d;
  }
  void apply(const Message& m) {
    auto j = decodeJSON(*m.json).value();
    if (!j.value("ahead", false)) resumeFrom = j["seq"];
    if (j["t"] == "device.upsert") {
      devices[j["d"]["mac"]] = j["d"];
    } else if (j["t"] == "device.telemetry") {
      auto& d = devices.at(j["d"]["mac"]);
      for (const auto& [k, v] : j["d"].items()) d[k] = v;
    }
  }
};

// A client taking changes ends with the fleet a client taking whole records has, gets a
// person's change ahead of the wave's telemetry, and resumes from where the page would
// without missing a change, whichever message it stopped at.
TEST_F(Stream, AChangesClientKeepsTheWholeFleetAndGetsAPersonsChangeFirst) {
  reg_->ObserveAll(wave(400));
  std::this_thread::sleep_for(300ms);  // the first wave published before the clients come
  auto whole = srv_->OpenStream(0);
  auto changes = srv_->OpenStream(0, Form::kChanges);
  Fleet w, c;
  w.hello(whole);
  c.hello(changes);
  // Another wave, its telemetry changed, and a rename behind it.
  clock_.set(clock_.now() + 15s);
  auto next = wave(400);
  for (size_t i = 0; i < next.size(); ++i) {
    next[i].FPS = 40 + static_cast<int64_t>(i % 5);
    next[i].Temp = 30.5 + static_cast<double>(i % 7);
    next[i].UptimeSec = 600;
  }
  reg_->ObserveAll(next);
  ASSERT_TRUE(reg_->SetName(mac(399), "Truss 400"));
  std::this_thread::sleep_for(500ms);  // clients that read nothing are not waited for

  auto fromChanges = changes.sub.queue->take(1 << 30);
  auto fromWhole = whole.sub.queue->take(1 << 30);
  for (const auto& m : fromWhole) w.apply(m);
  size_t telemetry = 0, bytes = 0, wholeBytes = 0;
  ASSERT_FALSE(fromChanges.empty());
  auto first = decodeJSON(*fromChanges.front().json).value();
  EXPECT_EQ(first["d"].value("name", ""), "Truss 400") << "the rename went ahead of the wave";
  EXPECT_TRUE(first.value("ahead", false));
  for (const auto& m : fromChanges) {
    telemetry += decodeJSON(*m.json).value()["t"] == "device.telemetry";
    bytes += m.json->size();
  }
  for (const auto& m : fromWhole) wholeBytes += m.json->size();
  EXPECT_GE(telemetry, 399u);
  EXPECT_LT(bytes * 2, wholeBytes);

  // Stopped after any message, the client resumes and ends with the same fleet.
  for (size_t stopAt : {size_t{1}, size_t{2}, fromChanges.size() / 2, fromChanges.size()}) {
    Fleet part = c;
    for (size_t i = 0; i < stopAt; ++i) part.apply(fromChanges[i]);
    auto again = srv_->OpenStream(part.resumeFrom, Form::kChanges);
    ASSERT_TRUE(again.sub.resumed) << stopAt;
    for (const auto& m : again.sub.backlog) part.apply(m);
    EXPECT_EQ(part.devices, w.devices) << "stopped after " << stopAt;
    srv_->CloseStream(again);
  }
  srv_->CloseStream(whole);
  srv_->CloseStream(changes);
}

}  // namespace
}  // namespace corvane::api
