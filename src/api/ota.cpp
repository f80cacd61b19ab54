/*
 * Puts a rollout runner behind HTTP and relays its progress to the stream. The handlers answer 501
 * while the runner pointer is null, so routes can be registered before Set is called. A start
 * request passes the body checks, the catalogue lookup and the device list check before it reaches
 * the runner, which gets a callback that publishes each update through the hub.
 */
#include "api/ota.hpp"

#include <nlohmann/json.hpp>

#include "api/hub.hpp"
#include "common/json.hpp"
#include "device/device.hpp"
#include "firmware/catalog.hpp"
#include "ota/runner.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr const char* kNotConfigured = "updates not configured";

}  // namespace

void OtaAPI::Routes(Router& r) {
  r.memory("GET", "/api/ota", this, &OtaAPI::getOTA);
  // Verifying the image reads the whole file: off the I/O thread.
  r.blocking("POST", "/api/ota", this, &OtaAPI::startOTA);
  r.memory("POST", "/api/ota/cancel", this, &OtaAPI::cancelOTA);
}

HttpResponse OtaAPI::getOTA(const HttpRequest&, const Params&) {
  if (runner_ == nullptr) return errorJSON(501, kNotConfigured);
  return writeJSON(200, runner_->Current());
}

// Refusals come in a fixed order: 501 without runner or catalogue, 400 for the body, 404 for the
// image, 400 for an empty device list, then whatever the runner itself refuses.
HttpResponse OtaAPI::startOTA(const HttpRequest& r, const Params&) {
  if (runner_ == nullptr || cat_ == nullptr) return errorJSON(501, kNotConfigured);
  auto body = decodeBody(r);
  if (!body) return body.error();
  ota::StartRequest req;
  std::string fwBase, version;
  try {
    if (!body->is_object()) return errorJSON(400, "malformed body: expected a JSON object");
    fwBase = body->value("fw_base", "");
    version = body->value("version", "");
    if (auto it = body->find("macs"); it != body->end() && !it->is_null())
      req.macs = it->get<std::vector<std::string>>();
    // value() falls back to the default only when the key is absent; a present value of the wrong
    // type, null included, throws and becomes the 400 below. So "concurrency": "4" is refused,
    // while a null "macs" or "halt_after" counts as not given.
    req.concurrency = body->value("concurrency", 0);
    req.canary = body->value("canary", true);
    req.force = body->value("force", false);
    if (auto it = body->find("halt_after"); it != body->end() && !it->is_null())
      req.haltAfter = it->get<int>();
  } catch (const json::exception& e) {
    return errorJSON(400, "malformed body: " + jsonErrorText(e));
  }
  // Zero would stop the rollout before its first device: not what anyone asks for.
  if (req.haltAfter && *req.haltAfter < 1)
    return errorJSON(400, "halt_after must be 1 or more (stop after that many devices failed)");
  auto img = cat_->Get(fwBase, version);
  if (!img) return errorJSON(404, "no such image in the catalogue");
  if (req.macs.empty()) return errorJSON(400, "no devices selected");
  // Counted before std::move hands the list to the runner; the event text needs it afterwards.
  const size_t n = req.macs.size();
  // The job's whole view at its start and end, one target's change in between.
  auto view = runner_->Start(*img, std::move(req), [this](const ota::Update& u) {
    // The hub supplies the sequence number, so the message can only be put together inside this
    // callback.
    hub_.publish([&](uint64_t seq) {
      OJson m;
      m["t"] = std::string(u.type);
      m["seq"] = seq;
      m["ota"] = u.body;
      return encodeJSON(m);
    });
  });
  // 503 when the runner is stopping, 409 for its other refusals.
  if (!view)
    return errorJSON(is(view.error(), ota::ErrStopping) ? 503 : 409, view.error().message());
  env_.appendEvent(r.actor, device::kInfo, "", "ota.started",
                   fmt::format("{} {} to {} device(s)", img->FWBase, img->Version, n));
  return writeJSON(202, *view);
}

HttpResponse OtaAPI::cancelOTA(const HttpRequest&, const Params&) {
  if (runner_ == nullptr) return errorJSON(501, kNotConfigured);
  runner_->Cancel();
  return writeJSON(200, OJson{{"result", "cancelled"},
                              {"note",
                               "devices not yet finished are skipped; an upload in progress is "
                               "cut off and a device already sent the image is not verified"}});
}

}  // namespace corvane::api
