// The patch resource: the fleet patch (JSON and CSV sheet), the patch table and the row
// write. Each view reads every reachable device, so both are cached (the patch 30 s, the
// table 20 s) and a build is shared: requests that miss the cache while one runs wait for
// that one instead of reading the fleet again. A build belongs to no request: it runs on
// the server's own context with a 60 s limit, so the client that started it may leave
// without cutting it short for the others. Writes drop both caches; a build already
// running when they do is handed to its waiters but not kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/env.hpp"
#include "api/patch_rules.hpp"
#include "api/router.hpp"

namespace corvane::patch {
struct Fleet;
}
namespace corvane::store {
struct ConfigRead;
}
namespace corvane::device {
struct Device;
}

namespace corvane::api {

class HeldSettings;
class TrafficAPI;

class PatchAPI {
 public:
  PatchAPI(const Env& env, const TrafficAPI& traffic, const HeldSettings& held);
  ~PatchAPI();

  void Routes(Router& r);

  // Drops the cached fleet patch and patch table rows (after any write to a device).
  void dropCaches();

  struct TableBuild {
    std::vector<TableRow> rows;
    std::string json;
  };
  // Every device's row (cached 20 s; refresh rebuilds); null when ctx ends first.
  Task<std::shared_ptr<const TableBuild>> tableRows(Context ctx, bool refresh);

 private:
  // A build is shared by every request that misses the cache while it runs; its JSON is
  // encoded once.
  struct PatchBuild {
    std::shared_ptr<const patch::Fleet> fleetPtr;
    const patch::Fleet& fleet() const { return *fleetPtr; }
    std::string json;
  };
  struct Caches;

  Task<Result<std::shared_ptr<const PatchBuild>>> buildPatch(const HttpRequest& r);
  Task<HttpResponse> getPatch(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getPatchSheet(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getPatchTable(const HttpRequest& r, const Params& p);
  Task<HttpResponse> putPatchTableRow(const HttpRequest& r, const Params& p);
  // One device's row; a live read adds the configuration to saves for the store.
  Task<TableRow> buildRow(Context ctx, const device::Device& d,
                          std::vector<store::ConfigRead>& saves);
  TableRow rowFromCache(TableRow row, std::string reason);

  const Env& env_;
  const TrafficAPI& traffic_;
  const HeldSettings& held_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace corvane::api
