#include "ota/runner.hpp"

#include <boost/asio.hpp>
#include <set>

#include "common/asio_wait.hpp"
#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "common/utf8.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::ota {

namespace asio = boost::asio;
using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
template <typename T>
using Task = asio::awaitable<T>;

namespace {

constexpr int kAttempts = 3;
constexpr uint32_t kSettleUptime = 1800;
constexpr const char* kStoppedDuring = "the manager stopped during the update";
constexpr const char* kCancelledAfterSend = "cancelled after the image was sent; not verified";
// Kept as strings: GCC 12 at -O2 warns falsely (-Warray-bounds) on a literal pushed into a
// vector of strings inside these lambdas.
const std::string kNoReboot = "could not reboot before flashing";
const std::string kConfigLostWarning =
    "the configuration did not survive the update and needs pushing again";

// Optional keys are left out when empty. Load and settleLoaded read "mac", "phase" and "error"
// back from the stored text, so a renamed key would break recovery of jobs already saved.
OJson targetJSON(const Target& t) {
  OJson j;
  j["mac"] = t.MAC;
  j["label"] = t.Label;
  j["phase"] = t.Phase;
  j["percent"] = t.Percent;
  j["attempts"] = t.Attempts;
  if (!t.Error.empty()) j["error"] = t.Error;
  if (!t.Warnings.empty()) j["warnings"] = t.Warnings;
  if (!t.FromVersion.empty()) j["from_version"] = t.FromVersion;
  if (t.ConfigLost) j["config_lost"] = true;
  return j;
}

bool sameVersion(std::string_view a, std::string_view b) {
  // A blank version has no numbers and could compare equal to 0.0.0, so a device that reports none
  // must not count as matching. Only a is tested, which is why callers pass the device's version
  // first.
  return !trim(a).empty() && firmware::CompareVersions(a, b) == 0;
}

// A flag of a device's answer, whichever way its firmware writes it: true, 1, "1", "true".
bool flagOf(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>() != 0;
  if (j.is_string()) {
    const std::string v = toLower(trim(j.get<std::string>()));
    return v == "1" || v == "true" || v == "yes" || v == "on";
  }
  return false;
}

// A count of a device's answer: a number, or a text of digits; anything else 0.
int64_t countOf(const json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) return int64_t(std::min<uint64_t>(j.get<uint64_t>(), INT64_MAX));
  if (j.is_number_float()) {
    const double d = j.get<double>();
    return d > 0 && d < 9e18 ? int64_t(d) : 0;
  }
  if (j.is_string()) {
    const std::string v(trim(j.get<std::string>()));
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), ::isdigit)) return 0;
    return std::stoll(v);
  }
  return 0;
}

struct Counts {
  int done = 0, failed = 0, pending = 0;
};

Counts countOf(const std::vector<Target>& ts) {
  Counts c;
  for (const auto& t : ts) {
    if (t.Phase == "done")
      ++c.done;
    else if (t.Phase == "failed" || t.Phase == "skipped")
      ++c.failed;
    else
      ++c.pending;
  }
  return c;
}

}  // namespace

// Compares the "fixture" section alone. When either side has none there is nothing to compare, and
// the answer is false.
bool configLost(const json& before, const json& after) {
  if (!before.is_object() || !after.is_object() || !before.contains("fixture") ||
      !after.contains("fixture"))
    return false;
  // nlohmann::json keeps object keys sorted: equal dumps are equal sections.
  return before["fixture"].dump() != after["fixture"].dump();
}

struct Runner::Job {
  std::string ID;
  firmware::Image Image;
  std::vector<Target> Targets;
  int Concurrency = 2;
  bool Canary = true;
  bool Force = false;
  std::optional<int> HaltAfter;
  std::string State = "running";
  Time Started;
  Time Finished;

  Notify notify;
  Context ctx;  // the job's own: cancelled by Cancel and Stop
  bool managerStopping = false;
  bool writeQueued = false;    // a store of the view waits for the writer
  std::set<std::string> busy;  // groups of the devices being flashed
  // Counts targets that ended as "failed"; skipped ones do not count towards HaltAfter.
  int failures = 0;
  std::string haltReason;                       // set once the rest must not start
  std::shared_ptr<asio::steady_timer> changed;  // woken when a slot or group frees
  // Cleared by the completion handler once the run coroutine is over, later than State becomes
  // "finished". Start's busy check and Stop's wait go by this flag, not by State.
  bool running = true;

  OJson view() const {
    OJson v;
    v["id"] = ID;
    v["image"] = firmware::imageJSON(Image);
    v["targets"] = OJson::array();
    for (const auto& t : Targets) v["targets"].push_back(targetJSON(t));
    const Counts c = countOf(Targets);
    v["concurrency"] = Concurrency;
    v["canary"] = Canary;
    v["force"] = Force;
    if (HaltAfter) v["halt_after"] = *HaltAfter;
    v["state"] = State;
    v["started"] = formatRFC3339(Started);
    v["finished"] = formatRFC3339(Finished);
    v["done"] = c.done;
    v["failed"] = c.failed;
    v["pending"] = c.pending;
    // The manager's stop cut it: the next start examines it as it would a crashed job.
    if (managerStopping && State == "finished") v["stopped"] = true;
    return v;
  }

  // Target i's change, with what the page tallies.
  OJson targetUpdate(size_t i) const {
    OJson u;
    u["id"] = ID;
    u["index"] = i;
    u["target"] = targetJSON(Targets[i]);
    const Counts c = countOf(Targets);
    u["state"] = State;
    u["done"] = c.done;
    u["failed"] = c.failed;
    u["pending"] = c.pending;
    return u;
  }
};

Runner::Runner(devclient::Pool& pool, device::Registry& reg, store::DB& db, firmware::Catalog& cat,
               asio::any_io_executor ex, Logger log, const Clock& clock, Options opts)
    : pool_(pool),
      reg_(reg),
      db_(db),
      cat_(cat),
      ex_(std::move(ex)),
      log_(std::move(log)),
      clock_(clock),
      opts_(opts) {}

Runner::~Runner() {
  Stop(std::chrono::milliseconds(0));
}

void Runner::Load() {
  auto text = db_.LastOTAJob();
  if (!text) return;
  auto v = decodeOrderedJSON(*text);
  if (!v || !v->is_object()) return;
  OJson view = std::move(*v);
  bool changed = false;
  std::vector<std::string> watch;
  const bool crashed = view.value("state", "") == "running";
  const bool stopped = view.value("stopped", false);
  if ((crashed || stopped) && view["targets"].is_array() && view["image"].is_object()) {
    const std::string version = view["image"].value("version", "");
    int done = 0, failed = 0;
    for (auto& t : view["targets"]) {
      if (!t.is_object()) continue;
      const std::string phase = t.value("phase", "");
      const bool cut = (phase != "done" && phase != "failed" && phase != "skipped") ||
                       (phase == "skipped" && t.value("error", "") == kStoppedDuring);
      if (cut) {
        auto d = reg_.Get(t.value("mac", ""));
        // A device that ran the version at the start proves nothing by running it now.
        const bool wasOn = sameVersion(t.value("from_version", ""), version);
        if (!wasOn && d && sameVersion(d->FW, version)) {
          t["phase"] = "done";
          t["percent"] = 100;
          t.erase("error");
        } else {
          t["phase"] = "skipped";
          t["error"] = kStoppedDuring;
          if (!wasOn) watch.push_back(t.value("mac", ""));
        }
        // A stop recorded its skips already; a crash recorded nothing.
        if (crashed || t["phase"] == "done")
          recordEvent(t["phase"] == "done" ? device::kInfo : device::kWarn, t.value("mac", ""),
                      "ota." + t["phase"].get<std::string>(), t.value("error", ""));
      }
      (t["phase"] == "done" ? done : failed)++;
    }
    view["state"] = "finished";
    if (crashed) view["finished"] = formatRFC3339(clock_.now());
    view.erase("stopped");
    view["done"] = done;
    view["failed"] = failed;
    view["pending"] = 0;
    changed = true;
  }
  {
    std::lock_guard lock(mu_);
    lastView_ = view;
    lastID_ = view.value("id", "");
  }
  if (changed) persist(view.value("id", ""), encodeJSON(view));
  if (watch.empty()) return;
  {
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  asio::co_spawn(ex_, settleLoaded(std::move(watch), view["image"].value("version", "")),
                 [this](std::exception_ptr) {
                   // Signalled under the lock: Stop may free the runner once it sees it.
                   std::lock_guard lock(mu_);
                   watching_ = false;
                   idle_.notify_all();
                 });
}

Task<void> Runner::settleLoaded(std::vector<std::string> macs, std::string version) {
  constexpr auto kWatch = 60s;
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (!macs.empty() && std::chrono::steady_clock::now() < until) {
    if (!co_await sleepFor(loadCtx_, opts_.tick)) co_return;
    std::vector<std::string> back;
    std::erase_if(macs, [&](const std::string& mac) {
      auto d = reg_.Get(mac);
      if (!d || d->State != device::State::Online || !sameVersion(d->FW, version)) return false;
      back.push_back(mac);
      return true;
    });
    if (back.empty()) continue;
    std::string id, text;
    {
      std::lock_guard lock(mu_);
      if (current_ || lastView_.is_null()) co_return;  // a new job replaced it
      for (auto& t : lastView_["targets"]) {
        if (std::find(back.begin(), back.end(), t.value("mac", "")) == back.end()) continue;
        t["phase"] = "done";
        t["percent"] = 100;
        t.erase("error");
        lastView_["done"] = lastView_.value("done", 0) + 1;
        lastView_["failed"] = lastView_.value("failed", 0) - 1;
      }
      id = lastView_.value("id", "");
      text = encodeJSON(lastView_);
    }
    for (const auto& mac : back)
      recordEvent(device::kInfo, mac, "ota.done",
                  fmt::format("back on {} after the manager restarted", version));
    persist(id, text);
  }
}

void Runner::SetProbe(Probe p) {
  std::lock_guard lock(mu_);
  probe_ = std::move(p);
}

Result<OJson> Runner::Start(const firmware::Image& img, StartRequest req, Notify notify) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrStopping);
  }
  if (auto v = cat_.Verify(img); !v) return fail(v.error());
  auto job = std::make_shared<Job>();
  job->Image = img;
  job->Started = clock_.now();
  job->Concurrency = req.concurrency <= 0 ? 2 : std::min(req.concurrency, 4);
  job->Canary = req.canary;
  job->Force = req.force;
  job->HaltAfter = req.haltAfter;
  job->notify = std::move(notify);
  job->changed = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  std::set<std::string> seen;
  for (const auto& mac : req.macs) {
    // A device named twice is flashed once.
    if (!seen.insert(toLower(mac)).second) continue;
    Target t;
    t.MAC = mac;
    if (auto d = reg_.Get(mac)) {
      t.MAC = d->MAC;
      t.Label = d->Label();
      t.FromVersion = d->FW;
      t.onVersionAtStart = sameVersion(d->FW, img.Version);
    }
    t.groups = db_.GroupIDsOf(t.MAC);
    job->Targets.push_back(std::move(t));
  }
  {
    // The check and making the job current under one lock: two starts at once give one job.
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrStopping);
    if (current_ && current_->running) return fail(ErrBusy);
    // The start's second, and a count when another job took that second already: one record
    // per job.
    const std::string id = fmt::format(
        "ota-{}",
        std::chrono::duration_cast<std::chrono::seconds>(job->Started.time_since_epoch()).count());
    job->ID = id;
    if (lastID_ == id || lastID_.starts_with(id + "-")) {
      int n = 1;
      if (lastID_.size() > id.size()) {
        try {
          n = std::stoi(lastID_.substr(id.size() + 1));
        } catch (const std::exception&) {
          n = 1;
        }
      }
      job->ID = fmt::format("{}-{}", id, n + 1);
    }
    lastID_ = job->ID;
    current_ = job;
    lastView_ = nullptr;
  }
  OJson view;
  {
    std::lock_guard lock(mu_);
    view = job->view();
  }
  persist(job->ID, encodeJSON(view));
  asio::co_spawn(ex_, run(job), [this, job](std::exception_ptr e) {
    if (e) {
      // Each target's faults are caught in its flash; this is the job's own bookkeeping.
      log_.error("ota run failed", {{"job", job->ID}});
      std::lock_guard lock(mu_);
      job->State = "finished";
      job->Finished = clock_.now();
    }
    if (e) persistJob(job);
    // Signalled under the lock: Stop may free the runner once it sees it.
    std::lock_guard lock(mu_);
    job->running = false;
    idle_.notify_all();
  });
  return view;
}

// Prefers the job started in this process, running or finished, then the restored view. With
// neither the result is a JSON null.
OJson Runner::Current() const {
  std::lock_guard lock(mu_);
  if (current_) return current_->view();
  return lastView_;
}

void Runner::Cancel() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    job = current_;
  }
  // Cancelled after mu_ is released, so callbacks tied to the context do not run under the lock.
  // This does not wait: a flash in progress ends at its next check of the context, and workers
  // skip what is unclaimed.
  if (job) job->ctx.cancel();
}

void Runner::Stop(std::chrono::milliseconds limit) {
  loadCtx_.cancel();
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    probe_ = nullptr;
    std::shared_ptr<Job> job = current_;
    if (job && job->running) {
      job->managerStopping = true;
      lock.unlock();
      job->ctx.cancel();
      lock.lock();
    }
    idle_.wait_for(lock, limit, [&] { return !watching_ && !(job && job->running); });
  }
  writer_.join();
}

void Runner::persist(std::string id, std::string view) {
  asio::post(writer_, [this, id = std::move(id), view = std::move(view)] {
    if (auto r = db_.SaveOTAJob(id, view); !r)
      log_.error("store the update", {{"job", id}, {"err", r.error()}});
  });
}

void Runner::recordEvent(std::string_view level, std::string mac, std::string kind,
                         std::string msg) {
  // The task runs after the caller has returned, so level is copied out of its view and the
  // strings are moved in. The event's time is taken when the task runs.
  asio::post(writer_, [this, level = std::string(level), mac = std::move(mac),
                       kind = std::move(kind), msg = std::move(msg)]() mutable {
    device::Event e;
    e.TS = clock_.now();
    e.Level = std::move(level);
    e.MAC = std::move(mac);
    e.Kind = std::move(kind);
    e.Msg = std::move(msg);
    if (auto r = db_.AppendEvent(e); !r)
      log_.warn("event append failed", {{"err", r.error()}, {"kind", e.Kind}});
  });
}

void Runner::persistJob(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    if (job->writeQueued) return;
    job->writeQueued = true;
  }
  asio::post(writer_, [this, job] {
    std::string id, text;
    {
      std::lock_guard lock(mu_);
      job->writeQueued = false;
      id = job->ID;
      text = encodeJSON(job->view());
    }
    if (auto r = db_.SaveOTAJob(id, text); !r)
      log_.error("store the update", {{"job", id}, {"err", r.error()}});
  });
}

void Runner::change(const std::shared_ptr<Job>& job, size_t i,
                    const std::function<void(Target&)>& f, bool quiet) {
  OJson update;
  {
    std::lock_guard lock(mu_);
    f(job->Targets[i]);
    if (quiet) return;
    update = job->targetUpdate(i);
  }
  persistJob(job);
  if (job->notify) job->notify(Update{"ota.target", update});
}

void Runner::changeJob(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& f) {
  OJson view;
  {
    std::lock_guard lock(mu_);
    f(*job);
    view = job->view();
  }
  persistJob(job);
  if (job->notify) job->notify(Update{"ota", view});
}

void Runner::end(const std::shared_ptr<Job>& job, size_t i, std::string phase, std::string error) {
  std::string mac;
  {
    std::lock_guard lock(mu_);
    if (phase == "failed") ++job->failures;
    mac = job->Targets[i].MAC;
  }
  // Recorded before it is published: the record stands even when publishing fails.
  recordEvent(phase == "done"     ? device::kInfo
              : phase == "failed" ? device::kError
                                  : device::kWarn,
              mac, "ota." + phase,
              phase == "done" ? fmt::format("updated to {}", job->Image.Version) : error);
  change(job, i, [&](Target& t) {
    t.Phase = phase;
    t.Error = error;
    if (phase == "done") t.Percent = 100;
  });
}

Task<void> Runner::run(std::shared_ptr<Job> job) {
  if (job->notify) {
    OJson view;
    {
      std::lock_guard lock(mu_);
      view = job->view();
    }
    job->notify(Update{"ota", view});
  }
  // The canary: the first device alone when there are more than three.
  if (job->Canary && job->Targets.size() > 3) {
    {
      std::lock_guard lock(mu_);
      job->Targets[0].claimed = true;
    }
    co_await flashGuarded(job, 0);
    std::lock_guard lock(mu_);
    if (job->Targets[0].Phase == "failed") job->haltReason = "stopped: the first device failed";
  }
  // The workers: each takes the next target whose groups are free.
  const size_t workers = size_t(std::max(1, job->Concurrency));
  auto left = std::make_shared<size_t>(workers);
  auto allDone = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  for (size_t w = 0; w < workers; ++w)
    asio::co_spawn(ex_, worker(job), [this, job, left, allDone](std::exception_ptr e) {
      if (e) log_.error("ota worker failed", {{"job", job->ID}});
      if (--*left == 0) allDone->cancel();
    });
  if (*left > 0) co_await allDone->async_wait(asio::as_tuple(asio::use_awaitable));
  changeJob(job, [&](Job& j) {
    j.State = "finished";
    j.Finished = clock_.now();
  });
}

Task<void> Runner::worker(std::shared_ptr<Job> job) {
  auto reg =
      job->ctx.onCancel([t = job->changed, ex = ex_] { asio::post(ex, [t] { t->cancel(); }); });
  for (;;) {
    std::optional<size_t> pick;
    std::vector<size_t> toSkip;
    std::string skipWhy;
    bool remaining = false;
    {
      std::lock_guard lock(mu_);
      std::string halt = job->haltReason;
      if (halt.empty() && job->HaltAfter && job->failures >= *job->HaltAfter)
        halt = job->haltReason = fmt::format("stopped: {} devices failed", job->failures);
      if (halt.empty() && job->ctx.done())
        halt = job->managerStopping ? kStoppedDuring : "cancelled";
      for (size_t i = 0; i < job->Targets.size(); ++i) {
        Target& t = job->Targets[i];
        if (t.claimed) continue;
        if (!halt.empty()) {
          t.claimed = true;
          toSkip.push_back(i);
          continue;
        }
        remaining = true;
        bool free = std::none_of(t.groups.begin(), t.groups.end(),
                                 [&](const std::string& g) { return job->busy.contains(g); });
        if (free) {
          t.claimed = true;
          job->busy.insert(t.groups.begin(), t.groups.end());
          pick = i;
          break;
        }
      }
      skipWhy = halt;
    }
    for (size_t i : toSkip) {
      try {
        end(job, i, "skipped", skipWhy);
      } catch (const std::exception& e) {
        log_.error("ota target", {{"job", job->ID}, {"err", validUTF8(e.what())}});
      }
    }
    if (pick) {
      co_await flashGuarded(job, *pick);
      {
        std::lock_guard lock(mu_);
        for (const auto& g : job->Targets[*pick].groups) job->busy.erase(g);
      }
      // Whoever waits for a group or a failure count looks again.
      job->changed->cancel();
      continue;
    }
    if (!remaining) co_return;
    // Every remaining target shares a group with one being flashed: wait for a change.
    co_await job->changed->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> Runner::flashGuarded(std::shared_ptr<Job> job, size_t i) {
  std::string fault;
  try {
    co_await flash(job, i);
    co_return;
  } catch (const std::exception& e) {
    fault = validUTF8(e.what());
  } catch (...) {
    fault = "unknown error";
  }
  // One target's fault ends that target, never the others: they go on, and the caller frees
  // its groups and wakes the workers waiting for them.
  std::string mac;
  {
    std::lock_guard lock(mu_);
    mac = job->Targets[i].MAC;
  }
  log_.error("ota target failed", {{"job", job->ID}, {"mac", mac}, {"err", fault}});
  try {
    end(job, i, "failed", fmt::format("internal error: {}", fault));
  } catch (const std::exception& e) {
    // Even publishing failed: the target's record is set, the stream misses this change.
    log_.error("ota target failed", {{"job", job->ID}, {"mac", mac}, {"err", validUTF8(e.what())}});
  }
}

Task<void> Runner::flash(std::shared_ptr<Job> job, size_t i) {
  for (int n = 1; n <= kAttempts; ++n) {
    change(job, i, [&](Target& t) {
      t.Attempts = n;
      t.Error.clear();
    });
    auto r = co_await attempt(job, i);
    if (r) {
      end(job, i, "done", "");
      co_return;
    }
    if (job->ctx.done()) {
      bool accepted;
      {
        std::lock_guard lock(mu_);
        accepted = job->Targets[i].accepts > 0;
      }
      // A stop of the manager reads as such whatever the target reached: the next start
      // looks at the device again.
      end(job, i, "skipped",
          job->managerStopping ? kStoppedDuring
          : accepted           ? kCancelledAfterSend
                               : "cancelled");
      co_return;
    }
    std::string err = validUTF8(r.error().message());
    log_.warn("ota attempt failed", {{"mac", job->Targets[i].MAC}, {"attempt", n}, {"err", err}});
    if (n == kAttempts) {
      end(job, i, "failed", err);
      co_return;
    }
    change(job, i, [&](Target& t) { t.Error = err; });
    if (!co_await sleepFor(job->ctx, opts_.pause)) {
      end(job, i, "skipped", job->managerStopping ? kStoppedDuring : "cancelled");
      co_return;
    }
  }
}

// Judges by the registry's record alone, without network traffic. Force overrides an unreported
// build, an equal version and a weak signal, but not an unreachable device or a build known to
// differ.
Result<> Runner::preflightLocal(const Job& job, const device::Device& d,
                                std::vector<std::string>& warn) {
  if (d.Planned || !d.Reachable() || !d.LastIP.valid())
    return fail("device is {}", device::stateText(d.State));
  if (!d.FWBase.empty() && d.FWBase != job.Image.FWBase)
    return fail("this image is for {} but the device is {}", job.Image.FWBase, d.FWBase);
  if (d.FWBase.empty() && !job.Force)
    return fail(
        "this firmware does not report which build it takes (pre-2.23.15); confirm the image is "
        "right and force the update");
  if (!job.Force && sameVersion(d.FW, job.Image.Version))
    return fail("already on {}", job.Image.Version);
  // Applies off Ethernet only, and an RSSI of 0 is taken as no reading. At -90 dBm the flash is
  // refused, or only warned about when forced; -85 and -80 warn, and -78 passes without a word.
  if (d.LastMode != "ETH" && d.RSSI != 0) {
    if (d.RSSI < -85 && !job.Force)
      return fail("signal is {} dBm, too weak to flash safely", d.RSSI);
    if (d.RSSI < -78) warn.push_back(fmt::format("weak signal ({} dBm)", d.RSSI));
  }
  return {};
}

Task<Result<device::Device>> Runner::waitFor(const Job& job, const device::Device& d,
                                             std::chrono::milliseconds limit,
                                             std::function<bool(const device::Device&)> ok) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  auto nextProbe = start + opts_.probeEvery;
  for (;;) {
    if (!co_await sleepFor(job.ctx, opts_.tick))
      co_return fail(job.ctx.err().value_or(ErrCanceled));
    if (auto x = reg_.Get(d.MAC); x && ok(*x)) co_return *x;
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) co_return fail("timed out");
    // Asked directly, a device that is back answers within a moment; the next wave could
    // be 15 s away.
    if (now >= nextProbe) {
      nextProbe = now + opts_.probeEvery;
      Probe probe;
      {
        std::lock_guard lock(mu_);
        probe = probe_;
      }
      if (probe && d.LastIP.valid()) probe(d.LastIP);
    }
  }
}

Task<Result<>> Runner::attempt(std::shared_ptr<Job> job, size_t i) {
  std::string mac;
  int acceptsBefore;
  {
    std::lock_guard lock(mu_);
    mac = job->Targets[i].MAC;
    acceptsBefore = job->Targets[i].accepts;
  }
  change(job, i, [&](Target& t) {
    t.Phase = "preflight";
    t.Percent = 0;
    t.Warnings.clear();
  });
  auto r = co_await attemptSteps(job, i, mac);
  if (r || job->ctx.done() || acceptsBefore == 0) co_return r;
  int acceptsAfter;
  {
    std::lock_guard lock(mu_);
    acceptsAfter = job->Targets[i].accepts;
  }
  // The device took the image in an earlier attempt and has not been heard on it since;
  // what this attempt met before its own upload (an offline device, no connection) follows.
  if (acceptsAfter == acceptsBefore)
    co_return fail("did not come back on {} after it took the image; then: {}", job->Image.Version,
                   r.error().message());
  co_return r;
}

Task<Result<>> Runner::attemptSteps(std::shared_ptr<Job> job, size_t i, std::string mac) {
  const std::string version = job->Image.Version;
  auto found = reg_.Get(mac);
  if (!found) co_return fail("device is not in the registry");
  device::Device d = *found;
  bool accepted, wasOn;
  {
    std::lock_guard lock(mu_);
    accepted = job->Targets[i].accepts > 0;
    wasOn = job->Targets[i].onVersionAtStart;
  }
  // An earlier attempt's upload was accepted and the device came back on the image late:
  // that is done. Not for a device that ran the version before: that proves nothing.
  if (accepted && !wasOn && d.State == device::State::Online && sameVersion(d.FW, version))
    co_return Result<>{};

  std::vector<std::string> warnings;
  if (auto p = preflightLocal(*job, d, warnings); !p) co_return fail(p.error());
  auto status = co_await pool_.GetJSON(job->ctx.withTimeout(10s), d.MAC, d.LastIP, "/api/status");
  if (status && status->is_object()) {
    // Read by type: firmware versions write these as booleans, numbers or texts.
    if (auto a = status->find("dmx_active"); a != status->end() && !job->Force && flagOf(*a))
      co_return fail("the device is receiving DMX right now; it will go dark for the whole flash");
    if (auto heap = status->find("heap_free"); heap != status->end()) {
      const int64_t h = countOf(*heap);
      if (h >= 1 && h <= 39999) warnings.push_back(fmt::format("low memory ({} bytes free)", h));
    }
  }
  auto config = co_await pool_.Config(job->ctx.withTimeout(20s), d.MAC, d.LastIP);
  if (config) {
    // Kept as the device's snapshot too: undo can push back what an update lost.
    recordEvent(device::kInfo, d.MAC, "config.snapshot",
                config->dump(-1, ' ', false, json::error_handler_t::replace));
  } else {
    warnings.push_back(
        "could not read the configuration first, so it cannot be checked afterwards");
  }
  change(job, i, [&](Target& t) {
    t.Warnings = warnings;
    t.snapshot = config ? *config : json();
  });

  // Settle: a device up for half an hour or more is rebooted first.
  if (d.UptimeSec >= kSettleUptime) {
    change(job, i, [&](Target& t) { t.Phase = "settling"; });
    const uint32_t before = d.UptimeSec;
    if (auto rs = co_await pool_.Restart(job->ctx.withTimeout(10s), d.MAC, d.LastIP); !rs) {
      change(job, i, [&](Target& t) { t.Warnings.push_back(kNoReboot); });
    } else {
      std::function<bool(const device::Device&)> rebooted = [&](const device::Device& x) {
        return x.State == device::State::Online && x.UptimeSec < before;
      };
      auto back = co_await waitFor(*job, d, opts_.settleLimit, rebooted);
      if (!back)
        co_return fail(wrap(back.error(), "device did not come back after the preparatory reboot"));
      d = *back;
    }
  }

  change(job, i, [&](Target& t) {
    t.Phase = "uploading";
    t.Percent = 0;
  });
  // Named, not a temporary inside the co_await: this compiler destroys such temporaries
  // twice.
  devclient::Pool::Progress progress = [this, job, i](int64_t sent, int64_t total) {
    if (total <= 0) return;
    change(
        job, i, [&](Target& t) { t.Percent = int(sent * 100 / total); }, true);
  };
  const std::string path = cat_.PathOf(job->Image);
  auto up = co_await pool_.UploadFirmware(job->ctx, d.MAC, d.LastIP, progress, path, d.FW,
                                          job->Image.SHA256);
  // Refused, cut off, or never answered: a failed attempt, whatever the registry says next.
  if (!up) co_return fail(up.error());
  const Time uploadEnd = clock_.now();
  // A reply shows a reboot when its uptime is lower than the device would show at that
  // moment had it kept running since its last reply before the upload (whole seconds,
  // rounded down, so a device that kept running never reads lower).
  const uint32_t upBefore = d.UptimeSec;
  const Time seenBefore = d.LastSeen;
  auto rebootedSince = [upBefore, seenBefore](const device::Device& x) {
    const int64_t grown =
        x.LastSeen > seenBefore
            ? std::chrono::duration_cast<std::chrono::seconds>(x.LastSeen - seenBefore).count()
            : 0;
    return int64_t(x.UptimeSec) < int64_t(upBefore) + grown;
  };
  change(job, i, [&](Target& t) {
    ++t.accepts;
    t.Phase = "rebooting";
    t.Percent = 100;
  });

  // Verify: heard after the upload, rebooted, on the image's version.
  change(job, i, [&](Target& t) { t.Phase = "verifying"; });
  bool away = false;
  std::function<bool(const device::Device&)> onImage = [&](const device::Device& x) {
    if (x.State == device::State::Offline) away = true;
    return x.State == device::State::Online && x.LastSeen > uploadEnd &&
           (rebootedSince(x) || away) && sameVersion(x.FW, version);
  };
  auto back = co_await waitFor(*job, d, opts_.verifyLimit, onImage);
  if (!back) {
    if (auto now = reg_.Get(d.MAC); now && now->State == device::State::Online &&
                                    now->LastSeen > uploadEnd && !trim(now->FW).empty() &&
                                    !sameVersion(now->FW, version))
      co_return fail(
          "wrote {}, but the device came back on {}: it accepted the image and then booted the old "
          "one, which points at the image or the partition table on the device rather than at the "
          "transfer",
          version, now->FW);
    co_return fail("did not come back on {} within {}: {}", version,
                   formatDuration(opts_.verifyLimit), back.error().message());
  }
  if (config) {
    if (auto after = co_await pool_.Config(job->ctx.withTimeout(20s), back->MAC, back->LastIP);
        after && configLost(*config, *after)) {
      change(job, i, [&](Target& t) {
        t.ConfigLost = true;
        t.Warnings.push_back(kConfigLostWarning);
      });
    }
  }
  co_return Result<>{};
}

}  // namespace corvane::ota
