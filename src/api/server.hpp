// The manager's JSON HTTP API: the conventions every route follows and the router that
// finds a request's handler, the stream hub and the fan-out of registry changes into it.
// The handlers live with their resources, one module each, which add their routes to
// the router (the list is in Server's constructor):
//
//   system.hpp   /api/system, /api/discovery/*
//   history.hpp  /api/devices/{mac}/telemetry, /api/health, /api/events, /api/events.csv
//   devices.hpp  /api/devices, /api/devices/{mac}, /api/devices/{mac}/actions/{action}
//   config.hpp   /api/devices/{mac}/config, /patch, /features, /personalities, /dmxmap,
//                /backup, /config/restore, /undo
//   patch.hpp    /api/patch, /api/patch/sheet.csv, /api/patchtable
//   groups.hpp   /api/groups, /api/groups/{id}/plan, /apply, /adopt
//   traffic.hpp  /api/traffic, /api/nodes, /api/traffic/poll
//   firmware.hpp /api/firmware, /api/firmware/check, /api/firmware/import
//   ota.hpp      /api/ota, /api/ota/cancel
//   planned.hpp  /api/catalog, /api/catalog/update, /api/devices/planned,
//                /api/devices/{mac}/bind
//   project.hpp  /api/project/export, /import, /new
//   proxy.hpp    /api/devices/{mac}/proxy
//   server.cpp   /api/stream (the upgrade itself is the HTTP server's)
//
// Handle() is a plain function from request to response, so routing and handlers are
// tested without sockets; the HTTP server (http_server.hpp) carries requests to it and
// runs the WebSocket stream through OpenStream/CloseStream.
//
// Ownership: the daemon owns the registry, the database, the prober and the Control and
// outlives the Server. Thread-safety: Handle may run on many threads at once; the hub and
// registry serialise themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/access.hpp"
#include "api/control.hpp"
#include "api/env.hpp"
#include "api/hub.hpp"
#include "api/local_names.hpp"
#include "api/respond.hpp"
#include "api/router.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "discovery/discovery.hpp"

namespace corvane::device {
class Registry;
class Subscription;
}  // namespace corvane::device
namespace corvane::store {
class DB;
}
namespace corvane::devclient {
class Pool;
}
namespace corvane::artnet {
class Listener;
}
namespace corvane::firmware {
class Catalog;
}
namespace corvane::ota {
class Runner;
}
namespace corvane::devproxy {
class Manager;
}

namespace corvane::api {

class SystemAPI;
class HistoryAPI;
struct HistoryOptions;
class DevicesAPI;
class HeldSettings;
class ConfigAPI;
class PatchAPI;
class GroupsAPI;
class TrafficAPI;
class FirmwareAPI;
class OtaAPI;
class PlannedAPI;
class ProjectAPI;
class ProxyAPI;
class SessionAPI;

class Server {
 public:
  // Starts the fan-out of registry changes into the hub at once.
  Server(device::Registry& reg, store::DB& db, std::vector<discovery::Interface> ifaces,
         std::string addr, Logger log, const Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetControl(Control* c);
  void SetProber(std::shared_ptr<discovery::Prober> p);
  void SetDataDir(std::string dir);
  // How long history is kept and what the health summary calls a problem (before serving).
  void SetHistory(const HistoryOptions& o);
  // The Art-Net listener while listening, else null. Withdrawing one waits until no
  // request is reading it, so the caller may close it as soon as this returns.
  void SetTraffic(std::shared_ptr<artnet::Listener> l);
  // The firmware catalogue (the daemon's); without one the firmware routes answer 501.
  void SetCatalog(firmware::Catalog* c);
  // The rollout runner and the catalogue it takes images from; without them the update
  // routes answer 501.
  void SetUpdates(ota::Runner* runner, firmware::Catalog* c);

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
  // The device page proxies; without them the proxy route answers 501.
  void SetProxy(devproxy::Manager* m);

  // A discovery reply from mac (the daemon's observer, any thread). When settings are held
  // for the device, they are written to it now: snapshot first, an event either way, the
  // hold cleared once the device took them. At most one delivery per device at a time and
  // one try a minute.
  void DeviceAnswered(const std::string& mac);

  // The most of a request body the route for method and raw path takes; the HTTP server
  // reads no further. Paths without a route get the small limit.
  [[nodiscard]] size_t BodyLimit(std::string_view method, std::string_view rawPath) const;
  // Whether the route takes its body as a file (HttpRequest::bodyFile) rather than text.
  [[nodiscard]] bool SpoolsBody(std::string_view method, std::string_view rawPath) const;

  // The answer for a request the API must not serve at all (a Host that does not name
  // this machine, a foreign Origin), or nothing. Handle applies it; the stream uses it
  // before the upgrade.
  [[nodiscard]] std::optional<HttpResponse> Refuse(const HttpRequest& r) const;

  // Who may change the rig (see access.hpp). The daemon sets the data directory and
  // trust_local; until then there are no credentials and local clients are the operator.
  [[nodiscard]] Access& access() { return access_; }

  // The answer for a request refused before its body is read (not this machine's name, a
  // foreign origin, no such route, no operator rights), or nothing: the HTTP server asks
  // before it spools an upload to a file.
  [[nodiscard]] std::optional<HttpResponse> Precheck(const HttpRequest& r);
  // The answer for a request to a device page proxy that must not reach the device: the
  // checks of Refuse, and the operator's rights.
  [[nodiscard]] std::optional<HttpResponse> RefuseProxy(const HttpRequest& r);

  // The stream: a subscriber, plus the "hello" to send first unless it resumes. A "hello"
  // may be one made a moment ago for another client; its backlog then holds what was
  // published since, so send the "hello" (when there is one) and then the backlog.
  struct Stream {
    Subscriber sub;
    // The "hello" as pieces sent side by side in one message (the device list is the
    // registry's shared listing); empty when the client resumes.
    std::vector<std::shared_ptr<const std::string>> hello;
  };
  // form: how the client takes its messages (hub.hpp).
  [[nodiscard]] Stream OpenStream(uint64_t since, Form form = Form::kWhole);
  void CloseStream(const Stream& s);
  [[nodiscard]] Hub& hub() { return hub_; }

  // Ends the scan, running applies and the fan-out and waits for them.
  void Stop();

  [[nodiscard]] nlohmann::ordered_json systemInfo() const;

  [[nodiscard]] const Logger& log() const { return env_.log; }

 private:
  // The matching route and its parameters, or the answer when there is none (403, 404,
  // 405).
  struct Found {
    const Route* route = nullptr;
    Params params;
    HttpResponse refusal;
    std::string actor;  // who the request is, for the events it causes
  };
  Found find(const HttpRequest& r);
  HttpResponse runSync(const HttpRequest& r, Found f);
  boost::asio::awaitable<HttpResponse> runBlocking(HttpRequest r, Found f);
  void logAnswer(const HttpRequest& r, const HttpResponse& res,
                 std::chrono::steady_clock::duration took) const;

  void fanOut(std::stop_token stop);
  // A "hello" over the whole registry, numbered seq.
  std::vector<std::shared_ptr<const std::string>> buildHello(uint64_t seq) const;

  // Handlers that may wait on SQLite or the settings file run here, never on the HTTP
  // server's I/O thread.
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  Env env_;
  Control* ctrl_ = nullptr;
  Hub hub_;
  LocalNames localNames_;
  Access access_;
  Router router_;

  std::unique_ptr<TrafficAPI> traffic_;
  std::unique_ptr<HeldSettings> held_;
  std::unique_ptr<SystemAPI> system_;
  std::unique_ptr<HistoryAPI> history_;
  std::unique_ptr<DevicesAPI> devices_;
  std::unique_ptr<PatchAPI> patch_;
  std::unique_ptr<ConfigAPI> config_;
  std::unique_ptr<GroupsAPI> groups_;
  std::unique_ptr<FirmwareAPI> firmware_;
  std::unique_ptr<OtaAPI> ota_;
  std::unique_ptr<PlannedAPI> planned_;
  std::unique_ptr<ProjectAPI> project_;
  std::unique_ptr<ProxyAPI> proxy_;
  std::unique_ptr<SessionAPI> session_;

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
};

}  // namespace corvane::api
