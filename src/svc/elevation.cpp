// Rights: whether this process is the service, the hint for a user without root, and the
// consent-asking start of an elevated copy (pkexec).
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/strings.hpp"
#include "svc/svc.hpp"

namespace corvane::svc {

bool runningAsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::getppid() == 1;
}

Error elevationHint(const Error& err, const std::string& exeBase) {
  if (runningAsService()) return err;
  return err.retold(
      fmt::format("{}\n\n  Registering a system service needs administrator rights.\n"
                  "  Run it again with sudo, or use portable mode instead:\n"
                  "    {} serve -data ./data",
                  err.message(), exeBase));
}

Error elevationHint(const Error& err) {
  auto exe = executablePath();
  std::string base = exe ? std::filesystem::path(*exe).filename().string() : "corvane";
  return elevationHint(err, base);
}

Result<> runElevated(const std::string& exe, const std::vector<std::string>& args,
                     const std::string& pkexec) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(pkexec, argv);
  if (!r) return fail(r.error());
  std::string what =
      fmt::format("{} {}", std::filesystem::path(exe).filename().string(), fmt::join(args, " "));
  // pkexec's own statuses: 126 the consent was refused or dismissed, 127 it was not given.
  if (r->status == 126) return fail("{}: the administrator's consent was refused", what);
  if (r->status == 127) return fail("{}: the administrator's consent was not given", what);
  if (r->status != 0) {
    // The program's own message is its "error:" line; what follows it is advice.
    std::string_view text = trim(r->err);
    if (auto e = text.find("error: "); e != std::string_view::npos) text = text.substr(e + 7);
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
    if (text.empty()) return fail("{}: exit status {}", what, r->status);
    return fail("{}: {}", what, text);
  }
  return {};
}

}  // namespace corvane::svc
