// The staged firmware rollout: one image to a list of devices, carefully. Each device is
// checked first (preflight), rebooted first when it has been up half an hour, flashed,
// watched until it comes back on the new version, and its configuration compared with what
// it held before; up to three attempts, 10 s apart. With the canary on, the first device
// goes alone and a failure stops the rest. At most `concurrency` devices (1-4) are flashed
// at once and never two that share a group. One job at a time.
//
// The work runs as coroutines on the device client's executor: `concurrency` workers each
// take the next target whose groups are free, so nothing waits on a thread and no target
// polls for its turn. Every change is handed to notify (the stream): the whole view when the
// job starts and ends, and what changed in one target otherwise, so a rollout's stream costs
// the same per target however many targets it has. The job and each outcome are stored in
// the database as they change (the job's view, written at most once per pending change, and
// "ota.done" / "ota.failed" / "ota.skipped" events), so a manager that stops half way, by a
// crash or by a normal stop, reports honestly what happened when it starts again.
//
// "done" needs proof: after an accepted upload, a discovery reply heard after the upload
// ended that shows the image's version and a reboot (an uptime lower than the device had at
// the upload, or the device seen away since). A refused upload is a failed attempt. One
// target's fault (a device's odd answer, an exception anywhere in its flash) ends that
// target "failed" and never the rollout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"
#include "firmware/catalog.hpp"

namespace corvane::devclient {
class Pool;
}
namespace corvane::device {
class Registry;
struct Device;
}  // namespace corvane::device
namespace corvane::store {
class DB;
}

namespace corvane::ota {

inline const Error ErrBusy = Error::sentinel("an update is already running");
// Stop has begun: nothing new starts, since its records could no longer be written.
inline const Error ErrStopping = Error::sentinel("the manager is stopping");

struct Target {
  std::string MAC;
  std::string Label;
  std::string Phase = "queued";
  int Percent = 0;
  int Attempts = 0;
  std::string Error;
  std::vector<std::string> Warnings;
  std::string FromVersion;
  bool ConfigLost = false;

  nlohmann::json snapshot;          // the configuration read before the upload
  std::vector<std::string> groups;  // the groups it belongs to
  int accepts = 0;                  // attempts of this job whose upload the device accepted
  bool onVersionAtStart = false;    // the device already ran the image's version at Start
  bool claimed = false;             // a worker has taken it

  [[nodiscard]] bool ended() const {
    return Phase == "done" || Phase == "failed" || Phase == "skipped";
  }
};

struct StartRequest {
  std::vector<std::string> macs;
  int concurrency = 0;  // 0 or less: 2; more than 4: 4
  bool canary = true;
  bool force = false;
  std::optional<int> haltAfter;  // stop starting targets once this many failed
};

// Time limits, shortened in tests.
struct Options {
  std::chrono::milliseconds pause{10000};         // between attempts
  std::chrono::milliseconds settleLimit{90000};   // back after the preparatory reboot
  std::chrono::milliseconds verifyLimit{180000};  // back on the new version
  std::chrono::milliseconds tick{250};            // how often the registry is looked at
  std::chrono::milliseconds probeEvery{1000};     // a waited-for device is probed this often
};

// One change of a job for the stream: the whole view ("ota": at the start and the end), or
// one target ("ota.target": {id, index, target, state, done, failed, pending}).
struct Update {
  std::string_view type;
  const nlohmann::ordered_json& body;
};

class Runner {
 public:
  using Notify = std::function<void(const Update&)>;
  // Sends one unicast discovery probe to an address; must not block.
  using Probe = std::function<void(IPv4)>;

  // ex is the device client's executor: the rollout's coroutines run there.
  Runner(devclient::Pool& pool, device::Registry& reg, store::DB& db, firmware::Catalog& cat,
         boost::asio::any_io_executor ex, Logger log, const Clock& clock, Options opts = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Reads the last job from the database. When the manager died or stopped during it, the
  // targets it cut (not ended, or "skipped" because the manager stopped) read "skipped" with
  // "the manager stopped during the update", or "done" when the device reports the image's
  // version, now or within the next minute (discovery hears it again after a restart); never
  // "done" for a device that ran that version when the job started. Blocks on SQLite.
  void Load();

  // The prober a device being waited for is probed through, so it is heard within a moment
  // of coming back rather than at the next discovery wave; null while discovery is off.
  void SetProbe(Probe p);

  // Starts a job of img (already verified against its hash here); its view. Fails with
  // ErrBusy while a job runs, ErrStopping once Stop began, or the image's verification
  // error. Each attempt sends the file only when it still has that hash. Blocks on the
  // file and SQLite: not on the I/O thread.
  Result<nlohmann::ordered_json> Start(const firmware::Image& img, StartRequest req, Notify notify);
  // The current (or last) job's view; null when there has been none.
  [[nodiscard]] nlohmann::ordered_json Current() const;
  // Ends the running job: targets not begun are skipped, an upload in progress is cut off,
  // a device being watched is no longer watched.
  void Cancel();
  // Cancels the running job and the watch after Load as the manager stops and waits (at
  // most `limit`) for their tasks; then the pending database writes. Start refuses from
  // here on. The targets it cuts read "the manager stopped during the update", and the next
  // Load examines them as it does a crashed job's. Call while the executor still runs: a
  // task still running on it afterwards would outlive the runner.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Job;
  boost::asio::awaitable<void> run(std::shared_ptr<Job> job);
  // After Load: turns the targets it skipped "done" once their devices report the version.
  boost::asio::awaitable<void> settleLoaded(std::vector<std::string> macs, std::string version);
  boost::asio::awaitable<void> worker(std::shared_ptr<Job> job);
  // flash, with any exception ending target i "failed" rather than the rollout.
  boost::asio::awaitable<void> flashGuarded(std::shared_ptr<Job> job, size_t i);
  boost::asio::awaitable<void> flash(std::shared_ptr<Job> job, size_t i);
  boost::asio::awaitable<Result<>> attempt(std::shared_ptr<Job> job, size_t i);
  boost::asio::awaitable<Result<>> attemptSteps(std::shared_ptr<Job> job, size_t i,
                                                std::string mac);
  Result<> preflightLocal(const Job& job, const device::Device& d, std::vector<std::string>& warn);
  boost::asio::awaitable<Result<device::Device>> waitFor(
      const Job& job, const device::Device& d, std::chrono::milliseconds limit,
      std::function<bool(const device::Device&)> ok);

  // Changes target i under the job's lock, then publishes the target and stores the job
  // (quiet: neither).
  void change(const std::shared_ptr<Job>& job, size_t i, const std::function<void(Target&)>& f,
              bool quiet = false);
  // Changes the job itself, then publishes and stores the whole view.
  void changeJob(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& f);
  // Ends target i with phase and error, recording its outcome.
  void end(const std::shared_ptr<Job>& job, size_t i, std::string phase, std::string error);
  // Stores the job's view as it stands when the writer gets to it: changes that come
  // while one write waits share it.
  void persistJob(const std::shared_ptr<Job>& job);
  void persist(std::string id, std::string view);
  void recordEvent(std::string_view level, std::string mac, std::string kind, std::string msg);

  devclient::Pool& pool_;
  device::Registry& reg_;
  store::DB& db_;
  firmware::Catalog& cat_;
  boost::asio::any_io_executor ex_;
  Logger log_;
  const Clock& clock_;
  const Options opts_;

  mutable std::mutex mu_;  // guards current_, its fields and targets, lastView_
  std::shared_ptr<Job> current_;
  nlohmann::ordered_json lastView_;  // a job loaded from the database, until a new one
  std::condition_variable idle_;     // signalled when a job's run or the watch after Load ends
  Context loadCtx_;                  // ends the watch after Load at Stop
  bool watching_ = false;            // the watch after Load runs (guarded by mu_)
  bool stopping_ = false;            // Stop has begun (guarded by mu_)
  std::string lastID_;               // the last job's ID (guarded by mu_)
  Probe probe_;                      // guarded by mu_

  boost::asio::thread_pool writer_{1};  // database writes, in order, off the I/O thread
};

// Whether the fixture section differs between two configuration documents.
[[nodiscard]] bool configLost(const nlohmann::json& before, const nlohmann::json& after);

}  // namespace corvane::ota
