// The rollout resource: GET /api/ota (the current or last job), POST /api/ota (start one)
// and POST /api/ota/cancel. A running job's changes go to the stream: an "ota" message with
// the job's whole view as it starts and ends, an "ota.target" message with one target's
// change (and the job's tallies) in between.
#pragma once

#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::firmware {
class Catalog;
}
namespace corvane::ota {
class Runner;
}

namespace corvane::api {

class Hub;

class OtaAPI {
 public:
  OtaAPI(const Env& env, Hub& hub) : env_(env), hub_(hub) {}

  void Routes(Router& r);
  void Set(ota::Runner* runner, firmware::Catalog* cat) {
    runner_ = runner;
    cat_ = cat;
  }

 private:
  HttpResponse getOTA(const HttpRequest& r, const Params& p);
  HttpResponse startOTA(const HttpRequest& r, const Params& p);
  HttpResponse cancelOTA(const HttpRequest& r, const Params& p);

  const Env& env_;
  Hub& hub_;
  ota::Runner* runner_ = nullptr;
  firmware::Catalog* cat_ = nullptr;
};

}  // namespace corvane::api
