// The configuration resource: read, write, back up, restore, undo and the settings of one
// device through its own HTTP API (/api/devices/{mac}/config, /patch, /features,
// /personalities, /dmxmap, /backup, /config/restore, /undo). Every handler waits on a
// device, so each is a coroutine on the request's Context (the route's time limit on top).
#pragma once

#include <string>

#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::api {

class HeldSettings;
class PatchAPI;

class ConfigAPI {
 public:
  ConfigAPI(const Env& env, HeldSettings& held, PatchAPI& patch)
      : env_(env), held_(held), patch_(patch) {}

  void Routes(Router& r);

 private:
  Task<HttpResponse> getDeviceConfig(const HttpRequest& r, const Params& p);
  Task<HttpResponse> putDeviceConfig(const HttpRequest& r, const Params& p);
  Task<HttpResponse> patchDeviceSettings(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getDeviceFeatures(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getDevicePersonalities(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getDeviceDMXMap(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getDeviceBackup(const HttpRequest& r, const Params& p);
  Task<HttpResponse> getDeviceUndo(const HttpRequest& r, const Params& p);
  Task<HttpResponse> applyDeviceUndo(const HttpRequest& r, const Params& p);
  Task<HttpResponse> restoreDeviceConfig(const HttpRequest& r, const Params& p);
  Task<HttpResponse> readDevice(const HttpRequest& r, const Params& p, std::string path,
                                std::string failPrefix);

  const Env& env_;
  HeldSettings& held_;
  PatchAPI& patch_;
};

}  // namespace corvane::api
