// The service's own run, as systemd starts it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/daemon.hpp"
#include "store/db.hpp"
#include "svc/svc.hpp"

namespace corvane::svc {

namespace {

// Stored configurations and backups in the database hold device passwords: the database
// (and the journal files SQLite makes beside it with its mode) is for the service alone,
// the folder for it and its group, who may read settings.json.
void protectData(const std::string& dir, Logger& log) {
  ::umask(027);
  if (::chmod(dir.c_str(), 0750) != 0)
    log.warn("cannot restrict the data folder", {{"dir", dir}, {"err", std::strerror(errno)}});
  auto db = config::DBPath(dir);
  int fd = ::open(db.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log.warn("cannot prepare the database", {{"path", db}, {"err", std::strerror(errno)}});
    return;
  }
  if (::fchmod(fd, 0600) != 0)
    log.warn("cannot restrict the database", {{"path", db}, {"err", std::strerror(errno)}});
  ::close(fd);
  for (const char* extra : {"-wal", "-shm"}) {
    std::string p = db + extra;
    if (::access(p.c_str(), F_OK) == 0) (void)::chmod(p.c_str(), 0600);
  }
}

}  // namespace

bool restartCannotHelp(const Error& err) {
  return is(err, store::ErrNewerSchema);
}

Result<> RunService(const std::string& dir, config::Settings settings, Logger log) {
  if (::geteuid() == 0)
    return fail("run-service will not run as root: the service runs as the {} account ({})",
                kAccount, kUnitName);
  // Before any thread exists, so that the stop signals reach only the wait below.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  protectData(dir, log);
  // The first start after an upgrade brings the database up to date and may rebuild it once
  // (a minute or more for a file of gigabytes): more time than systemd's start limit gives,
  // which would otherwise end the start half way and try again for ever.
  (void)::sd_notify(0,
                    "EXTEND_TIMEOUT_USEC=1800000000\nSTATUS=Opening the database (the first start "
                    "after an upgrade may take a few minutes)");
  auto d = daemon::Daemon::New(dir, std::move(settings), log);
  if (!d) return fail(d.error());
  if (auto r = (*d)->Start(); !r) return r;
  auto urls = (*d)->URLs();
  log.info("service running", {{"dir", dir}, {"url", urls.empty() ? "" : urls.front()}});
  (void)::sd_notifyf(0, "READY=1\nSTATUS=Serving %s", urls.empty() ? "" : urls.front().c_str());

  int sig = 0;
  sigwait(&stops, &sig);
  (void)::sd_notify(0, "STOPPING=1");
  log.info("service stopping");
  return (*d)->Stop();
}

}  // namespace corvane::svc
