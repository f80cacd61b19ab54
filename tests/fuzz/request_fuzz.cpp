// The HTTP request path: target parsing, routing on the raw path and body decoding, on
// arbitrary targets and bodies (the first line of the input is the target).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace {

// The registry is built on the database and the clock, and the server on all three. Members are
// destroyed in reverse order of declaration, so the server goes first and the clock outlives its
// users; keep that order when adding one.
struct World {
  World() {
    // The process id keeps fuzz processes running side by side from opening the same database
    // file.
    path = std::filesystem::temp_directory_path() /
           ("corvane-fuzz-" + std::to_string(::getpid()) + ".db");
    db = std::move(corvane::store::DB::Open(path.string()).value());
    reg = std::move(corvane::device::NewRegistry(*db, clock).value());
    srv = std::make_unique<corvane::api::Server>(
        *reg, *db, std::vector<corvane::discovery::Interface>{}, ":8420",
        corvane::Logger(corvane::LogLevel::Error), clock);
  }
  std::filesystem::path path;
  corvane::SystemClock clock;
  std::unique_ptr<corvane::store::DB> db;
  std::unique_ptr<corvane::device::Registry> reg;
  std::unique_ptr<corvane::api::Server> srv;
};

}  // namespace

std::vector<std::string> fuzzSeeds() {
  return {
      "/api/devices/AA%3ABB%3ACC%3A00%3A00%3A01\n{\"name\":\"Left\"}",
      "/api/discovery/settings\n{\"extra_cidrs\":[\"10.0.0.0/24\"],\"include_loopback\":true}",
      "/api/events?n=5\n",
      "/api/system/pause\n{\"paused\":true}",
      "/api/devices/a%2Fb/actions/highlight\n",
      "/api/project/import\n{\"project\":{\"schema\":1,\"name\":\"P\",\"groups\":[{\"name\":\"G\","
      "\"first_universe\":0,\"last_universe\":3,\"start\":{\"universe\":0,\"channel\":1},"
      "\"members\":[{\"ref\":\"PLAN-0000000a/kardel.strip\",\"pin\":{\"universe\":1,\"channel\":"
      "5}}]}],\"fixtures\":[{\"mac\":\"PLAN-0000000a\",\"id\":\"P1\",\"fixture\":\"Kardel\","
      "\"planned\":true,\"config\":{\"dmx\":{\"universe\":1}}},{\"mac\":\"E8:31:CD:00:00:01\","
      "\"id\":\"K1\",\"fixture\":\"Kardel\"}]}}",
      "/api/project/new\n{\"name\":\"x\",\"devices\":false}",
      "/api/catalog\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the life of the process. Under the driver, a change made
  // by one request is still there for later inputs, so a crash may need the inputs before it;
  // under afl_main each process sees a single input.
  static World w;
  std::string in(reinterpret_cast<const char*>(data), size);
  // With no newline the whole input is the target and the body is empty. Later newlines belong to
  // the body.
  auto nl = in.find('\n');
  std::string target = in.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  static const char* methods[] = {"GET", "PUT", "PATCH", "POST", "DELETE"};
  for (const char* m : methods) {
    // Handlers that act on the network or the fleet are left out: they are not parsers.
    if (std::string(m) == "POST" && target.find("scan") != std::string::npos) continue;
    if (std::string(m) == "DELETE") continue;
    // A fresh request for each method, so nothing carries over from the one before. The result of
    // setTarget is dropped: the server gets the request whatever the parser made of the target.
    corvane::HttpRequest r;
    r.method = m;
    (void)corvane::setTarget(r, target);
    r.body = body;
    (void)w.srv->BodyLimit(r.method, r.rawPath);
    (void)w.srv->Handle(r);
    (void)corvane::api::decodeBody(r);
  }
  return 0;
}
