// The service's operations through systemctl.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/strings.hpp"
#include "svc/svc.hpp"

namespace corvane::svc {

namespace fs = std::filesystem;

// Installs, removes, controls and queries the unit by running systemctl. Queries go through
// show(), which turns the key=value output into a Show; changes go through systemctl(), which
// makes a nonzero exit an error carrying the child's last line of complaint. UnitPath asks systemd
// first and falls back on the search folders, and DataDir, CanRegister, Uninstall and SetAutostart
// build on it. Install relies on its order: checks, account, data folder, unit file, reload,
// enable, start.
struct Service::Show {
  std::map<std::string, std::string> props;
  // A property that is absent and one that is blank both read as empty, so callers need a single
  // test.
  [[nodiscard]] std::string get(const std::string& k) const {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  }
  // systemctl show succeeds even for a unit it does not know and reports LoadState=not-found, so
  // the exit status alone cannot tell.
  [[nodiscard]] bool found() const {
    auto load = get("LoadState");
    return !load.empty() && load != "not-found";
  }
};

namespace {

// systemctl's own complaint, for messages: the last line it wrote to standard error.
std::string complaint(const Ran& r) {
  std::string_view text = trim(r.err);
  // Trimming has already removed the final newline, so this finds the break before the last line:
  // "note\nAccess denied\n" gives "Access denied".
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  if (text.empty()) return fmt::format("exit status {}", r.status);
  return std::string(text);
}

Result<> writeUnit(const std::string& path, const std::string& text) {
  // The temporary file sits in the same folder, so rename stays within one filesystem and replaces
  // the unit in a single step; systemd never sees half a file under the real name.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("write {}: {}", path, std::strerror(errno));
  // fchmod sets the exact mode because the umask may have narrowed the one given to open. fsync
  // comes before the rename so that the final name does not point to data not yet on disk.
  bool ok = ::fchmod(fd, 0644) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved here because close and unlink may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path, std::strerror(err));
  }
  return {};
}

// Hands dir and everything in it to the account, without following links: a link planted
// in the folder must not turn this into a change of some other file.
Result<> handOver(const std::string& dir, uid_t uid, gid_t gid) {
  // The folder must already exist, as lchown fails on a missing path.
  if (::lchown(dir.c_str(), uid, gid) != 0) return fail("chown {}: {}", dir, std::strerror(errno));
  if (::chmod(dir.c_str(), 0750) != 0) return fail("chmod {}: {}", dir, std::strerror(errno));
  std::error_code ec;
  // By default the iterator does not descend into linked folders. An error while walking ends the
  // loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0)
      return fail("chown {}: {}", it->path().string(), std::strerror(errno));
  }
  if (ec) return fail("read {}: {}", dir, ec.message());
  return {};
}

}  // namespace

Result<Service::Show> Service::show() const {
  auto r = runProgram(sd_.systemctl, {"--no-pager", "show", kUnitName, "--property",
                                      "LoadState,ActiveState,UnitFileState,FragmentPath"});
  if (!r) return fail(r.error());
  if (r->status != 0) return fail("systemctl: {}", complaint(*r));
  Show s;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' splits the line, so a value that itself contains one stays whole.
    auto eq = line.find('=');
    if (eq != std::string::npos) s.props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return s;
}

// args must not be empty: its first word, the verb, names the operation in the error.
Result<> Service::systemctl(const std::vector<std::string>& args) const {
  // Keeps systemctl from stopping to ask for a password; lacking rights then shows up as a failed
  // command.
  std::vector<std::string> all{"--no-ask-password"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runProgram(sd_.systemctl, all);
  if (!r) return fail(r.error());
  if (r->status != 0) return fail("systemctl {}: {}", args.front(), complaint(*r));
  return {};
}

Result<std::string> Service::StatusNoElevation() const {
  auto s = show();
  // systemd cannot be asked, or knows no such unit.
  if (!s || !s->found()) return std::string(kNotInstalled);
  auto active = s->get("ActiveState");
  if (active.empty()) return fail("query {}: systemd gave no state", kServiceName);
  return stateText(active);
}

Result<bool> Service::AutostartOn() const {
  auto s = show();
  if (!s) return fail(wrap(s.error(), "{} is not installed", kServiceName));
  if (!s->found()) return fail("{} is not installed: no unit {}", kServiceName, kUnitName);
  auto state = s->get("UnitFileState");
  // Other states, such as "disabled" or "static", give false and not an error.
  return state == "enabled" || state == "enabled-runtime";
}

std::string Service::UnitPath() const {
  if (auto s = show(); s && s->found() && !s->get("FragmentPath").empty())
    return s->get("FragmentPath");
  // Reached when systemd cannot be asked or names no file; the first folder that holds the unit
  // wins.
  for (const auto& dir : sd_.searchDirs) {
    auto p = (fs::path(dir) / kUnitName).string();
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return "";
}

std::string Service::DataDir() const {
  auto path = UnitPath();
  if (path.empty()) return kDefaultDataDir;
  // A file that cannot be opened leaves the text empty, which leads to the default folder below.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto dir = unitDataDir(text.str());
  return dir.empty() ? std::string(kDefaultDataDir) : dir;
}

Result<> Service::CanRegister() const {
  if (::access(sd_.unitDir.c_str(), W_OK) != 0)
    return fail(elevationHint(
        errorf("register {}: {}: {}", kServiceName, sd_.unitDir, std::strerror(errno))));
  // Both lookups are needed: systemd may know a unit that has no file path, and a unit file may
  // exist while systemd cannot be asked.
  auto s = show();
  if ((s && s->found()) || !UnitPath().empty())
    return fail("service {} already exists", kServiceName);
  return {};
}

Result<> Service::ensureAccount() const {
  // An existing account is used as it is, so a repeated install does not run useradd again.
  if (::getpwnam(kAccount) != nullptr) return {};
  // A system account with a group of its own, no login and no home of its own to write.
  auto r = runProgram(sd_.useradd, {"--system", "--user-group", "--home-dir", kDefaultDataDir,
                                    "--no-create-home", "--shell", "/usr/sbin/nologin", kAccount});
  if (!r) return fail(r.error());
  if (r->status != 0) return fail("create the account {}: {}", kAccount, complaint(*r));
  return {};
}

Result<> Service::Install(const std::string& exe, const std::string& dataDir) const {
  // These two checks come first so that a refusal leaves no account, ownership change or unit file
  // behind.
  if (auto r = CanRegister(); !r) return r;
  if (auto r = checkDataDir(dataDir); !r) return fail(elevationHint(r.error()));

  if (auto r = ensureAccount(); !r) return fail(elevationHint(r.error()));
  // Looked up again because useradd may just have made the account, and its ids are needed for the
  // data folder. The record belongs to the C library and a later getpwnam may overwrite it.
  const passwd* pw = ::getpwnam(kAccount);
  if (pw == nullptr) return fail(elevationHint(errorf("no account {}", kAccount)));
  if (auto r = handOver(dataDir, pw->pw_uid, pw->pw_gid); !r) return fail(elevationHint(r.error()));
  auto path = (fs::path(sd_.unitDir) / kUnitName).string();
  if (auto r = writeUnit(path, UnitFile(exe, dataDir)); !r) return fail(elevationHint(r.error()));
  // The reload comes first so that systemd reads the new unit file before it is enabled and
  // started.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", kUnitName}}) {
    if (auto r = systemctl(args); !r) return fail(elevationHint(r.error()));
  }
  // The unit is already written and enabled here and stays so if the start fails, which is why the
  // message begins with "installed".
  if (auto r = systemctl({"start", kUnitName}); !r)
    return fail(wrap(elevationHint(r.error()), "installed, but failed to start"));
  return {};
}

Result<> Service::Uninstall() const {
  auto path = (fs::path(sd_.unitDir) / kUnitName).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A unit found outside unitDir is reported as the package's and left alone, since only the
    // file in unitDir is removed here.
    auto other = UnitPath();
    if (!other.empty())
      return fail(elevationHint(
          errorf("{} comes with the corvane package ({}): remove the package to remove the service",
                 kServiceName, other)));
    return fail(elevationHint(errorf("{} is not installed as a service", kServiceName)));
  }
  if (::access(sd_.unitDir.c_str(), W_OK) != 0)
    return fail(elevationHint(
        errorf("remove {}: {}: {}", kServiceName, sd_.unitDir, std::strerror(errno))));
  (void)systemctl({"stop", kUnitName});
  // Must run before the file is deleted, because systemctl reads the unit's install section to
  // know which links to remove.
  if (auto r = systemctl({"disable", kUnitName}); !r) return fail(elevationHint(r.error()));
  if (::unlink(path.c_str()) != 0)
    return fail(elevationHint(errorf("remove {}: {}", path, std::strerror(errno))));
  // Without a reload systemd would keep the deleted unit's definition loaded.
  if (auto r = systemctl({"daemon-reload"}); !r) return fail(elevationHint(r.error()));
  return {};
}

Result<> Service::Start() const {
  if (auto r = systemctl({"start", kUnitName}); !r) return fail(elevationHint(r.error()));
  return {};
}

Result<> Service::Stop() const {
  if (auto r = systemctl({"stop", kUnitName}); !r) return fail(elevationHint(r.error()));
  return {};
}

Result<> Service::SetAutostart(bool on) const {
  // Checked first so that a missing unit gets a plain message in place of systemctl's own
  // complaint.
  if (UnitPath().empty())
    return fail(elevationHint(
        errorf("{} is not installed as a service: no unit {}", kServiceName, kUnitName)));
  if (auto r = systemctl({on ? "enable" : "disable", kUnitName}); !r)
    return fail(elevationHint(r.error()));
  return {};
}

}  // namespace corvane::svc
