// The service verbs (install, uninstall, status, run-service, service …) and launch.
#include <fcntl.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "commands.hpp"
#include "common/flags.hpp"
#include "common/strings.hpp"
#include "daemon/daemon.hpp"
#include "host.hpp"
#include "svc/svc.hpp"
#include "tray_view.hpp"

// Carries out the service verbs through svc::Service and opens Corvane for a desktop launcher.
// Installing checks the folder, loads its settings and only then registers the service, so an
// early failure leaves nothing registered. Launching starts the tray, looks for a manager that
// already answers, and otherwise uses the service's status to decide between starting it with
// raised rights, running the manager in this process, or just waiting for an answer. The tray is
// reached by running this executable again with its tray command, which replaces itself with the
// tray's own program.
extern char** environ;

namespace corvane::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The settings of the service's folder as far as they can be read, without writing
// anything there: defaults when the folder or file cannot be read, and a line saying so,
// so a default is never presented as what the service uses.
config::Settings peekSettings(const std::string& dir) {
  auto s = config::Read(dir);
  if (s) return *s;
  std::cerr << fmt::format("could not read the service's settings ({}): using {}\n",
                           s.error().message(), config::kDefaultAddr);
  return config::Settings{};
}

// A folder install may hand to the service account: new, empty, or already a data folder.
// Anything else (a typo naming /etc, a home folder) would have its files given away.
Result<> checkNewDataDir(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  if (!fs::is_directory(dir, ec)) return fail("{} is not a folder", dir);
  // A folder that cannot be listed does not count as empty, so it passes only if its settings.json
  // can be seen.
  if (fs::is_empty(dir, ec) || fs::exists(fs::path(dir) / "settings.json", ec)) return {};
  return fail("{} holds other files and no settings.json: give the service a folder of its own",
              dir);
}

Result<> install(const std::string& data) {
  svc::Service service;
  if (auto r = service.CanRegister(); !r) return r;
  std::error_code ec;
  // A relative path is resolved against the current directory, which the service will not share.
  // From /srv, "./corvane/" becomes "/srv/corvane/", and the loop below drops the last slash; its
  // size test keeps "/" itself whole.
  std::string dir = data.empty() ? std::string(svc::kDefaultDataDir)
                                 : fs::absolute(data, ec).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto r = svc::checkDataDir(dir); !r) return fail(svc::elevationHint(r.error()));
  // Both folder checks come before env, which works in that folder, and so judge it as the user
  // left it.
  if (auto r = checkNewDataDir(dir); !r) return fail(svc::elevationHint(r.error()));
  auto e = env(dir, "");
  if (!e) return fail(svc::elevationHint(e.error()));
  auto exe = svc::executablePath();
  if (!exe) return fail(svc::elevationHint(exe.error()));
  if (auto r = service.Install(*exe, e->dataDir); !r) return r;
  std::cout << "Installed and started. Data directory: " << e->dataDir << "\n"
            << "Open http://localhost" << daemon::portSuffix(e->settings.Addr) << "\n"
            << "\nIt will start automatically at boot. To stop it without uninstalling,\n"
            << "switch it off in Settings — that needs no administrator rights.\n";
  return {};
}

// Starts this program again as the tray, in a session of its own (a Ctrl-C meant for launch
// must not reach it), without waiting; failures are the tray's own business.
void startTray(const std::string& exe) {
  posix_spawn_file_actions_t fa;
  // The tray gets /dev/null for all three standard streams, so it neither reads from nor writes to
  // the terminal launch was started in.
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {exe.c_str(), "tray", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, &attr, const_cast<char**>(argv), environ) == 0) {
    // Collects the exit status so that no zombie stays behind while launch goes on, possibly for
    // long as the manager itself. cmdTray uses execv, which keeps the process id, so this waits
    // for the tray program too.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

Result<> cmdService(const std::string& verb, const Args& args) {
  FlagSet fs(verb);
  // One flag serves all verbs, but its default differs: install and run-service fall back to
  // kDefaultDataDir, uninstall and status to the folder the service reports.
  auto* data = fs.String("data", "", "data directory");
  if (auto r = fs.parse(args); !r) return r;
  svc::Service service;

  if (verb == "install") return install(*data);
  if (verb == "uninstall") {
    // Looked up before Uninstall, while the service is still there to ask. With -data, only the
    // path printed below changes.
    std::string dir = data->empty() ? service.DataDir() : *data;
    if (auto r = service.Uninstall(); !r) return r;
    std::cout << "Removed. The data directory was left in place:\n  " << dir << "\n";
    return {};
  }
  if (verb == "status") {
    // Asking needs no rights and changes nothing: the folder is only read.
    std::string dir = service.DataDir();
    if (!data->empty()) {
      std::error_code ec;
      // The local FlagSet does not hide the namespace here: before "::" only namespaces, types and
      // templates are looked up.
      dir = fs::absolute(*data, ec).lexically_normal().string();
    }
    auto settings = peekSettings(dir);
    auto state = service.Status();
    if (!state) return fail(state.error());
    std::cout << "service: " << *state << "\ndata:    " << dir << "\naddress: " << settings.Addr
              << "\nenabled: " << (settings.Enabled ? "true" : "false") << "\n";
    return {};
  }
  if (verb == "run-service") {
    // Errors return to dispatch, which for this verb picks the exit status that tells whether
    // starting again could help.
    auto e = env(data->empty() ? std::string(svc::kDefaultDataDir) : *data, "");
    if (!e) return fail(e.error());
    return svc::RunService(e->dataDir, e->settings, e->log);
  }
  return fail("unknown service action {}", quoteGo(verb));
}

Result<> cmdServiceVerb(const Args& args) {
  constexpr const char* kVerbs = "start | stop | autostart-on | autostart-off";
  if (args.empty()) return fail("service what? {}", kVerbs);
  svc::Service service;
  const std::string& verb = args[0];
  if (verb == "start") {
    if (auto r = service.Start(); !r) return r;
    std::cout << "started\n";
  } else if (verb == "stop") {
    if (auto r = service.Stop(); !r) return r;
    std::cout << "stopped\n";
  } else if (verb == "autostart-on") {
    if (auto r = service.SetAutostart(true); !r) return r;
    std::cout << "it will start at boot\n";
  } else if (verb == "autostart-off") {
    if (auto r = service.SetAutostart(false); !r) return r;
    std::cout << "it will no longer start at boot; start it from the tray when wanted\n";
  } else {
    return fail("unknown: {} — {}", verb, kVerbs);
  }
  return {};
}

Result<> cmdTray(const Args& args) {
  auto exe = svc::executablePath();
  if (!exe) return fail(exe.error());
  const auto programs = trayPrograms(*exe);
  // The first candidate that this user may execute wins, so the order of trayPrograms is the order
  // of preference.
  auto found = std::find_if(programs.begin(), programs.end(),
                            [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0; });
  if (found == programs.end())
    return fail("the tray's program is not installed (looked for {})", fmt::join(programs, ", "));
  // The tray program receives its own path, then this executable's path, then the user's
  // arguments. The pointers borrow from found, exe and args, which all outlive the execv call; the
  // closing null marks the end of the list.
  std::vector<const char*> argv{found->c_str(), exe->c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // In this process's place: the desktop session started, and may end, this process.
  ::execv(found->c_str(), const_cast<char**>(argv.data()));
  // Reached only when execv failed, since on success it does not return.
  return fail("start {}: {}", *found, std::strerror(errno));
}

Result<> cmdLaunch(const Args&) {
  auto exe = svc::executablePath();
  if (!exe) return fail(exe.error());
  // Started before anything is known about the service, so the icon is there even when the steps
  // below fail.
  startTray(*exe);

  svc::Service service;
  auto settings = peekSettings(service.DataDir());
  if (auto url = alreadyRunning(settings.Addr)) {
    openBrowser(*url);
    return {};
  }
  auto state = service.Status();
  // A failed status query leaves this empty. It then matches neither case below and falls through
  // to the wait, as does a service that runs but does not answer yet.
  std::string st = state ? *state : "";
  if (st == svc::kStopped) {
    std::cout << "Starting the Solvanta Corvane service…" << std::endl;
    if (auto r = svc::runElevated(*exe, {"service", "start"}); !r)
      return fail(wrap(r.error(), "could not start the service"));
  } else if (st == svc::kNotInstalled) {
    std::cout << "No service installed — running Corvane from this folder." << std::endl;
    // Without a service the manager runs in this process, so launch returns only when cmdServe
    // does.
    return cmdServe({"-data", portableDir(), "-open"});
  }
  auto begun = std::chrono::steady_clock::now();
  // Each try may take 700 ms and is followed by a 400 ms pause, so there are roughly 10 to 25
  // tries. The limit is tested only between tries, so a last one begun at 9.9 s can stretch the
  // wait to about 11 s.
  while (std::chrono::steady_clock::now() - begun < 10s) {
    if (auto url = alreadyRunning(settings.Addr)) {
      openBrowser(*url);
      return {};
    }
    std::this_thread::sleep_for(400ms);
  }
  return fail("the service did not answer on {} — the tray icon reports what it is doing",
              settings.Addr);
}

}  // namespace corvane::cli
