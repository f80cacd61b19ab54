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
enum class Comes { Back, BackWithV, OnOldVersion, Refuses };

class Rollout : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    // The process id keeps test programs that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("corvane-ota-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = std::move(store::DB::Open((dir_ / "c.db").string()).value());
    reg_ = std::move(device::NewRegistry(*db_, clock_).value());
    cat_ = std::move(firmware::Catalog::Open((dir_ / "fw").string(), {}, clock_).value());
    img_ = cat_->Import("kardel_pxb2_fw_v2.24.0.bin", std::string(50000, 'k')).value();
    // Without this guard run() would return as soon as the context had nothing to do, and later
    // work would find no thread.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    pool_ = std::make_unique<devclient::Pool>(io_.get_executor(), clock_,
                                              devclient::PoolOptions{.port = kPort});
    runner_ = makeRunner();
  }
  // Takes things down in the order of their dependence. The runner goes first because it holds
  // references to the pool, registry, database and catalog. The pool is freed only after the
  // thread has ended, since the posted Close holds a plain pointer to it, and the directory goes
  // once the database is closed.
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    devices_.clear();
    asio::post(io_, [p = pool_.get()] { p->Close(); });
    work_.reset();
    io_.stop();
    // The thread was not started if SetUp ended early, and joining it then would throw.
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

  // n devices on 2.23.15, each answering as `comes` says.
  void fleet(int n, std::function<Comes(int)> comes, std::string fw = "2.23.15") {
    for (int i = 0; i < n; ++i) {
      seen(i, fw, 100);
      // The handler keeps its own copies of i and comes, because it is called long after this loop
      // has moved on.
      devices_.push_back(std::make_unique<StandIn>(
          ipOf(i), kPort,
          [this, i, comes](const std::string& method, const std::string& path,
                           const std::string&) -> StandInReply {
            if (path == "/api/status") return {200, R"({"heap_free": 90000})"};
            if (path == "/api/config") return {200, R"({"fixture": {"personality": 2}})"};
            if (method == "POST" && path == "/api/ota/upload") {
              // Counted before the lock is taken, so uploads waiting for it are included in the
              // number running at once.
              const int now = ++uploading_;
              {
                std::lock_guard lock(mu_);
                maxUploading_ = std::max(maxUploading_, now);
                order_.push_back(i);
                // The lookup adds an empty entry for a device without a group, which changes the
                // map, so it needs the lock as well.
                for (const auto& g : groupOf_[i]) {
                  // A second upload in a group before the first has left it is the clash the group
                  // test looks for.
                  if (++inGroup_[g] > 1) groupClash_ = true;
                }
              }
              // Holds the upload open so that others can overlap with it. The lock is released
              // meanwhile; keeping it would put the uploads in a row and hide a group clash.
              std::this_thread::sleep_for(60ms);
              {
                std::lock_guard lock(mu_);
                for (const auto& g : groupOf_[i]) --inGroup_[g];
              }
              --uploading_;
              // The registry is told before the upload is answered, so the new version may already
              // be there when the runner begins to wait for it. A refusal reports nothing and
              // leaves the old entry.
              switch (comes(i)) {
                case Comes::Back:
                  seen(i, "2.24.0", 1);
                  break;
                case Comes::BackWithV:
                  seen(i, "v2.24.0", 1);
                  break;
                case Comes::OnOldVersion:
                  seen(i, "2.23.15", 1);
                  break;
                case Comes::Refuses:
                  return {500, "no"};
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

  // Starts a job and waits until it finishes; every view notified is kept.
  ordered_json roll(StartRequest req) {
    // The callback comes from the runner's side while the test thread waits, hence the lock around
    // views_.
    auto started = runner_->Start(img_, std::move(req), [this](const ordered_json& v) {
      std::lock_guard lock(mu_);
      views_.push_back(v);
    });
    EXPECT_TRUE(started) << started.error().message();
    // Waits at most 600 x 20ms = 12 seconds. A job that hangs is returned as it stands, and the
    // checks on its phases then fail.
    for (int i = 0; i < 600 && runner_->Current()["state"] == "running"; ++i)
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

  // Held by the upload handlers and the view callback while they write the records below, since
  // they run on other threads than the test.
  std::mutex mu_;
  std::atomic<int> uploading_{0};
  int maxUploading_ = 0;
  std::vector<int> order_;
  std::map<int, std::vector<std::string>> groupOf_;
  std::map<std::string, int> inGroup_;
  bool groupClash_ = false;
  std::vector<ordered_json> views_;
};

TEST_F(Rollout, CanaryFirstThenTwoAtATimeAndEveryPhaseOnTheStream) {
  // Device 3 reports its version with a leading v, which has to count as the same version.
  fleet(6, [](int i) { return i == 3 ? Comes::BackWithV : Comes::Back; });
  auto v = roll({.macs = macs(6), .concurrency = 2});
  EXPECT_EQ(v["state"], "finished");
  EXPECT_EQ(phases(v), std::vector<std::string>(6, "done")) << v.dump();
  EXPECT_EQ(v["done"], 6);
  for (const auto& t : v["targets"]) EXPECT_EQ(t["percent"], 100);
  EXPECT_EQ(order_.front(), 0) << "the canary goes first";
  EXPECT_LE(maxUploading_, 2);
  std::set<std::string> sawPhases;
  // The last target passes through every phase, waiting in the queue included, so its views are
  // enough.
  for (const auto& view : views_) sawPhases.insert(view["targets"][5]["phase"].get<std::string>());
  for (const char* p : {"queued", "preflight", "uploading", "rebooting", "verifying", "done"})
    EXPECT_TRUE(sawPhases.contains(p)) << p;
  // The canary ran alone: nothing else was past "queued" while it was not done.
  for (const auto& view : views_) {
    // Views are kept in the order they were sent, so all before this point date from the canary's
    // own run.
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
  // Waits for the first upload to arrive, so that Cancel meets a job that is under way. With one
  // slot the later targets are then still queued.
  for (int i = 0; i < 300 && order_.empty(); ++i) std::this_thread::sleep_for(10ms);
  runner_->Cancel();
  for (int i = 0; i < 300 && runner_->Current()["state"] == "running"; ++i)
    std::this_thread::sleep_for(20ms);
  auto v = runner_->Current();
  EXPECT_EQ(v["state"], "finished");
  // Cancelled targets count as ended, so none is left pending.
  EXPECT_EQ(v["pending"], 0);
  EXPECT_EQ(v["targets"][5]["phase"], "skipped");
  EXPECT_EQ(v["targets"][5]["error"], "cancelled");

  // A job the database holds as running (the manager died): targets not ended read skipped,
  // or done when the device now reports the image's version.
  runner_->Stop();
  // The finished job is turned back into one that was cut off: target 4 in the middle of its
  // upload, target 5 waiting for its version.
  auto stored = v;
  stored["state"] = "running";
  stored["targets"][4]["phase"] = "uploading";
  stored["targets"][5]["phase"] = "verifying";
  // Device 5 is now known on the image's version, which makes its update count as done. Device 4
  // was last seen on 2.23.15 and stays skipped.
  seen(5, "2.24.0", 3);
  ASSERT_TRUE(db_->SaveOTAJob(stored["id"].get<std::string>(), stored.dump()));
  // A new runner on the same database and registry plays the restarted manager; Load is what reads
  // the stored job.
  runner_ = makeRunner();
  runner_->Load();
  auto after = runner_->Current();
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
