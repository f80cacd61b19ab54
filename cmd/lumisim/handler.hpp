// The HTTP API of one emulated device as a plain function from request to response, so
// every route is tested without a socket; http.cpp only moves bytes to and from it.
#pragma once

#include <optional>
#include <string>

#include "common/log.hpp"
#include "model.hpp"

namespace corvane::lumisim {

struct Request {
  std::string method;
  std::string target;  // path with any query string
  std::string contentType;
  std::string body;
};

// The pretended reboot a response asks for: after kRebootDelay the device's uptime starts
// again, and it runs firmware fw when fw is not empty.
struct Reboot {
  std::string fw;
};

inline constexpr std::chrono::seconds kRebootDelay{2};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::optional<Reboot> reboot;
};

// Answers one request. Takes dev.mu itself while it reads or changes the device.
[[nodiscard]] Response handle(Fake& dev, const Request& req, TimePoint now, const Logger& log);

// What the device takes up at a boot besides its firmware: the identity of its stored
// configuration, and its static address when that is a loopback address other than its
// own (the server then moves there). A static address the emulator cannot take is left
// alone, with the note saying why.
struct Booted {
  std::optional<IPv4> moveTo;
  std::string note;
};

// What the server does kRebootDelay after a response that asked for a reboot.
Booted reboot(Fake& dev, const Reboot& r, TimePoint now);

}  // namespace corvane::lumisim
