/*
 * Answers the daemon's state as JSON, passes the pause and listen switches to the Control object,
 * runs discovery scans and reads or saves the discovery settings. Info builds the state document,
 * which the GET returns and both switches return after a change. A scan request is checked on the
 * request's thread, then handed to one background thread that works on its own copies of the
 * prober and addresses. mu_ covers the prober and that thread's handle, while the atomic scanning_
 * admits one scan at a time. ctrl_ is read without a lock, so SetControl belongs before requests
 * are served.
 */
#include "api/system.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/version.hpp"
#include "device/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// The port of a listen address: the text after the last ':', or the whole address.
std::string portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(colon + 1);
}

}  // namespace

SystemAPI::SystemAPI(const Env& env) : env_(env), started_(env.clock.now()) {}

SystemAPI::~SystemAPI() {
  Stop();
}

// Moves the thread handle out under mu_ and joins after releasing it, so SetProber and
// currentProber are not held up until runScan returns. A second call finds an empty handle and
// returns at once.
void SystemAPI::Stop() {
  std::jthread scan;
  {
    std::lock_guard lock(mu_);
    scan = std::move(scanThread_);
  }
  if (scan.joinable()) scan.join();
}

void SystemAPI::Routes(Router& r) {
  // Body limits are named both here and in the handlers' decodeBody calls, so a change to one
  // needs the other.
  r.memory("GET", "/api/system", this, &SystemAPI::getSystem);
  r.blocking("POST", "/api/system/pause", this, &SystemAPI::setPause, kSmallBody);
  r.blocking("POST", "/api/system/listen", this, &SystemAPI::setListening, kSmallBody);
  r.blocking("POST", "/api/discovery/scan", this, &SystemAPI::startScan, kSmallBody);
  r.blocking("GET", "/api/discovery/settings", this, &SystemAPI::getDiscoverySettings);
  r.blocking("PUT", "/api/discovery/settings", this, &SystemAPI::setDiscoverySettings);
}

// A null prober makes startScan answer 409. A scan already running keeps the prober it was given,
// through its own shared_ptr.
void SystemAPI::SetProber(std::shared_ptr<discovery::Prober> p) {
  std::lock_guard lock(mu_);
  prober_ = std::move(p);
}

std::shared_ptr<discovery::Prober> SystemAPI::currentProber() const {
  std::lock_guard lock(mu_);
  return prober_;
}

OJson SystemAPI::Info() const {
  const auto census = env_.reg.Count();
  std::string port = portOf(env_.addr);
  // push_back turns a null value into an array, so with no interfaces both keys are answered as
  // null, not [].
  OJson urls = nullptr, ifaces = nullptr;
  for (const auto& i : env_.ifaces) {
    urls.push_back(fmt::format("http://{}:{}", i.Addr, port));
    ifaces.push_back(OJson{{"name", i.Name},
                           {"addr", i.Addr.str()},
                           {"prefix", fmt::format("{}/{}", i.Addr, i.Prefix.bits())},
                           {"broadcast", i.Broadcast.str()}});
  }
  OJson s;
  s["version"] = std::string(kVersion);
  s["uptime_sec"] =
      std::chrono::duration_cast<std::chrono::seconds>(env_.clock.now() - started_).count();
  s["os"] = "linux";
  s["urls"] = urls;
  s["ifaces"] = ifaces;
  s["devices"] = census.devices;
  s["online"] = census.online;
  s["wave_sec"] = kWaveSec;
  // The meta table is answered from memory: this never waits on the database.
  if (auto project = env_.db.Meta("project.name"); !project.empty()) s["project"] = project;
  // Without a Control the three switches read as false, so the document keeps these keys either
  // way.
  s["listening"] = ctrl_ != nullptr && ctrl_->Listening();
  s["listen_wanted"] = ctrl_ != nullptr && ctrl_->ListenWanted();
  s["paused"] = ctrl_ != nullptr && ctrl_->Paused();
  if (ctrl_ != nullptr) {
    if (auto e = ctrl_->DiscoveryError(); !e.empty()) s["discovery_error"] = e;
    if (auto m = ctrl_->MDNSName(); !m.empty()) s["mdns"] = m;
  }
  s["replies_dropped"] = ctrl_ != nullptr ? ctrl_->RepliesDropped() : 0;
  s["new_devices_refused"] = env_.reg.NewDevicesRefused();
  if (!port.empty()) s["port"] = port;
  return s;
}

HttpResponse SystemAPI::getSystem(const HttpRequest&, const Params&) {
  return writeJSON(200, Info());
}

// A body without the key changes nothing and still gets 200 with the current state; a value
// boolField rejects comes back through err. failStatus is the answer when the setter itself fails:
// 500 for pause, 409 for listening.
HttpResponse SystemAPI::setSwitch(const HttpRequest& r, const char* key, int failStatus,
                                  Result<> (Control::*set)(bool)) {
  if (ctrl_ == nullptr) return errorJSON(501, "not running under a daemon");
  auto body = decodeBody(r, kSmallBody);
  if (!body) return body.error();
  HttpResponse err;
  auto value = boolField(*body, key, err);
  if (err.status >= 400) return err;
  if (value) {
    if (auto res = (ctrl_->*set)(*value); !res) return errorJSON(failStatus, res.error().message());
  }
  return writeJSON(200, Info());
}

HttpResponse SystemAPI::setPause(const HttpRequest& r, const Params&) {
  return setSwitch(r, "paused", 500, &Control::SetPaused);
}

HttpResponse SystemAPI::setListening(const HttpRequest& r, const Params&) {
  return setSwitch(r, "listening", 409, &Control::SetListening);
}

HttpResponse SystemAPI::startScan(const HttpRequest& r, const Params&) {
  std::string cidr;
  // The body is optional: one that can't be decoded, or whose cidr is not a string, leaves cidr
  // empty, and the scan goes ahead without a sweep.
  if (auto body = decodeBody(r, kSmallBody);
      body && body->is_object() && body->contains("cidr") && (*body)["cidr"].is_string()) {
    cidr = (*body)["cidr"].get<std::string>();
  }
  auto known = env_.reg.KnownAddrs();
  std::optional<Prefix> sweep;
  if (!cidr.empty()) {
    auto pre = parsePrefix(cidr);
    if (!pre) return errorJSON(400, "bad cidr: " + pre.error().message());
    // A /20 holds 4096 addresses and passes; a /19 holds 8192 and is refused.
    if (pre->bits() < 20)
      return errorJSON(400, "that subnet is too large to sweep; /20 is the limit");
    sweep = *pre;
  }
  auto prober = currentProber();
  if (!prober)
    return errorJSON(409,
                     "discovery is not running — it is paused, or another process holds udp/4211");
  // exchange sets the token and reads its old value in one step, so of two simultaneous requests
  // only one sees false. The checks that can refuse come first, since only runScan gives the token
  // back.
  if (scanning_.exchange(true)) return errorJSON(409, "a scan is already running");
  {
    std::lock_guard lock(mu_);
    // The previous scan has handed its token back, so its thread is finishing or done.
    if (scanThread_.joinable()) scanThread_.join();
    scanThread_ = std::jthread([this, prober, known, sweep] { runScan(prober, known, sweep); });
  }
  return writeJSON(202, json{{"scanning", true}});
}

// Runs on scanThread_ and must not lock mu_, because startScan joins this thread while holding it.
// A failed broadcast is only logged, and the directed probes still follow.
void SystemAPI::runScan(std::shared_ptr<discovery::Prober> p, std::vector<IPv4> known,
                        std::optional<Prefix> sweep) {
  if (auto r = p->Broadcast(); !r) env_.log.warn("scan broadcast", {{"err", r.error()}});
  if (sweep || !known.empty()) {
    // One window is shared by the sweep and the unicast probes: if the sweep takes 9 of its 12
    // seconds, 3 are left for the known addresses.
    Context window = env_.ctx.withTimeout(sweep ? 12s : 10s);
    if (sweep) (void)p->Sweep(window, *sweep);
    (void)p->Unicast(window, known);
  }
  // Kept as the last step: once this is false, the next startScan may join this thread and expects
  // it to end promptly.
  scanning_.store(false);
}

HttpResponse SystemAPI::getDiscoverySettings(const HttpRequest&, const Params&) {
  if (ctrl_ == nullptr) return errorJSON(501, "not running as a service");
  auto c = ctrl_->Discovery();
  return writeJSON(200, OJson{{"disabled_interfaces", c.disabledInterfaces},
                              {"extra_cidrs", c.extraCIDRs},
                              {"include_loopback", c.includeLoopback}});
}

// Edits a local copy of the settings and hands it over only after every check, so a refused
// request leaves the stored settings as they were.
HttpResponse SystemAPI::setDiscoverySettings(const HttpRequest& r, const Params&) {
  if (ctrl_ == nullptr) return errorJSON(501, "not running as a service");
  auto body = decodeBody(r, kMaxBody);
  if (!body) return body.error();
  // A key the body leaves out keeps what the settings hold.
  DiscoveryConfig c = ctrl_->Discovery();
  try {
    // contains is false on an array or a number, so without this check such a body would pass as
    // one that changes nothing. Throwing gives it the same 400 as a value of the wrong type.
    if (!body->is_object()) throw json::type_error::create(302, "expected a JSON object", nullptr);
    auto list = [&](const char* key, std::vector<std::string>& out) {
      // null counts as left out; an empty array replaces the list and so clears it.
      if (body->contains(key) && !(*body)[key].is_null())
        out = (*body)[key].get<std::vector<std::string>>();
    };
    list("disabled_interfaces", c.disabledInterfaces);
    list("extra_cidrs", c.extraCIDRs);
    if (body->contains("include_loopback") && !(*body)["include_loopback"].is_null())
      c.includeLoopback = (*body)["include_loopback"].get<bool>();
  } catch (const json::exception& e) {
    return errorJSON(400, "malformed body: " + jsonErrorText(e));
  }
  // Checks the merged list, so entries kept from the current settings are tested again even when
  // the body doesn't mention them.
  for (const auto& entry : c.extraCIDRs) {
    auto pre = parsePrefix(trim(entry));
    if (!pre)
      return errorJSON(400, fmt::format("{} is not a subnet: {}", entry, pre.error().message()));
    // Every wave sweeps these again, so a wide one would probe without end.
    if (pre->bits() < discovery::kStandingSweepMinBits)
      return errorJSON(400, fmt::format("{} is {} addresses; refuse anything below /{}", entry,
                                        pre->size(), discovery::kStandingSweepMinBits));
  }
  if (auto res = ctrl_->SetDiscovery(c); !res) return errorJSON(500, res.error().message());
  return writeJSON(200, OJson{{"ok", true},
                              {"note",
                               "Saved. Discovery binds its sockets when it starts, so this takes "
                               "effect the next time Corvane does."}});
}

}  // namespace corvane::api
