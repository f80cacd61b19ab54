// Rollouts against stand-in devices on loopback addresses whose "reboots" are replies fed
// to the registry, with the runner's waits shortened.
#include "ota/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "common/json.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"
#include "support/netns.hpp"
#include "support/standin.hpp"

namespace corvane::ota {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::StandIn;
using testing::StandInReply;

constexpr uint16_t kPort = 18094;

// What a stand-in does with an upload.
enum class Comes {
  Back,          // takes it, reboots and answers on the new version
  BackWithV,     // the same, writing the version with a "v"
  OnOldVersion,  // takes it, reboots and answers on the old version
  Refuses,       // answers 500
  FlashFailed,   // answers {"ok": false}
  Silent,        // takes it and never answers discovery again
  NoReboot,      // takes it and goes on as before, never rebooting
  Late,          // takes it and comes back on the new version after the verify limit
  Garbled,       // answers 500 with bytes that are not UTF-8
};

class Rollout : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-ota-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = std::move(store::DB::Open((dir_ / "c.db").string()).value());
    reg_ = std::move(device::NewRegistry(*db_, clock_).value());
    cat_ = std::move(firmware::Catalog::Open((dir_ / "fw").string(), {}, clock_).value());
    img_ = cat_->Import("kardel_pxb2_fw_v2.24.0.bin", std::string(50000, 'k')).value();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    pool_ = std::make_unique<devclient::Pool>(io_.get_executor(), clock_,
                                              devclient::PoolOptions{.port = kPort});
    runner_ = makeRunner();
    feeder_ = std::thread([this] { feed(); });
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    stopFeeder_ = true;
    if (feeder_.joinable()) feeder_.join();
    devices_.clear();
    asio::post(io_, [p = pool_.get()] { p->Close(); });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.reset();
    reg_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // The limits are short so that a device that does not come back costs seconds. tick is a
  // parameter because one test wants the runner to look far more often.
  std::unique_ptr<Runner> makeRunner(std::chrono::milliseconds tick = 50ms) {
    return std::make_unique<Runner>(
        *pool_, *reg_, *db_, *cat_, io_.get_executor(), Logger(), clock_,
        Options{.pause = 50ms, .settleLimit = 2s, .verifyLimit = 1500ms, .tick = tick});
  }

  // Two hexadecimal digits, so device 10 ends in 0A.
  static std::string macOf(int i) { return fmt::format("AA:00:00:00:00:{:02X}", i); }
  static std::string ipOf(int i) { return fmt::format("127.0.0.{}", 70 + i); }

  // Puts a discovery reply into the registry as if the device had answered a probe. A call with a
  // new version and an uptime of 1, after one of 100, is what a reboot looks like to the runner.
  void seen(int i, const std::string& fw, uint32_t uptime) {
    discovery::Reply r;
    r.MAC = macOf(i);
    r.IP = ipOf(i);
    r.From = *parseIPv4(ipOf(i));
    r.ID = fmt::format("SXK{:02}", i);
    r.Fixture = "Kardel";
    r.FW = fw;
    r.FWBase = "kardel_pxb2";
    r.Mode = "ETH";
    r.UptimeSec = uptime;
    reg_->Observe(r);
  }

  // A device's discovery side: answers every wave (and every probe) while it is up; after
  // an upload it reboots, silent for a moment, and answers with a fresh uptime.
  using steady = std::chrono::steady_clock;
  struct Sim {
    std::string fw;
    steady::time_point boot = steady::now() - 100s;
    std::optional<steady::time_point> upAt;  // rebooting until then
    bool gone = false;                       // never answers again
    bool probed = false;
  };

  void feed() {
    auto lastWave = steady::now();
    while (!stopFeeder_) {
      std::this_thread::sleep_for(5ms);
      const auto now = steady::now();
      const bool wave = now - lastWave >= wave_.load();
      if (wave) lastWave = now;
      std::vector<std::tuple<int, std::string, uint32_t>> answers;
      {
        std::lock_guard lock(mu_);
        for (auto& [i, d] : sims_) {
          if (d.upAt && now >= *d.upAt) {
            d.upAt.reset();
            d.boot = now;
          }
          if (d.gone || d.upAt || !(wave || d.probed)) continue;
          d.probed = false;
          answers.emplace_back(
              i, d.fw,
              uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now - d.boot).count()));
        }
      }
      for (const auto& [i, fw, up] : answers) seen(i, fw, up);
    }
  }
  void reboot(int i, std::string fw, std::chrono::milliseconds after = 30ms) {
    std::lock_guard lock(mu_);
    sims_[i].fw = std::move(fw);
    sims_[i].upAt = steady::now() + after;
  }
  void setFW(int i, std::string fw) {
    std::lock_guard lock(mu_);
    sims_[i].fw = std::move(fw);
  }

  // n devices on fw, each answering as `comes` says.
  void fleet(int n, std::function<Comes(int)> comes, std::string fw = "2.23.15") {
    for (int i = 0; i < n; ++i) {
      seen(i, fw, 100);
      {
        std::lock_guard lock(mu_);
        sims_[i].fw = fw;
      }
      devices_.push_back(std::make_unique<StandIn>(
          ipOf(i), kPort,
          [this, i, comes](const std::string& method, const std::string& path,
                           const std::string&) -> StandInReply {
            if (path == "/api/status") {
              std::lock_guard lock(mu_);
              auto it = statusOf_.find(i);
              return {200, it != statusOf_.end() ? it->second : R"({"heap_free": 90000})"};
            }
            if (path == "/api/config") return {200, R"({"fixture": {"personality": 2}})"};
            if (method == "POST" && path == "/api/ota/upload") {
              const int now = ++uploading_;
              {
                std::lock_guard lock(mu_);
                maxUploading_ = std::max(maxUploading_, now);
                order_.push_back(i);
                for (const auto& g : groupOf_[i]) {
                  if (++inGroup_[g] > 1) groupClash_ = true;
                }
              }
              std::this_thread::sleep_for(60ms);
              {
                std::lock_guard lock(mu_);
                for (const auto& g : groupOf_[i]) --inGroup_[g];
              }
              --uploading_;
              if (onUpload_) onUpload_(i);
              std::string old;
              {
                std::lock_guard lock(mu_);
                old = sims_[i].fw;
              }
              switch (comes(i)) {
                case Comes::Back:
                  reboot(i, "2.24.0");
                  break;
                case Comes::BackWithV:
                  reboot(i, "v2.24.0");
                  break;
                case Comes::OnOldVersion:
                  reboot(i, old);
                  break;
                case Comes::Refuses:
                  return {500, "no"};
                case Comes::FlashFailed:
                  return {200, R"({"ok": false})"};
                case Comes::Silent: {
                  std::lock_guard lock(mu_);
                  sims_[i].gone = true;
                  break;
                }
                case Comes::NoReboot:
                  break;
                case Comes::Late:
                  reboot(i, "2.24.0", 700ms);
                  break;
                case Comes::Garbled:
                  return {500, "<h1>Fehler \xFF\xFE</h1>"};
              }
              return {200, R"({"ok": true})"};
            }
            return {404, "{}"};
          }));
      ASSERT_TRUE(devices_.back()->ok());
    }
  }

  std::vector<std::string> macs(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(macOf(i));
    return out;
  }

  // What the stream carries, applied as the page applies it: the whole view, then each
  // target's change onto it. Every view so built is kept.
  Runner::Notify collect() {
    return [this](const Update& u) {
      std::lock_guard lock(mu_);
      if (u.type == "ota") {
        view_ = u.body;
      } else {
        ASSERT_EQ(u.type, "ota.target");
        ASSERT_EQ(u.body["id"], view_["id"]);
        view_["targets"][u.body["index"].get<size_t>()] = u.body["target"];
        for (const char* k : {"state", "done", "failed", "pending"}) view_[k] = u.body[k];
        ++targetUpdates_;
      }
      views_.push_back(view_);
    };
  }

  // Starts a job and waits until it finishes; every view notified is kept.
  ordered_json roll(StartRequest req) {
    auto started = runner_->Start(img_, std::move(req), collect());
    EXPECT_TRUE(started) << started.error().message();
    return waitFinished();
  }
  ordered_json waitFinished() {
    for (int i = 0; i < 1000 && runner_->Current()["state"] == "running"; ++i)
      std::this_thread::sleep_for(20ms);
    return runner_->Current();
  }

  // Phases come in the order of the targets, which is that of the addresses in the request.
  static std::vector<std::string> phases(const ordered_json& v) {
    std::vector<std::string> out;
    for (const auto& t : v["targets"]) out.push_back(t["phase"]);
    return out;
  }

  fs::path dir_;
  SystemClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<firmware::Catalog> cat_;
  firmware::Image img_;
  asio::io_context io_;
  // Optional so that TearDown can drop the guard while the context still exists.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<devclient::Pool> pool_;
  std::unique_ptr<Runner> runner_;
  std::vector<std::unique_ptr<StandIn>> devices_;

  std::mutex mu_;
  std::atomic<int> uploading_{0};
  int maxUploading_ = 0;
  std::vector<int> order_;
  std::map<int, std::vector<std::string>> groupOf_;
  std::map<std::string, int> inGroup_;
  bool groupClash_ = false;
  std::vector<ordered_json> views_;
  ordered_json view_;
  int targetUpdates_ = 0;
  std::map<int, std::string> statusOf_;  // /api/status per device
  std::function<void(int)> onUpload_;    // called as a device takes an upload
  std::map<int, Sim> sims_;
  std::atomic<std::chrono::milliseconds> wave_{30ms};
  std::atomic<bool> stopFeeder_{false};
  std::thread feeder_;
};

TEST_F(Rollout, CanaryFirstThenTwoAtATimeAndEveryPhaseOnTheStream) {
  fleet(6, [](int i) { return i == 3 ? Comes::BackWithV : Comes::Back; });
  auto v = roll({.macs = macs(6), .concurrency = 2});
  EXPECT_EQ(v["state"], "finished");
  EXPECT_EQ(phases(v), std::vector<std::string>(6, "done")) << v.dump();
  EXPECT_EQ(v["done"], 6);
  for (const auto& t : v["targets"]) EXPECT_EQ(t["percent"], 100);
  EXPECT_EQ(order_.front(), 0) << "the canary goes first";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(view_, v) << "the stream's changes add up to the job's view";
  }
  EXPECT_LE(maxUploading_, 2);
  std::set<std::string> sawPhases;
  for (const auto& view : views_) sawPhases.insert(view["targets"][5]["phase"].get<std::string>());
  for (const char* p : {"queued", "preflight", "uploading", "rebooting", "verifying", "done"})
    EXPECT_TRUE(sawPhases.contains(p)) << p;
  // The canary ran alone: nothing else was past "queued" while it was not done.
  for (const auto& view : views_) {
    if (view["targets"][0]["phase"] == "done") break;
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(view["targets"][i]["phase"], "queued");
  }
}

TEST_F(Rollout, TwoDevicesOfOneGroupAreNeverFlashedTogether) {
  plan::Group g;
  g.Name = "truss";
  for (int i = 0; i < 4; ++i) {
    // A member names one fixture of a device, as the MAC, a slash and the fixture's name.
    g.Members.push_back(plan::Member{macOf(i) + "/fixture", std::nullopt, ""});
    groupOf_[i] = {};
  }
  ASSERT_TRUE(db_->SaveGroup(g));
  // Checks that the database finds the group from the bare MAC, which the runner has to go by;
  // otherwise the test could pass without any group in play.
  ASSERT_EQ(db_->GroupIDsOf(macOf(0)), std::vector<std::string>{g.ID});
  for (int i = 0; i < 4; ++i) groupOf_[i] = {g.ID};
  fleet(6, [](int) { return Comes::Back; });
  // Without a canary and with four slots, the four devices of the group could all start at once if
  // the group did not hold them back.
  auto v = roll({.macs = macs(6), .concurrency = 9, .canary = false});
  EXPECT_EQ(v["concurrency"], 4) << "9 runs as 4";
  EXPECT_EQ(phases(v), std::vector<std::string>(6, "done"));
  EXPECT_FALSE(groupClash_);
}

TEST_F(Rollout, FailuresRetriesAndTheCanaryStop) {
  // Already on the version: three refusals, then failed; the rest skipped behind a canary.
  fleet(
      4, [](int) { return Comes::Back; }, "2.24.0");
  // The canary is on unless the request turns it off, so the failure of device 0 decides about the
  // other three.
  auto v = roll({.macs = macs(4), .concurrency = 0});
  EXPECT_EQ(v["concurrency"], 2) << "0 runs as 2";
  EXPECT_EQ(v["targets"][0]["phase"], "failed");
  // A refusal before the upload is retried like any other failure, up to three attempts.
  EXPECT_EQ(v["targets"][0]["attempts"], 3);
  EXPECT_EQ(v["targets"][0]["error"], "already on 2.24.0");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(v["targets"][i]["phase"], "skipped");
    EXPECT_EQ(v["targets"][i]["error"], "stopped: the first device failed");
  }
}

TEST_F(Rollout, OldVersionAfterTheFlashAndARefusedUpload) {
  // The first device takes the image but reports the old version again; the second answers the
  // upload with status 500.
  fleet(2, [](int i) { return i == 0 ? Comes::OnOldVersion : Comes::Refuses; });
  auto v = roll({.macs = macs(2), .concurrency = 2});
  EXPECT_EQ(v["targets"][0]["phase"], "failed");
  EXPECT_NE(v["targets"][0]["error"].get<std::string>().find(
                "wrote 2.24.0, but the device came back on 2.23.15"),
            std::string::npos)
      << v.dump();
  // With only two targets the second is still tried after the first has failed, unlike the four
  // targets in the test above, where the rest are skipped.
  EXPECT_EQ(v["targets"][1]["phase"], "failed");
  EXPECT_NE(v["targets"][1]["error"].get<std::string>().find("upload rejected: 500"),
            std::string::npos);
}

TEST_F(Rollout, OneJobAtATimeAndADeviceNamedTwiceIsFlashedOnce) {
  fleet(2, [](int) { return Comes::Back; });
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> ts;
  // Four threads start the same job at once. One may win, and the others have to get ErrBusy, not
  // a queue or a second job.
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&] {
      auto r = runner_->Start(img_, {.macs = {macOf(0), macOf(1), macOf(0)}}, nullptr);
      if (r)
        ++ok;
      else if (is(r.error(), ErrBusy))
        ++busy;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 3);
  for (int i = 0; i < 300 && runner_->Current()["state"] == "running"; ++i)
    std::this_thread::sleep_for(20ms);
  auto v = runner_->Current();
  // Three addresses were given, but the first and third are the same device.
  EXPECT_EQ(v["targets"].size(), 2u);
  EXPECT_EQ(order_.size(), 2u);
}

TEST_F(Rollout, CancelSkipsTheRestAndARestartReportsHonestly) {
  fleet(6, [](int) { return Comes::Back; });
  auto r = runner_->Start(img_, {.macs = macs(6), .concurrency = 1, .canary = false}, nullptr);
  ASSERT_TRUE(r);
  for (int i = 0; i < 300 && order_.empty(); ++i) std::this_thread::sleep_for(10ms);
  runner_->Cancel();
  for (int i = 0; i < 300 && runner_->Current()["state"] == "running"; ++i)
    std::this_thread::sleep_for(20ms);
  auto v = runner_->Current();
  EXPECT_EQ(v["state"], "finished");
  EXPECT_EQ(v["pending"], 0);
  EXPECT_EQ(v["targets"][5]["phase"], "skipped");
  EXPECT_EQ(v["targets"][5]["error"], "cancelled");

  // A job the database holds as running (the manager died): targets not ended read skipped,
  // or done when the device now reports the image's version.
  runner_->Stop();
  auto stored = v;
  stored["state"] = "running";
  stored["targets"][4]["phase"] = "uploading";
  stored["targets"][5]["phase"] = "verifying";
  setFW(5, "2.24.0");
  seen(5, "2.24.0", 3);
  ASSERT_TRUE(db_->SaveOTAJob(stored["id"].get<std::string>(), stored.dump()));
  runner_ = makeRunner();
  runner_->Load();
  // Done now, or (when a reply from before the change was still on its way) a moment later.
  auto after = runner_->Current();
  for (int i = 0; i < 100 && after["targets"][5]["phase"] != "done"; ++i) {
    std::this_thread::sleep_for(20ms);
    after = runner_->Current();
  }
  EXPECT_EQ(after["state"], "finished");
  EXPECT_EQ(after["targets"][4]["phase"], "skipped");
  EXPECT_EQ(after["targets"][4]["error"], "the manager stopped during the update");
  EXPECT_EQ(after["targets"][5]["phase"], "done");
}

TEST_F(Rollout, HaltAfterStopsStartingTargetsOnceThatManyFailed) {
  fleet(4, [](int) { return Comes::Refuses; });
  // With one slot no second upload can be open when the first failure is counted, so exactly one
  // target fails and the result does not depend on timing.
  auto v = roll({.macs = macs(4), .concurrency = 1, .canary = false, .haltAfter = 1});
  EXPECT_EQ(v["halt_after"], 1);
  EXPECT_EQ(v["targets"][0]["phase"], "failed");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(v["targets"][i]["phase"], "skipped");
    EXPECT_EQ(v["targets"][i]["error"], "stopped: 1 devices failed");
  }
}

// After Stop nothing of the runner runs on the executor any more, so it can be freed: the
// watch that follows a restart is waited for as well (it once read a freed runner when Stop
// came while it was looking at the registry).
TEST_F(Rollout, NothingOfAStoppedRunnerRunsOn) {
  // A job written by hand, with only the fields this test relies on.
  ordered_json stored = {{"id", "ota-1"},
                         {"state", "running"},
                         {"image", {{"version", "2.24.0"}}},
                         {"targets", ordered_json::array()}};
  for (int i = 0; i < 150; ++i) {
    // The devices are known on the old version, so the watch finds none of them finished and goes
    // on looking until it is stopped.
    seen(i, "2.23.15", 100);
    stored["targets"].push_back({{"mac", macOf(i)}, {"phase", "uploading"}});
  }
  runner_->Stop();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(db_->SaveOTAJob("ota-1", stored.dump()));
    // The assignment also frees the runner held before, which is why the fixture's own runner was
    // stopped above the loop.
    runner_ = makeRunner(1ms);
    runner_->Load();  // watches all 150 for a minute, looking every millisecond
    // Stopped once the events of Load are written (Stop is quick then), at another point of
    // the watch each round.
    std::this_thread::sleep_for(std::chrono::microseconds(100'000 + 150 * round));
    runner_->Stop();
    // Freed straight after Stop, so work left on the executor would touch a dead object while the
    // next round runs.
    runner_.reset();
  }
}

// "done" only on proof that the device came back on the image after taking it.
TEST_F(Rollout, DoneNeedsARebootOntoTheImageAfterAnAcceptedUpload) {
  struct Case {
    const char* name;
    std::string fw;  // what the device runs at the start
    Comes comes;
    std::string phase, error;  // error: a part of the last attempt's error
    int attempts;
  } cases[] = {
      // Already on it (the page forces): a refused image is never "done".
      {"refuses", "2.24.0", Comes::FlashFailed, "failed", "device reported the flash failed", 3},
      {"rejects", "2.24.0", Comes::Refuses, "failed", "upload rejected: 500", 3},
      // Takes it and is never heard again, or never reboots: not "done" from what the
      // registry held before the upload.
      {"silent", "2.24.0", Comes::Silent, "failed", "did not come back on 2.24.0 within 600ms", 3},
      {"no reboot", "2.24.0", Comes::NoReboot, "failed", "did not come back on 2.24.0", 3},
      // Took it and came back after the verify limit, before the next attempt: that attempt
      // finds it done.
      {"late", "2.23.15", Comes::Late, "done", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->Stop();
    runner_.reset();
    devices_.clear();
    {
      std::lock_guard lock(mu_);
      sims_.clear();
    }
    runner_ = std::make_unique<Runner>(
        *pool_, *reg_, *db_, *cat_, io_.get_executor(), Logger(), clock_,
        Options{.pause = 300ms, .settleLimit = 2s, .verifyLimit = 600ms, .tick = 20ms});
    fleet(
        1, [&](int) { return c.comes; }, c.fw);
    auto v = roll({.macs = macs(1), .force = true});
    EXPECT_EQ(v["targets"][0]["phase"], c.phase) << v.dump();
    EXPECT_EQ(v["targets"][0]["attempts"], c.attempts);
    EXPECT_NE(v["targets"][0].value("error", "").find(c.error), std::string::npos) << v.dump();
  }
}

// One device's odd answer, or a fault anywhere in one target's flash, ends that target and
// nothing else: the others finish, the stream and the stored job go on to the end.
TEST_F(Rollout, OneDevicesFaultNeverStopsTheRollout) {
  fleet(4, [](int i) { return i == 1 ? Comes::Garbled : Comes::Back; });
  auto v = roll({.macs = macs(4), .concurrency = 2, .canary = false});
  EXPECT_EQ(phases(v), (std::vector<std::string>{"done", "failed", "done", "done"})) << v.dump();
  EXPECT_NE(v["targets"][1]["error"].get<std::string>().find(
                "upload rejected: 500 Internal Server Error <h1>Fehler \xEF\xBF\xBD\xEF\xBF\xBD"),
            std::string::npos)
      << v.dump();
  runner_->Stop();  // the pending writes
  auto stored = decodeOrderedJSON(db_->LastOTAJob().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["state"], "finished");
  EXPECT_EQ((*stored)["done"], 3);

  // A fault inside one target (here the stream's hand-off throws once as it reaches
  // "uploading"), with every device in one group: the target fails with the fault, its
  // group is freed and the others go on.
  plan::Group g;
  g.Name = "truss";
  for (int i = 0; i < 4; ++i)
    g.Members.push_back(plan::Member{macOf(i) + "/fixture", std::nullopt, ""});
  ASSERT_TRUE(db_->SaveGroup(g));
  for (int i = 0; i < 4; ++i) setFW(i, "2.23.15");
  for (int i = 0; i < 4; ++i) seen(i, "2.23.15", 100);
  runner_ = makeRunner();
  std::atomic<bool> thrown{false};
  auto keep = collect();
  auto started = runner_->Start(
      img_, {.macs = macs(4), .concurrency = 2, .canary = false}, [&](const Update& u) {
        if (u.type == "ota.target" && u.body["index"] == 2 &&
            u.body["target"]["phase"] == "uploading" && !thrown.exchange(true))
          throw std::runtime_error("the stream broke");
        keep(u);
      });
  ASSERT_TRUE(started);
  v = waitFinished();
  EXPECT_EQ(v["state"], "finished");
  EXPECT_EQ(phases(v), (std::vector<std::string>{"done", "failed", "failed", "done"})) << v.dump();
  EXPECT_EQ(v["targets"][2]["error"], "internal error: the stream broke");
}

// What a device's status says is read by its meaning, whatever type the firmware writes.
TEST_F(Rollout, StatusFieldsAreReadByTypeNeverThrown) {
  const char* statuses[] = {
      R"({"dmx_active": "1"})",
      R"({"dmx_active": 1})",
      R"({"dmx_active": true})",
      R"({"dmx_active": "0", "heap_free": "12000"})",
      R"({"dmx_active": 0, "heap_free": 1.5e4})",
      R"({"dmx_active": [1], "heap_free": {"x": 1}})",
  };
  const int n = int(std::size(statuses));
  for (int i = 0; i < n; ++i) statusOf_[i] = statuses[i];
  fleet(n, [](int) { return Comes::Back; });
  auto v = roll({.macs = macs(n), .concurrency = 4, .canary = false});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v["targets"][i]["phase"], "failed") << statuses[i];
    EXPECT_EQ(v["targets"][i]["error"],
              "the device is receiving DMX right now; it will go dark for the whole flash");
  }
  for (int i = 3; i < n; ++i) EXPECT_EQ(v["targets"][i]["phase"], "done") << statuses[i];
  EXPECT_EQ(v["targets"][3]["warnings"][0], "low memory (12000 bytes free)");
  EXPECT_EQ(v["targets"][4]["warnings"][0], "low memory (15000 bytes free)");
}

// A stop of the manager is reported as such, and the next start looks at the device again
// as it would after a crash. Nothing starts once the stop has begun.
TEST_F(Rollout, AStopIsReportedHonestlyAndExaminedAtTheNextStart) {
  fleet(2, [](int i) { return i == 0 ? Comes::Silent : Comes::Back; });
  runner_ = std::make_unique<Runner>(
      *pool_, *reg_, *db_, *cat_, io_.get_executor(), Logger(), clock_,
      Options{.pause = 50ms, .settleLimit = 2s, .verifyLimit = 60s, .tick = 20ms});
  ASSERT_TRUE(runner_->Start(img_, {.macs = macs(2), .concurrency = 1, .canary = false}, nullptr));
  for (int i = 0; i < 300 && runner_->Current()["targets"][0]["phase"] != "verifying"; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runner_->Current()["targets"][0]["phase"], "verifying");
  runner_->Stop();
  auto v = runner_->Current();
  EXPECT_EQ(v["state"], "finished");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(v["targets"][i]["phase"], "skipped");
    EXPECT_EQ(v["targets"][i]["error"], "the manager stopped during the update");
  }
  auto again = runner_->Start(img_, {.macs = macs(2)}, nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrStopping));

  // Started again: the device that was verifying now reports the version.
  runner_ = makeRunner();
  runner_->Load();
  EXPECT_EQ(runner_->Current()["targets"][0]["phase"], "skipped");
  {
    std::lock_guard lock(mu_);
    sims_[0].gone = false;
    sims_[0].fw = "2.24.0";
  }
  ordered_json after;
  for (int i = 0; i < 200; ++i) {
    after = runner_->Current();
    if (after["targets"][0]["phase"] == "done") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after["targets"][0]["phase"], "done") << after.dump();
  EXPECT_EQ(after["targets"][1]["phase"], "skipped")
      << "never sent the image, still on the old one";
  EXPECT_FALSE(after.contains("stopped"));
}

// While it waits for a device, the runner asks it directly: a fleet whose discovery waves
// never come is still seen back at once.
TEST_F(Rollout, AWaitedDeviceIsProbedDirectly) {
  wave_ = std::chrono::milliseconds(std::chrono::hours(1));
  fleet(3, [](int) { return Comes::Back; });
  runner_ =
      std::make_unique<Runner>(*pool_, *reg_, *db_, *cat_, io_.get_executor(), Logger(), clock_,
                               Options{.pause = 50ms,
                                       .settleLimit = 2s,
                                       .verifyLimit = 1500ms,
                                       .tick = 20ms,
                                       .probeEvery = 50ms});
  std::set<std::string> probed;
  runner_->SetProbe([this, &probed](IPv4 a) {
    std::lock_guard lock(mu_);
    probed.insert(a.str());
    for (auto& [i, d] : sims_)
      if (ipOf(i) == a.str()) d.probed = true;
  });
  auto v = roll({.macs = macs(3), .concurrency = 3, .canary = false});
  EXPECT_EQ(phases(v), std::vector<std::string>(3, "done")) << v.dump();
  EXPECT_EQ(probed.size(), 3u);
}

// The bytes sent are the bytes the job verified: an import of the same version while the
// job runs does not change what the rest of the rollout sends.
TEST_F(Rollout, AnImageReplacedDuringTheJobIsNotSent) {
  fleet(2, [](int) { return Comes::Back; });
  onUpload_ = [this](int i) {
    if (i == 0) {
      ASSERT_TRUE(cat_->Import("kardel_pxb2_fw_v2.24.0.bin", std::string(50000, 'X')));
    }
  };
  auto v = roll({.macs = macs(2), .concurrency = 1, .canary = false});
  EXPECT_EQ(v["targets"][0]["phase"], "done");
  EXPECT_EQ(v["targets"][1]["phase"], "failed");
  EXPECT_NE(v["targets"][1]["error"].get<std::string>().find(
                "kardel_pxb2_fw_v2.24.0.bin changed since the update started"),
            std::string::npos)
      << v.dump();
}

// Every job keeps a record of its own, even two started within one second.
TEST_F(Rollout, JobsStartedInOneSecondKeepTwoRecords) {
  ManualClock fixed(Time{} + std::chrono::hours(24 * 365 * 50));
  Runner r(*pool_, *reg_, *db_, *cat_, io_.get_executor(), Logger(), fixed,
           Options{.pause = 10ms, .tick = 10ms});
  std::vector<std::string> ids;
  for (int k = 0; k < 3; ++k) {
    auto v = r.Start(img_, {.macs = {"AA:00:00:00:00:99"}}, nullptr);
    ASSERT_TRUE(v) << v.error().message();
    ids.push_back((*v)["id"]);
    for (int i = 0; i < 300 && r.Current()["state"] == "running"; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const std::string base = ids[0];
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2", base + "-3"}));
  r.Stop();
}

TEST(ConfigLost, OnlyTheFixtureSectionCounts) {
  // A change outside the fixture section, here x from 1 to 2, is not a loss.
  EXPECT_FALSE(
      configLost({{"fixture", {{"a", 1}}}, {"x", 1}}, {{"fixture", {{"a", 1}}}, {"x", 2}}));
  EXPECT_TRUE(configLost({{"fixture", {{"a", 1}}}}, {{"fixture", {{"a", 2}}}}));
  // Without a fixture section in the first configuration there was nothing to lose, whatever the
  // second one holds.
  EXPECT_FALSE(configLost({{"x", 1}}, {{"fixture", {{"a", 2}}}}));
}

}  // namespace
}  // namespace corvane::ota
