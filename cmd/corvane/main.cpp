// corvane: command dispatch. The first argument names the command; everything after it
// belongs to the command. Exit status: 0 done, 1 the command failed, 2 unknown command,
// 78 (svc::kExitNoRestart) run-service failed in a way that starting again cannot mend.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common/log.hpp"
#include "svc/svc.hpp"
#include "usage.hpp"

namespace corvane::cli {
namespace {

// Runs the command; returns the exit status.
int dispatch(const std::vector<std::string>& argv) {
  if (argv.empty()) return portableStart();
  const std::string& cmd = argv[0];
  Args rest(argv.begin() + 1, argv.end());
  Result<> r;
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    std::cerr << kUsage;
    return 0;
  } else if (cmd == "scan") {
    r = cmdScan(rest);
  } else if (cmd == "ifaces") {
    r = cmdIfaces(rest);
  } else if (cmd == "identify") {
    r = cmdSend("HIGHLIGHT", rest);
  } else if (cmd == "watch") {
    r = cmdWatch(rest);
  } else if (cmd == "devices") {
    r = cmdDevices(rest);
  } else if (cmd == "events") {
    r = cmdEvents(rest);
  } else if (cmd == "serve") {
    r = cmdServe(rest);
  } else if (cmd == "install" || cmd == "uninstall" || cmd == "status" || cmd == "run-service") {
    r = cmdService(cmd, rest);
  } else if (cmd == "service") {
    r = cmdServiceVerb(rest);
  } else if (cmd == "passwd") {
    r = cmdPasswd(rest);
  } else if (cmd == "tray") {
    r = cmdTray(rest);
  } else if (cmd == "launch") {
    r = cmdLaunch(rest);
  } else {
    std::cerr << kUsage;
    return 2;
  }
  if (!r) {
    std::cout.flush();
    // Under systemd the line goes to the journal, at error priority.
    std::cerr << (stderrIsJournal() ? journalPrefix(LogLevel::Error) : "")
              << "error: " << r.error().message() << '\n';
    if (cmd == "run-service" && svc::restartCannotHelp(r.error())) return svc::kExitNoRestart;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvane::cli

int main(int argc, char** argv) {
  // A write to a closed log reader or a closed socket is an error to handle, not a reason
  // to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every open browser tab, device connection and stream takes a descriptor; the soft
  // limit's default (1024) is far below what a large fleet needs.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Large buffers (the device list, a stream "hello", a wave's worth of stream messages)
  // come and go; mapped separately they go back to the system when freed. Left to its
  // default, the allocator raises its threshold after the first such free and keeps them in
  // the heap, and every thread's arena keeps what it once held: tens of MB resident at
  // fleet size. A fixed threshold and two arenas keep the manager's memory near what it uses.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  (void)::mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return corvane::cli::dispatch(args);
  } catch (const std::exception& e) {
    // A bug, not an expected failure: say so plainly rather than abort without a word.
    std::cerr << "error: internal: " << e.what() << '\n';
    return 1;
  }
}
