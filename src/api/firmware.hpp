// The firmware resource: the catalogue with each build family's status in the fleet
// (GET /api/firmware), the maker's feed check (POST /api/firmware/check) and image import
// (POST /api/firmware/import, the body a multipart form of up to 4 MiB spooled to a file).
//
// The feed check runs on a thread of its own, on the server's context rather than the
// request's: a second check while one runs joins it (one set of requests to the feed), and
// a client that leaves does not cut a download short for another that waits on it.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/env.hpp"
#include "api/router.hpp"
#include "device/device.hpp"

namespace corvane::firmware {
class Catalog;
struct Image;
}  // namespace corvane::firmware

namespace corvane::api {

// The most of an import's body: an image is at most one slot, the form around it small.
inline constexpr size_t kImportBody = 4 << 20;

class FirmwareAPI {
 public:
  explicit FirmwareAPI(const Env& env) : env_(env) {}
  ~FirmwareAPI();

  void Routes(Router& r);
  void SetCatalog(firmware::Catalog* c) { cat_ = c; }
  // Waits for a running feed check (the server's context has ended, so it ends soon).
  void Stop();

 private:
  HttpResponse getFirmware(const HttpRequest& r, const Params& p);
  Task<HttpResponse> checkFeed(const HttpRequest& r, const Params& p);
  HttpResponse importFirmware(const HttpRequest& r, const Params& p);
  // Each family's feed check and download, one after another (the feed thread).
  nlohmann::json checkAll(const std::vector<std::string>& families);

  const Env& env_;
  firmware::Catalog* cat_ = nullptr;
  struct Check;
  std::mutex mu_;  // guards running_
  std::shared_ptr<Check> running_;
  boost::asio::thread_pool feed_{1};
};

// One entry per build family in the fleet: devices, the versions they run (newest first),
// the newest image of the family in the catalogue and how many run older; devices that
// report no family are counted on the first entry.
[[nodiscard]] nlohmann::ordered_json buildStatus(const std::vector<firmware::Image>& images,
                                                 const std::vector<device::Device>& devices);

}  // namespace corvane::api
