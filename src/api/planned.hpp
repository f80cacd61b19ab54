// Placeholders and the profile catalogue: the device profiles (GET /api/catalog), their
// refresh from the maker's profile list (POST /api/catalog/update), placeholders made from
// a real device, a profile or a backup file (POST /api/devices/planned), and handing a
// placeholder's place — or a dead fixture's — to a real device (POST /api/devices/{mac}/bind).
//
// The catalogue is read from disk on every use. The profile list is fetched on a thread of
// this module's own (the transfer blocks), 30 s at most, so neither the I/O thread nor the
// blocking pool waits on the maker's server. Reading a template device and writing the
// held settings to a bound device are coroutines on the request's Context.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/env.hpp"
#include "api/router.hpp"
#include "firmware/catalog.hpp"

namespace corvane::device {
struct Device;
}

namespace corvane::api {

class PatchAPI;

class PlannedAPI {
 public:
  PlannedAPI(const Env& env, PatchAPI& patch) : env_(env), patch_(patch) {}
  ~PlannedAPI();

  void Routes(Router& r);
  // Where the maker's server is (the firmware feed's base address); the profile list is
  // "<base>/corvane/profiles.json". Without one the update answers 501.
  void SetFeed(firmware::FeedOptions feed) { feed_ = std::move(feed); }
  // Waits for a running profile fetch (the server's context has ended, so it ends soon).
  void Stop();

 private:
  HttpResponse listCatalog(const HttpRequest& r, const Params& p);
  Task<HttpResponse> updateCatalog(const HttpRequest& r, const Params& p);
  Task<HttpResponse> addPlanned(const HttpRequest& r, const Params& p);
  Task<HttpResponse> bindPlanned(const HttpRequest& r, const Params& p);

  // The template's "fixture" and "dmx" sections with its planned subnet and gateway, and
  // its personalities as a JSON list (empty when they cannot be read).
  Task<Result<std::pair<nlohmann::json, nlohmann::json>>> readTemplate(Context ctx,
                                                                       const device::Device& t);
  // Writes the place's held settings to target: what was written, or why nothing was.
  Task<std::pair<std::string, std::string>> pushHeld(Context ctx, const nlohmann::json& doc,
                                                     bool network, const std::string& target,
                                                     const std::string& actor);

  const Env& env_;
  PatchAPI& patch_;
  firmware::FeedOptions feed_;
  boost::asio::thread_pool fetch_{1};
};

}  // namespace corvane::api
