// The manager's JSON HTTP API: the route table, the conventions every handler follows
// (JSON answers with the CORS header, the error body, size-limited body decoding), the
// stream hub and the fan-out of registry changes into it.
//
// Handle() is a plain function from request to response, so routing and handlers are
// tested without sockets; the HTTP server (http_server.hpp) carries requests to it and
// runs the WebSocket stream through OpenStream/CloseStream.
//
// Ownership: the daemon owns the registry, the database, the prober and the Control and
// outlives the Server. Thread-safety: Handle may run on many threads at once; the prober
// is swapped under a mutex; the hub and registry serialise themselves.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/hub.hpp"
#include "api/local_names.hpp"
#include "api/patch_rules.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "discovery/discovery.hpp"

namespace corvane::device {
class Registry;
struct Device;
class Subscription;
}  // namespace corvane::device
namespace corvane::store {
class DB;
struct ConfigRead;
}  // namespace corvane::store
namespace corvane::patch {
struct Fleet;
}
namespace corvane::plan {
struct Device;
struct Plan;
struct Change;
struct NetChange;
}  // namespace corvane::plan
namespace corvane::devclient {
class Pool;
}
namespace boost::asio {
class thread_pool;
}
namespace corvane::artnet {
class Listener;
}

namespace corvane::api {

struct SettingsChange;

inline constexpr size_t kMaxBody = 1 << 20;
inline constexpr size_t kSmallBody = 64 << 10;
inline constexpr int kWaveSec = 15;

// What discovery leaves out and adds, as the settings hold it.
struct DiscoveryConfig {
  std::vector<std::string> disabledInterfaces;
  std::vector<std::string> extraCIDRs;
  bool includeLoopback = false;
};

// The daemon's run-time switches, as the API sees them.
class Control {
 public:
  virtual ~Control() = default;
  [[nodiscard]] virtual DiscoveryConfig Discovery() const = 0;
  [[nodiscard]] virtual std::string DiscoveryError() const = 0;
  [[nodiscard]] virtual bool ListenWanted() const = 0;
  [[nodiscard]] virtual bool Listening() const = 0;
  [[nodiscard]] virtual std::string MDNSName() const = 0;
  [[nodiscard]] virtual bool Paused() const = 0;
  // Discovery replies dropped because the reply queue was full, since the process started.
  [[nodiscard]] virtual uint64_t RepliesDropped() const { return 0; }
  [[nodiscard]] virtual Result<> SetDiscovery(const DiscoveryConfig& c) = 0;
  [[nodiscard]] virtual Result<> SetListening(bool on) = 0;
  [[nodiscard]] virtual Result<> SetPaused(bool paused) = 0;
};

// Path parameters of a matched route.
struct Params {
  std::string mac;
  std::string id;
  std::string action;
};

// The outcome of writing one device's blocks in a group apply.
struct WriteResult {
  std::string MAC;
  std::vector<std::string> Refs;
  std::string Error;
  bool RestartNeeded = false;
  std::string RestartReason;
  bool Held = false;  // stored for later instead of written
  std::string Note;   // the note of held settings
};

// The outcome of writing one device's identity and static address.
struct NetResult {
  std::string MAC;
  std::string Device;
  std::string ID;
  std::string IP;
  std::string Error;
  std::string Skipped;   // why nothing was written
  std::string Returned;  // how long the device took to come back ("14s")
};

class Server {
 public:
  // Starts the fan-out of registry changes into the hub at once.
  Server(device::Registry& reg, store::DB& db, std::vector<discovery::Interface> ifaces,
         std::string addr, Logger log, const Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetControl(Control* c) { ctrl_ = c; }
  void SetProber(std::shared_ptr<discovery::Prober> p);
  [[nodiscard]] std::shared_ptr<discovery::Prober> currentProber() const;
  void SetDataDir(std::string dir);
  // The Art-Net listener while listening, else null. Withdrawing one waits until no
  // request is reading it, so the caller may close it as soon as this returns.
  void SetTraffic(std::shared_ptr<artnet::Listener> l);

  // Routes one request under /api/ and logs failures and slow answers. Handle runs only
  // the short synchronous handlers (a device-bound route answers 500 through it);
  // HandleAsync runs every route and is what the HTTP server uses. Device-bound handlers
  // are coroutines on the HTTP server's executor: they wait on devices without holding
  // its thread, on the request's Context, which ends when the client goes away.
  [[nodiscard]] HttpResponse Handle(const HttpRequest& r);
  [[nodiscard]] boost::asio::awaitable<HttpResponse> HandleAsync(HttpRequest r);

  // The device client; without one, device-bound routes answer 501.
  // Loads the devices with settings held for them (see DeviceAnswered).
  void SetPool(devclient::Pool* p, boost::asio::any_io_executor ex);

  // A discovery reply from mac (the daemon's observer, any thread). When settings are held
  // for the device, they are written to it now: snapshot first, an event either way, the
  // hold cleared once the device took them. At most one delivery per device at a time and
  // one try a minute.
  void DeviceAnswered(const std::string& mac);

  // The most of a request body the route for method and raw path takes; the HTTP server
  // reads no further. Paths without a route get the small limit.
  [[nodiscard]] size_t BodyLimit(std::string_view method, std::string_view rawPath) const;

  // The answer for a request the API must not serve at all (a Host that does not name
  // this machine, a foreign Origin), or nothing. Handle applies it; the stream uses it
  // before the upgrade.
  [[nodiscard]] std::optional<HttpResponse> Refuse(const HttpRequest& r) const;

  // The stream: a subscriber, plus the "hello" to send first unless it resumes. A "hello"
  // may be one made a moment ago for another client; its backlog then holds what was
  // published since, so send the "hello" (when there is one) and then the backlog.
  struct Stream {
    Subscriber sub;
    // The "hello" as pieces sent side by side in one message (the device list is the
    // registry's shared listing); empty when the client resumes.
    std::vector<std::shared_ptr<const std::string>> hello;
  };
  [[nodiscard]] Stream OpenStream(uint64_t since);
  void CloseStream(const Stream& s);
  [[nodiscard]] Hub& hub() { return hub_; }

  // Ends the scan and the fan-out and waits for them.
  void Stop();

  [[nodiscard]] nlohmann::ordered_json systemInfo() const;

  [[nodiscard]] const Logger& log() const { return log_; }

 private:
  using HandlerFn = HttpResponse (Server::*)(const HttpRequest&, const Params&);
  using AsyncFn = boost::asio::awaitable<HttpResponse> (Server::*)(const HttpRequest&,
                                                                   const Params&);
  struct Route;
  static const std::vector<Route>& routes();

  // The matching route and its parameters, or the answer when there is none (403, 404,
  // 405).
  struct Found {
    const Route* route = nullptr;
    Params params;
    HttpResponse refusal;
  };
  Found find(const HttpRequest& r) const;
  // The most specific route for method and raw path (fewest wildcards), its parameters,
  // and every method the path allows.
  static const Route* bestRoute(std::string_view method, std::string_view rawPath, Params& params,
                                std::set<std::string>* allowed);
  HttpResponse route(const HttpRequest& r);
  HttpResponse runSync(const HttpRequest& r, Found f);
  boost::asio::awaitable<HttpResponse> runBlocking(HttpRequest r, Found f);
  void logAnswer(const HttpRequest& r, const HttpResponse& res,
                 std::chrono::steady_clock::duration took) const;

  // Device configuration (config.cpp).
  boost::asio::awaitable<HttpResponse> getDeviceConfig(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> putDeviceConfig(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> patchDeviceSettings(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getDeviceFeatures(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getDevicePersonalities(const HttpRequest& r,
                                                              const Params& p);
  boost::asio::awaitable<HttpResponse> getDeviceDMXMap(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getDeviceBackup(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getDeviceUndo(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> applyDeviceUndo(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> restoreDeviceConfig(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> readDevice(const HttpRequest& r, const Params& p,
                                                  std::string path, std::string failPrefix);
  // Settings for a device that cannot be written now, kept for later; the note to show.
  Result<std::string> holdSettings(const SettingsChange& change, const device::Device& d);
  // The device's configuration as read, kept as a "config.snapshot" event.
  [[nodiscard]] boost::asio::awaitable<void> recordSnapshot(const std::string& mac,
                                                            const nlohmann::json& doc);
  // Drops the cached fleet patch and patch table rows.
  void dropPatchCaches();
  boost::asio::awaitable<void> deliverHeld(std::string mac);
  // The fleet patch and the patch table (patch.cpp). A build is shared by every request
  // that misses the cache while it runs; its JSON is encoded once.
  struct PatchBuild {
    std::shared_ptr<const patch::Fleet> fleetPtr;
    const patch::Fleet& fleet() const { return *fleetPtr; }
    std::string json;
  };
  struct TableBuild {
    std::vector<TableRow> rows;
    std::string json;
  };
  struct PatchCaches;
  static std::shared_ptr<PatchCaches> makePatchCaches();
  boost::asio::awaitable<Result<std::shared_ptr<const PatchBuild>>> buildPatch(
      const HttpRequest& r);
  boost::asio::awaitable<HttpResponse> getPatch(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getPatchSheet(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getPatchTable(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> putPatchTableRow(const HttpRequest& r, const Params& p);
  // Every device's row (cached 20 s; refresh rebuilds); null when ctx ends first.
  boost::asio::awaitable<std::shared_ptr<const TableBuild>> tableRows(Context ctx, bool refresh);
  // One device's row; a live read adds the configuration to saves for the store.
  boost::asio::awaitable<TableRow> buildRow(Context ctx, const device::Device& d,
                                            std::vector<store::ConfigRead>& saves);
  TableRow rowFromCache(TableRow row, std::string reason);
  [[nodiscard]] std::string unreachableAfter(const std::string& ip) const;
  // Groups (groups.cpp).
  HttpResponse listGroups(const HttpRequest& r, const Params& p);
  HttpResponse createGroup(const HttpRequest& r, const Params& p);
  HttpResponse updateGroup(const HttpRequest& r, const Params& p);
  HttpResponse deleteGroup(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> getGroupPlan(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> applyGroup(const HttpRequest& r, const Params& p);
  boost::asio::awaitable<HttpResponse> adoptGroupMembers(const HttpRequest& r, const Params& p);
  // The fleet as the plan sees it, from the patch table; rows without blocks that could not
  // be read are listed as "label: why".
  struct PlanFleet {
    std::vector<plan::Device> devices;
    std::vector<std::string> unreadable;
  };
  boost::asio::awaitable<PlanFleet> planDevices(Context ctx, bool refresh);
  [[nodiscard]] nlohmann::json trafficFor(const plan::Plan& p) const;
  boost::asio::awaitable<std::vector<WriteResult>> writePlan(Context ctx, const plan::Plan& pl);
  boost::asio::awaitable<WriteResult> writeOne(
      Context ctx, const std::vector<std::string>& refs,
      const std::map<std::string, const plan::Change*>& byRef);
  boost::asio::awaitable<std::vector<NetResult>> writeNetwork(Context ctx, bool force,
                                                              const plan::Plan& pl);
  boost::asio::awaitable<NetResult> writeOneNetwork(Context ctx, const plan::NetChange& n);
  // Until discovery sees the device again with a lower uptime (and at addr when given),
  // for at most 90 s.
  boost::asio::awaitable<Result<device::Device>> waitForReturn(Context ctx, std::string mac,
                                                               uint32_t uptimeBefore,
                                                               std::optional<IPv4> addr);
  // One "group.progress" stream message: a device of an apply written.
  void publishProgress(const std::string& group, std::string_view stage, size_t done, size_t total,
                       nlohmann::json result);
  void fanOut(std::stop_token stop);
  // A "hello" over the whole registry, numbered seq.
  std::vector<std::shared_ptr<const std::string>> buildHello(uint64_t seq) const;
  void runScan(std::shared_ptr<discovery::Prober> p, std::vector<IPv4> known,
               std::optional<Prefix> sweep);

  // Handlers.
  HttpResponse getSystem(const HttpRequest& r, const Params& p);
  HttpResponse setPause(const HttpRequest& r, const Params& p);
  HttpResponse setListening(const HttpRequest& r, const Params& p);
  HttpResponse listDevices(const HttpRequest& r, const Params& p);
  HttpResponse getDevice(const HttpRequest& r, const Params& p);
  HttpResponse patchDevice(const HttpRequest& r, const Params& p);
  HttpResponse deviceAction(const HttpRequest& r, const Params& p);
  HttpResponse forgetDevice(const HttpRequest& r, const Params& p);
  HttpResponse startScan(const HttpRequest& r, const Params& p);
  HttpResponse getDiscoverySettings(const HttpRequest& r, const Params& p);
  HttpResponse setDiscoverySettings(const HttpRequest& r, const Params& p);
  HttpResponse listEvents(const HttpRequest& r, const Params& p);
  HttpResponse getTraffic(const HttpRequest& r, const Params& p);
  HttpResponse pollTraffic(const HttpRequest& r, const Params& p);
  HttpResponse listNodes(const HttpRequest& r, const Params& p);
  HttpResponse notImplemented(const HttpRequest& r, const Params& p);
  HttpResponse streamWithoutUpgrade(const HttpRequest& r, const Params& p);

  // Pause and listen: one boolean from the body handed to the daemon.
  HttpResponse setSwitch(const HttpRequest& r, const char* key, int failStatus,
                         Result<> (Control::*set)(bool));
  void appendEvent(std::string_view level, std::string mac, std::string kind, std::string msg);
  // appendEvent for a coroutine: the write runs on the blocking pool.
  [[nodiscard]] boost::asio::awaitable<void> recordEvent(std::string_view level, std::string mac,
                                                         std::string kind, std::string msg);
  // Runs f on the blocking pool and resumes the caller on its own executor once f is done:
  // how a coroutine on the I/O thread reaches SQLite (or anything else that may wait)
  // without holding up the other connections.
  [[nodiscard]] boost::asio::awaitable<void> onPool(std::function<void()> f);

  device::Registry& reg_;
  store::DB& db_;
  const std::vector<discovery::Interface> ifaces_;
  const std::string addr_;
  Logger log_;
  const Clock& clock_;
  const Time started_;
  Control* ctrl_ = nullptr;
  devclient::Pool* pool_ = nullptr;
  std::optional<boost::asio::any_io_executor> exec_;
  struct Hold {
    bool delivering = false;
    std::chrono::steady_clock::time_point lastTry{};
  };
  std::mutex heldMu_;                 // guards held_
  std::map<std::string, Hold> held_;  // devices with settings not yet delivered
  std::string dataDir_;
  Hub hub_;
  LocalNames localNames_;

  mutable std::mutex mu_;  // guards prober_ and scanThread_
  std::shared_ptr<discovery::Prober> prober_;
  std::atomic<bool> scanning_{false};  // the one-slot scan token
  std::jthread scanThread_;
  Context ctx_;  // ends at Stop: a running scan stops probing

  // Held shared by the traffic handlers for as long as they use the listener.
  mutable std::shared_mutex trafficMu_;
  std::shared_ptr<artnet::Listener> traffic_;

  std::shared_ptr<PatchCaches> caches_ = makePatchCaches();

  std::shared_ptr<device::Subscription> fanOutSub_;
  std::jthread fanOut_;

  // The last "hello" built, shared by clients that connect within a moment of each other.
  struct HelloCache {
    uint64_t seq = 0;
    std::vector<std::shared_ptr<const std::string>> text;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex helloMu_;
  HelloCache hello_;

  // Handlers that may wait on SQLite or the settings file run here, never on the HTTP
  // server's I/O thread.
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

// JSON answers: Content-Type application/json, the CORS header, the value and a newline,
// with <, > and & escaped.
[[nodiscard]] HttpResponse writeJSON(int status, const nlohmann::json& value);
[[nodiscard]] HttpResponse writeJSON(int status, const nlohmann::ordered_json& value);
// A JSON answer whose value is already encoded as writeJSON would (without the newline).
[[nodiscard]] HttpResponse rawJSON(int status, std::string encoded);
// {"error": {"message": msg}} through writeJSON.
[[nodiscard]] HttpResponse errorJSON(int status, std::string_view msg);

// Decodes the request body as one JSON value of at most `limit` bytes. On failure the
// response to send is returned instead (400 "malformed body: ...").
[[nodiscard]] std::expected<nlohmann::json, HttpResponse> decodeBody(const HttpRequest& r,
                                                                     size_t limit = kMaxBody);

}  // namespace corvane::api
