/*
 * Lists, shows, renames, adopts, identifies and forgets devices, with the registry as the one
 * place their records live. The two reads are registered as memory routes; the handlers that
 * write, log an event or send to a device are registered as blocking. A handler for one device
 * looks it up first and answers 404 when it is absent. Renaming, adopting and forgetting keep that
 * first record, so their events can tell whether anything changed and name the device as it was
 * beforehand.
 */
#include "api/devices.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/strings.hpp"
#include "device/json.hpp"
#include "device/registry.hpp"
#include "discovery/discovery.hpp"
#include "store/db.hpp"

namespace corvane::api {

using OJson = nlohmann::ordered_json;
using nlohmann::json;

void DevicesAPI::Routes(Router& r) {
  r.memory("GET", "/api/devices", this, &DevicesAPI::listDevices);
  r.memory("GET", "/api/devices/{mac}", this, &DevicesAPI::getDevice);
  r.blocking("PATCH", "/api/devices/{mac}", this, &DevicesAPI::patchDevice, kSmallBody);
  r.blocking("POST", "/api/devices/{mac}/actions/{action}", this, &DevicesAPI::deviceAction);
  r.blocking("DELETE", "/api/devices/{mac}", this, &DevicesAPI::forgetDevice);
}

// The whole list is the registry's shared listing, built once per change of the fleet and
// sent to every reader as it is; a filtered list is joined from the records' JSON.
HttpResponse DevicesAPI::listDevices(const HttpRequest& r, const Params&) {
  auto want = r.param("state");
  if (!want || want->empty()) {
    HttpResponse res = rawJSON(200, "");
    res.shared = env_.reg.Listing();
    return res;
  }
  auto records = env_.reg.Records();
  // An unknown state text is no error: it matches no record and gives an empty list. An empty
  // "state" counts as no filter.
  std::erase_if(records,
                [&](const device::Update& d) { return device::stateText(d->State) != *want; });
  return rawJSON(200, device::ListJSON(std::move(records)));
}

HttpResponse DevicesAPI::getDevice(const HttpRequest&, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  return writeJSON(200, json(*d));
}

// Both fields are checked before the first write, so {"name": "Bar", "adopted": 3} is refused
// without renaming the device.
HttpResponse DevicesAPI::patchDevice(const HttpRequest& r, const Params& p) {
  auto before = env_.reg.Get(p.mac);
  if (!before) return errorJSON(404, "no such device");
  auto body = decodeBody(r, kSmallBody);
  if (!body) return body.error();
  if (!body->is_object()) return errorJSON(400, "malformed body: expected a JSON object");
  // A null name passes as if absent and leaves the name alone; an empty string is a value and goes
  // on to SetName.
  if (body->contains("name") && !(*body)["name"].is_null()) {
    if (!(*body)["name"].is_string())
      return errorJSON(400, "malformed body: json: cannot unmarshal " +
                                jsonTypeName((*body)["name"]) + " into field name of type string");
  }
  HttpResponse err;
  auto adopted = boolField(*body, "adopted", err);
  if (err.status >= 400) return err;
  if (body->contains("name") && (*body)["name"].is_string()) {
    auto name = (*body)["name"].get<std::string>();
    if (auto res = env_.reg.SetName(p.mac, name); !res)
      return errorJSON(500, res.error().message());
    // Compared with the record read before the write: sending the current name again succeeds but
    // logs no event.
    if (name != before->Name)
      env_.appendEvent(r.actor, device::kInfo, before->MAC, "device.renamed",
                       fmt::format("{} renamed to {}", quoteGo(before->Label()), quoteGo(name)));
  }
  if (adopted) {
    if (auto res = env_.reg.SetAdopted(p.mac, *adopted); !res)
      return errorJSON(500, res.error().message());
    if (*adopted != before->Adopted)
      env_.appendEvent(r.actor, device::kInfo, before->MAC,
                       *adopted ? "device.adopted" : "device.unadopted",
                       fmt::format("{} {}", before->Label(),
                                   *adopted ? "adopted into the inventory" : "no longer adopted"));
  }
  // Read again so the answer shows the changes; the device may have been forgotten by another
  // request since the first lookup.
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  return writeJSON(200, json(*d));
}

HttpResponse DevicesAPI::deviceAction(const HttpRequest&, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  // Tested before the action's name, so a device without an address gets 409 even for an
  // unsupported action.
  if (!d->LastIP.valid()) return errorJSON(409, "no known address for this device");
  if (p.action != "highlight") return errorJSON(400, "unsupported action");
  if (auto r = discovery::Send(d->LastIP, "HIGHLIGHT"); !r)
    return errorJSON(502, r.error().message());
  return writeJSON(
      202, OJson{{"result", "sent"}, {"note", "the device does not acknowledge this command"}});
}

HttpResponse DevicesAPI::forgetDevice(const HttpRequest& r, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  // Only the exact value "1" forces removal; "force=true" is still refused for an online device.
  if (d->State == device::State::Online && r.param("force") != "1") {
    return errorJSON(409,
                     fmt::format("{} is online and will be rediscovered within a wave, putting it "
                                 "straight back in the list. Unplug it first, or force this to "
                                 "clear the row anyway.",
                                 d->Label()));
  }
  auto removed = env_.reg.Forget(p.mac);
  if (!removed) {
    // Another request can remove the device between the lookup above and this call, which is a 404
    // like any absent device.
    if (is(removed.error(), device::ErrNoSuchDevice)) return errorJSON(404, "no such device");
    return errorJSON(500, removed.error().message());
  }
  // The event's MAC field is left empty, the address going into the text: the record it would
  // refer to is gone.
  env_.appendEvent(r.actor, device::kWarn, "", "device.forgotten",
                   fmt::format("{} ({}) removed from the inventory", d->Label(), d->MAC));
  return writeJSON(200, json{{"ok", true}, {"removed", *removed}});
}

}  // namespace corvane::api
