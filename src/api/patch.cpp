/*
 * Serves the fleet patch and the patch table from two caches, and writes single table rows to
 * devices. A read asks cached() for a value, which returns the stored one, joins the running build
 * or spawns a new one; builds read the devices through the pool and encode their JSON once.
 * Responses then point into the shared build instead of copying it. A row write reads the device's
 * configuration, derives the document to send, records a snapshot, applies the change and finally
 * drops both caches so that the next read sees it.
 */
#include "api/patch.hpp"

#include <boost/asio.hpp>
#include <ctime>

#include "api/config_rules.hpp"
#include "api/held.hpp"
#include "api/patch_rules.hpp"
#include "api/traffic.hpp"
#include "artnet/artnet.hpp"
#include "common/asio_wait.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "devclient/pool.hpp"
#include "device/registry.hpp"
#include "patch/patch.hpp"
#include "store/db.hpp"

namespace corvane::api {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Counted from the server's context at the start of a build, for the patch and the table alike.
constexpr auto kBuildLimit = 60s;
// One limit for the whole row write: reading the configuration, reading the personalities and
// applying the change share these 20 seconds.
constexpr auto kWriteLimit = 20s;
constexpr auto kPatchMaxAge = 30s;
constexpr auto kTableMaxAge = 20s;

// One build in progress: its result once done ends.
template <typename T>
struct Flight {
  // Used as a one-time signal: cancelling it means the build has ended, well or not, and wakes the
  // waiters.
  Context done;
  // Written before done is cancelled and read only after; null when the build threw.
  std::shared_ptr<const T> result;
};

// A cached value, the build in progress, and a generation that every drop moves on.
template <typename T>
struct Cache {
  std::mutex mu;
  std::shared_ptr<const T> value;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<Flight<T>> flight;
  // Compared at the end of a build with its value at the start, to tell whether a drop came in
  // between.
  uint64_t generation = 0;

  // Clearing the flight as well makes the next request start a new build instead of joining one
  // that may have read the devices before the write. The running build holds its own pointer to
  // the flight, so its waiters still get a result.
  void drop() {
    std::lock_guard lock(mu);
    value.reset();
    flight.reset();
    ++generation;
  }
};

// Lets the patch builder read devices through the pool without depending on it. The pool is only
// referenced and must outlive the reader.
class PoolReader final : public patch::Reader {
 public:
  explicit PoolReader(devclient::Pool& p) : pool_(p) {}
  Task<Result<json>> Config(Context ctx, std::string mac, IPv4 addr) override {
    return pool_.Config(std::move(ctx), std::move(mac), addr);
  }
  Task<Result<json>> DMXMap(Context ctx, std::string mac, IPv4 addr) override {
    return pool_.DMXMap(std::move(ctx), std::move(mac), addr);
  }

 private:
  devclient::Pool& pool_;
};

// What the Art-Net listener saw on a universe; nothing without one.
class TrafficOracle final : public patch::Traffic {
 public:
  explicit TrafficOracle(const TrafficAPI& t) : traffic_(t) {}
  patch::Sharing Shared(int64_t universe) const override {
    return traffic_.withListener([&](const artnet::Listener* l) -> patch::Sharing {
      // The range is checked before the narrowing to int: 4294967297 would otherwise typically
      // turn into universe 1 and report that one's traffic.
      if (l == nullptr || universe < 0 || universe > std::numeric_limits<int>::max()) return {};
      auto s = l->Shared(int(universe));
      return {s.shared, s.transport};
    });
  }

 private:
  const TrafficAPI& traffic_;
};

}  // namespace

// Defined here so that the header needs neither the cache templates nor their mutexes.
struct PatchAPI::Caches {
  Cache<PatchBuild> patch;
  Cache<TableBuild> table;
};

PatchAPI::PatchAPI(const Env& env, const TrafficAPI& traffic, const HeldSettings& held)
    : env_(env), traffic_(traffic), held_(held), caches_(std::make_unique<Caches>()) {}

// Defaulted here because unique_ptr needs the complete Caches type to delete it.
PatchAPI::~PatchAPI() = default;

void PatchAPI::Routes(Router& r) {
  r.async("GET", "/api/patch", this, &PatchAPI::getPatch);
  r.async("GET", "/api/patch/sheet.csv", this, &PatchAPI::getPatchSheet);
  r.async("GET", "/api/patchtable", this, &PatchAPI::getPatchTable);
  r.async("PUT", "/api/patchtable/{mac}", this, &PatchAPI::putPatchTableRow);
}

void PatchAPI::dropCaches() {
  caches_->patch.drop();
  caches_->table.drop();
}

namespace {

// The cached value unless refresh is asked or it is older than maxAge; else the result of
// the build in progress, or of a new one started with build(). Null when ctx ends first.
template <typename T, typename Build>
Task<std::shared_ptr<const T>> cached(Cache<T>& cache, Context ctx, bool refresh,
                                      std::chrono::seconds maxAge, boost::asio::any_io_executor ex,
                                      Build build) {
  // The flight is held by this request too, so its result stays readable after the cache has let
  // go of it.
  std::shared_ptr<Flight<T>> flight;
  {
    // The lock spans the lookup and the registration of the new flight, so two requests that miss
    // together cannot both start a build. Nothing is awaited while it is held.
    std::lock_guard lock(cache.mu);
    auto now = std::chrono::steady_clock::now();
    // A value exactly maxAge old is still served. A refresh skips the stored value only; it still
    // joins a build that is already running.
    if (!refresh && cache.value && now - cache.at <= maxAge) co_return cache.value;
    flight = cache.flight;
    if (!flight) {
      flight = std::make_shared<Flight<T>>();
      cache.flight = flight;
      // Taken under the same lock that registers the flight, so a drop from here on is noticed
      // when the build ends.
      const uint64_t generation = cache.generation;
      // The coroutine lambda captures nothing and takes its state as parameters: those are kept in
      // the coroutine frame, while captures would vanish with the temporary closure. The cache
      // goes in by reference and has to outlive the build.
      boost::asio::co_spawn(
          ex,
          [](Cache<T>& cache, std::shared_ptr<Flight<T>> flight, uint64_t generation,
             Build build) -> Task<void> {
            std::shared_ptr<const T> result;
            try {
              result = std::make_shared<const T>(co_await build());
            } catch (const std::exception&) {
              // A failed build still has to reach the signal below, or its waiters would sleep
              // until their own requests end. They get null instead.
              result = nullptr;
            }
            {
              std::lock_guard lock(cache.mu);
              // Keeps the value only if no drop came in between. A build started at generation 3
              // that ends at generation 4 serves its waiters but is not stored, as it may show
              // devices as they were before the write.
              if (cache.generation == generation && result) {
                cache.value = result;
                cache.at = std::chrono::steady_clock::now();
              }
              // After a drop a newer build may be registered here; clearing that one would let a
              // further request start a third.
              if (cache.flight == flight) cache.flight.reset();
            }
            // The result must be in place before the signal: a waiter reads it as soon as done is
            // set.
            flight->result = std::move(result);
            flight->done.cancel();
          }(cache, flight, generation, std::move(build)),
          boost::asio::detached);
    }
  }
  // Wait for the build or the end of the request, whichever comes first.
  Context either = ctx.child();
  // Ties the end of the build to the child context, so one sleep is woken by either event. The
  // registration has to live until the wait is over. The loop tests both contexts again because
  // the sleep may also just run out after its hour.
  auto reg = flight->done.onCancel([either] { either.cancel(); });
  while (!flight->done.done() && !ctx.done()) co_await sleepFor(either, std::chrono::hours(1));
  // Null means either that the request ended first or that the build failed; callers cannot tell
  // which from the pointer.
  co_return flight->done.done() ? flight->result : nullptr;
}

}  // namespace

// Shared by the JSON view and the CSV sheet, so both come from the same cached fleet.
Task<Result<std::shared_ptr<const PatchAPI::PatchBuild>>> PatchAPI::buildPatch(
    const HttpRequest& r) {
  if (env_.pool == nullptr) co_return fail("device client not configured");
  const bool refresh = r.param("refresh") == "1";
  auto built = co_await cached(
      caches_->patch, r.ctx, refresh, kPatchMaxAge, *env_.exec, [this]() -> Task<PatchBuild> {
        // Reader and oracle live in the build's own coroutine frame, so they stay valid across the
        // await even when the request that started it is gone.
        PoolReader reader(*env_.pool);
        TrafficOracle traffic(traffic_);
        auto fleet = co_await patch::BuildWithTraffic(env_.ctx.withTimeout(kBuildLimit), reader,
                                                      env_.reg.List(), traffic, env_.clock.now());
        // Encoded first, because the fleet is moved into its shared pointer right after.
        std::string body = patch::encodeFleet(fleet);
        body += '\n';
        co_return PatchBuild{std::make_shared<const patch::Fleet>(std::move(fleet)),
                             std::move(body)};
      });
  // If the request has ended, its own error is reported; otherwise the build failed and the
  // general text stands in.
  if (!built) co_return fail(r.ctx.err().value_or(Error("the patch build did not finish")));
  co_return built;
}

Task<HttpResponse> PatchAPI::getPatch(const HttpRequest& r, const Params&) {
  auto built = co_await buildPatch(r);
  if (!built) co_return errorJSON(501, built.error().message());
  HttpResponse res = rawJSON(200, "");
  res.body.clear();
  // An aliasing pointer: it points at the JSON text but owns the whole build. The text is not
  // copied, and it stays alive for this response even if the caches are dropped meanwhile.
  res.shared = std::shared_ptr<const std::string>(*built, &(*built)->json);
  co_return res;
}

Task<HttpResponse> PatchAPI::getPatchSheet(const HttpRequest& r, const Params&) {
  auto built = co_await buildPatch(r);
  if (!built) co_return errorJSON(501, built.error().message());
  // The file name carries the local time of the environment's clock, not the time the cached fleet
  // was read, which may be up to 30 seconds earlier.
  std::time_t now = std::chrono::system_clock::to_time_t(env_.clock.now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  HttpResponse res;
  res.status = 200;
  res.set("Content-Type", "text/csv; charset=utf-8");
  res.set("Content-Disposition",
          fmt::format("attachment; filename=\"solvanta-patch-{}.csv\"", stamp));
  res.set("Access-Control-Allow-Origin", "*");
  res.body = patch::sheetCSV((*built)->fleet());
  co_return res;
}

// Reads all devices through runAll, stores what was read live, then sorts and encodes. Null when
// ctx ends first or the build fails.
Task<std::shared_ptr<const PatchAPI::TableBuild>> PatchAPI::tableRows(Context ctx, bool refresh) {
  co_return co_await cached(
      caches_->table, ctx, refresh, kTableMaxAge, *env_.exec, [this]() -> Task<TableBuild> {
        auto devices = std::make_shared<const std::vector<device::Device>>(env_.reg.List());
        // Sized in advance, so each task fills its own slot i whatever order the devices answer
        // in, and no slot moves while another is written.
        auto rows = std::make_shared<std::vector<TableRow>>(devices->size());
        auto saves = std::make_shared<std::vector<store::ConfigRead>>();
        Context bctx = env_.ctx.withTimeout(kBuildLimit);
        co_await runAll(devices->size(), [&](size_t i) -> Task<void> {
          // The inner lambda has no captures; its parameters hold the context and the shared
          // pointers for as long as that row takes.
          return [](PatchAPI* self, Context ctx,
                    std::shared_ptr<const std::vector<device::Device>> devices,
                    std::shared_ptr<std::vector<TableRow>> rows,
                    std::shared_ptr<std::vector<store::ConfigRead>> saves, size_t i) -> Task<void> {
            (*rows)[i] = co_await self->buildRow(ctx, (*devices)[i], *saves);
          }(this, bctx, devices, rows, saves, i);
        });
        // What was read goes to the store in one transaction, not one per device, onto
        // rows that are there: a device that answered once is kept now that it holds one.
        if (!saves->empty()) {
          // Registry and database work goes to the pool. A failure of either step is only logged:
          // the rows are already read, and the table is still answered.
          co_await env_.onPool([&] {
            std::vector<std::string> macs;
            macs.reserve(saves->size());
            for (const auto& save : *saves) macs.push_back(save.MAC);
            if (auto k = env_.reg.Keep(macs); !k)
              env_.log.error("keep devices read", {{"err", k.error()}});
            if (auto w = env_.db.SaveLastConfigs(*saves); !w)
              env_.log.error("store configurations read", {{"err", w.error()}});
          });
        }
        // Only after all tasks are done, as they address rows by index.
        sortRows(*rows);
        // Row by row: a tree of the whole table at once would cost tens of megabytes.
        std::string body = "[";
        // The comma precedes every row but the first, so an empty fleet gives "[]" and three rows
        // give two commas.
        for (size_t i = 0; i < rows->size(); ++i) {
          if (i) body += ',';
          body += encodeJSON(toJSON((*rows)[i]));
        }
        body += "]\n";
        // The rows are moved out only now that the text has been made from them.
        co_return TableBuild{std::move(*rows), std::move(body)};
      });
}

// A placeholder's row comes from its own plan, without any device read. A device that is
// unreachable or fails to answer gets its row from the store with the reason; only a successful
// live read adds to saves.
Task<TableRow> PatchAPI::buildRow(Context ctx, const device::Device& d,
                                  std::vector<store::ConfigRead>& saves) {
  if (d.Planned) co_return plannedRow(d);
  TableRow row = rowHead(d);
  std::string unread;
  Result<json> config;
  // Skips the network read for a device known not to answer, which would otherwise use up build
  // time.
  if (!d.Reachable()) {
    unread = "device is " + row.State;
  } else {
    config = co_await env_.pool->Config(ctx, d.MAC, d.LastIP);
    if (!config) unread = config.error().message();
  }
  if (!unread.empty()) {
    // The store lookup runs on the pool. Capturing by reference is fine since this coroutine waits
    // for it.
    co_await env_.onPool([&] { row = rowFromCache(std::move(row), std::move(unread)); });
    co_return row;
  }
  readNetwork(row, *config);
  // Personalities are optional: if that read fails, the object stays empty and the row is still
  // built from the configuration.
  json personalities = json::object();
  if (auto p = co_await env_.pool->Personalities(ctx, d.MAC, d.LastIP))
    personalities = std::move(*p);
  row.Layout = fixtures::Describe(d.Fixture, *config, personalityList(personalities));
  // Settings held for the device and not yet delivered stay what the store holds: the
  // read would replace them unseen.
  if (!held_.Holds(d.MAC))
    saves.push_back(
        store::ConfigRead{d.MAC, config->dump(-1, ' ', false, json::error_handler_t::replace),
                          personalities.dump(-1, ' ', false, json::error_handler_t::replace)});
  co_return row;
}

// Reads the database, so it is called from the pool.
TableRow PatchAPI::rowFromCache(TableRow row, std::string reason) {
  auto last = env_.db.LastConfig(row.MAC);
  return rowFromStored(std::move(row), std::move(reason), last);
}

Task<HttpResponse> PatchAPI::getPatchTable(const HttpRequest& r, const Params&) {
  if (env_.pool == nullptr) co_return errorJSON(501, "device client not configured");
  auto rows = co_await tableRows(r.ctx, r.param("refresh") == "1");
  // Null covers a request that ended as well as a build that threw.
  if (!rows) co_return errorJSON(503, "the patch table was not finished");
  HttpResponse res = rawJSON(200, "");
  res.body.clear();
  // Points into the shared build, as getPatch does, and keeps it alive until the response is done
  // with it.
  res.shared = std::shared_ptr<const std::string>(rows, &rows->json);
  co_return res;
}

// Everything that can be refused without the device is checked first; the live configuration is
// read next, because the document to send is worked out against it.
Task<HttpResponse> PatchAPI::putPatchTableRow(const HttpRequest& r, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) co_return errorJSON(404, "no such device");
  if (!d->LastIP.valid()) co_return errorJSON(409, "no known address for this device");
  if (env_.pool == nullptr) co_return errorJSON(501, "device client not configured");
  auto body = decodeBody(r);
  if (!body) co_return body.error();
  auto change = decodeRowChange(*body);
  if (!change) co_return errorJSON(400, "malformed body: " + change.error().message());

  auto ctx = r.ctx.withTimeout(kWriteLimit);
  auto current = co_await env_.pool->Config(ctx, d->MAC, d->LastIP);
  if (!current)
    co_return errorJSON(502,
                        "could not read the current configuration: " + current.error().message());
  // A Kardel's blocks are sized by its personalities; without them a late channel could
  // not be checked against the end of the universe.
  std::vector<fixtures::Personality> personalities;
  if (equalFold(d->Fixture, "Kardel") && (!change->blocks.empty() || change->personality)) {
    if (auto list = co_await env_.pool->Personalities(ctx, d->MAC, d->LastIP))
      personalities = personalityList(*list);
  }
  auto doc = rowChangeDocument(*change, d->Fixture, *current, personalities, env_.ifaces);
  if (!doc) co_return errorJSON(doc.error().status, doc.error().message);

  // Recorded before the write, so the previous configuration is on record even if applying the
  // change fails.
  co_await env_.recordSnapshot(r.actor, d->MAC, *current);
  auto applied = co_await env_.applyConfig(ctx, d->MAC, d->LastIP, std::move(*doc));
  if (applied.Err) {
    co_await env_.recordEvent(r.actor, device::kError, d->MAC, "config.failed",
                              applied.Err->message());
    co_return errorJSON(502, applied.Err->message());
  }
  co_await env_.recordEvent(r.actor, device::kInfo, d->MAC, "patch.written",
                            fmt::format("restart_needed={} reason={}", applied.Result.RestartNeeded,
                                        quoteGo(applied.Result.RestartReason)));
  // Must follow the write. A build that read the device earlier is then also kept out of the
  // cache, through the generation.
  dropCaches();
  co_return writeJSON(200, json{{"ok", true},
                                {"restart_needed", applied.Result.RestartNeeded},
                                {"restart_reason", applied.Result.RestartReason},
                                {"sent", maskSecrets(applied.Sent)}});
}

}  // namespace corvane::api
