// The mDNS advertisement of the manager's web interface, through the system's Avahi daemon
// (probing, conflicts and interface changes are its job).
//
// Kept behind this one function so the daemon runs without an Avahi daemon present: the
// failure is logged ("mdns: responder" at warning level) and nothing is advertised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace corvane::daemon {

struct MDNSService {
  std::string instance;  // renamed by Avahi's rules ("… #2") when another host holds it
  std::string type;      // "_http._tcp"
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// A running advertisement. Destroying it withdraws the service and waits for the
// responder's thread; it must not be destroyed while holding a lock the callback takes.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
};

// Called on the responder's thread with the host name the service is announced under
// ("<host>.local") once it is established, and with "" when it stops.
using HostNameFn = std::function<void(const std::string& host)>;

// Starts advertising on every interface, with the machine's own host name and addresses.
// Failures are logged as they happen ("mdns: responder", "mdns: register", "mdns:
// responder stopped"); the error is returned too when nothing could be started.
[[nodiscard]] Result<std::unique_ptr<Advertisement>> advertise(MDNSService svc, Logger log,
                                                               HostNameFn onHost);

}  // namespace corvane::daemon
