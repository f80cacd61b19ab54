// The groups resource: keeping groups, planning them against the live fleet, applying a
// reviewed plan (DMX addresses device by device in dependency order, then identities and
// static addresses), and adopting addresses set on a device by hand.
//
// An apply runs to its end once started, on the server's own context (300 s) rather than
// the request's: a client that leaves half way must not leave half a rig re-addressed
// without a record of it. Each device written is published on the stream
// ("group.progress") so a page can follow the apply.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/env.hpp"
#include "api/router.hpp"
#include "common/ip.hpp"

namespace corvane::device {
struct Device;
}
namespace corvane::plan {
struct Device;
struct Group;
struct Plan;
struct Change;
struct NetChange;
}  // namespace corvane::plan

namespace corvane::api {

class Hub;
class HeldSettings;
class PatchAPI;
class TrafficAPI;

// The outcome of writing one device's blocks in a group apply.
struct WriteResult {
  std::string MAC;
  std::vector<std::string> Refs;
  std::string Error;
  bool RestartNeeded = false;
  std::string RestartReason;
  bool Held = false;  // stored for later instead of written
  std::string Note;   // the note of held settings
};

// The outcome of writing one device's identity and static address.
struct NetResult {
  std::string MAC;
  std::string Device;
  std::string ID;
  std::string IP;
  std::string Error;
  std::string Skipped;   // why nothing was written
  std::string Returned;  // how long the device took to come back ("14s")
};

class GroupsAPI {
 public:
  GroupsAPI(const Env& env, Hub& hub, PatchAPI& patch, HeldSettings& held,
            const TrafficAPI& traffic)
      : env_(env), hub_(hub), patch_(patch), held_(held), traffic_(traffic) {}

  void Routes(Router& r);

 private:
  HttpResponse listGroups(const HttpRequest& r, const Params& p);
  HttpResponse createGroup(const HttpRequest& r, const Params& p);
  HttpResponse updateGroup(const HttpRequest& r, const Params& p);
  HttpResponse deleteGroup(const HttpRequest& r, const Params& p);
  // Registry::Keep for the devices of g's members, before g is saved.
  [[nodiscard]] Result<> keepMembers(const plan::Group& g);
  Task<HttpResponse> getGroupPlan(const HttpRequest& r, const Params& p);
  Task<HttpResponse> applyGroup(const HttpRequest& r, const Params& p);
  Task<HttpResponse> adoptGroupMembers(const HttpRequest& r, const Params& p);

  // The fleet as the plan sees it, from the patch table; rows without blocks that could
  // not be read are listed as "label: why".
  struct PlanFleet {
    std::vector<plan::Device> devices;
    std::vector<std::string> unreadable;
  };
  Task<PlanFleet> planDevices(Context ctx, bool refresh);
  [[nodiscard]] nlohmann::json trafficFor(const plan::Plan& p) const;
  // actor: who asked for the apply, for the events of each write.
  Task<std::vector<WriteResult>> writePlan(Context ctx, const plan::Plan& pl, std::string actor);
  Task<WriteResult> writeOne(Context ctx, const std::vector<std::string>& refs,
                             const std::map<std::string, const plan::Change*>& byRef,
                             const std::string& actor);
  Task<std::vector<NetResult>> writeNetwork(Context ctx, bool force, const plan::Plan& pl,
                                            std::string actor);
  Task<NetResult> writeOneNetwork(Context ctx, const plan::NetChange& n, const std::string& actor);
  // Until discovery sees the device again with a lower uptime (and at addr when given),
  // for at most 90 s.
  Task<Result<device::Device>> waitForReturn(Context ctx, std::string mac, uint32_t uptimeBefore,
                                             std::optional<IPv4> addr);
  // One "group.progress" stream message: a device of an apply written.
  void publishProgress(const std::string& group, std::string_view stage, size_t done, size_t total,
                       nlohmann::json result);

  const Env& env_;
  Hub& hub_;
  PatchAPI& patch_;
  HeldSettings& held_;
  const TrafficAPI& traffic_;
};

}  // namespace corvane::api
