// The devices resource: the fleet list, one device, renaming and adopting it, its
// actions (identify) and forgetting it. Configuration routes under /api/devices/{mac}/
// are the configuration resource (config.hpp).
#pragma once

#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::api {

class DevicesAPI {
 public:
  explicit DevicesAPI(const Env& env) : env_(env) {}

  void Routes(Router& r);

 private:
  HttpResponse listDevices(const HttpRequest& r, const Params& p);
  HttpResponse getDevice(const HttpRequest& r, const Params& p);
  HttpResponse patchDevice(const HttpRequest& r, const Params& p);
  HttpResponse deviceAction(const HttpRequest& r, const Params& p);
  HttpResponse forgetDevice(const HttpRequest& r, const Params& p);

  const Env& env_;
};

}  // namespace corvane::api
