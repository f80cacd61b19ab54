// The unit file (its quoting checked by systemd's own parser), the state texts as read from
// systemctl (a stand-in script), and what the tray makes of them.
#include "svc/svc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"
#include "tray_view.hpp"

namespace corvane::svc {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened comes back as an empty string, because streaming its buffer inserts
// nothing; a comparison with real text then fails instead of throwing.
std::string readFile(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// mkdtemp writes the chosen name over the X's in place, so the template has to be a mutable string
// that outlives the call.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "svc-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Folders that systemd would split, expand or unescape if they were written as they are.
const std::vector<std::string> kAwkwardDirs = {
    "/var/lib/corvane", "/srv/My Data", "/srv/100% lights", "/srv/$HOME/x",   "/srv/say \"hi\"",
    "/srv/back\\slash", "/srv/it's",    "/srv/%n%%",        "/srv/tab\there", "/srv/a ${PATH} b",
};

TEST(ServiceUnit, EveryDataFolderComesBackFromTheCommandLine) {
  for (const auto& dir : kAwkwardDirs) {
    // Quoting and then splitting must give back exactly one word: "/srv/My Data" may not return as
    // "/srv/My" and "Data", nor "/srv/%n%%" with its percent signs expanded or halved.
    auto words = splitExecLine(quoteExecWord(dir));
    ASSERT_TRUE(words) << dir;
    EXPECT_EQ(*words, std::vector<std::string>{dir});
    // The same round trip through a whole unit, where the folder is read back out of the ExecStart
    // line.
    EXPECT_EQ(unitDataDir(UnitFile("/usr/bin/corvane", dir)), dir);
  }
  // A plain folder is written plainly.
  EXPECT_NE(UnitFile("/usr/bin/corvane", "/var/lib/corvane")
                .find("\nExecStart=/usr/bin/corvane run-service -data /var/lib/corvane\n"),
            std::string::npos);
  // A newline would end the setting's line in the unit file, so such a folder is refused rather
  // than quoted.
  EXPECT_FALSE(checkDataDir("/srv/new\nline"));
  EXPECT_FALSE(checkDataDir("relative"));
}

TEST(ServiceUnit, DataFolderOutsideTheStateDirectoryIsMadeWritable) {
  auto own = UnitFile("/usr/bin/corvane", "/var/lib/corvane");
  EXPECT_EQ(own.find("ReadWritePaths"), std::string::npos);
  EXPECT_NE(own.find("\nProtectHome=yes\n"), std::string::npos);
  auto srv = UnitFile("/usr/bin/corvane", "/srv/My 100% data");
  // The blank calls for quotes and the % is doubled because systemd expands specifiers in this
  // setting: 100% is written as 100%%. The newlines at both ends of the search make it match a
  // whole line.
  EXPECT_NE(srv.find("\nReadWritePaths=\"/srv/My 100%% data\"\n"), std::string::npos);
  EXPECT_NE(srv.find("\nProtectHome=yes\n"), std::string::npos);
  auto home = UnitFile("/usr/bin/corvane", "/home/tech/corvane");
  // With ProtectHome=yes the service would see /home as empty and could not reach its data there,
  // so the setting is relaxed to read-only.
  EXPECT_NE(home.find("\nProtectHome=read-only\n"), std::string::npos);
  // A program built in a home folder must stay reachable.
  auto built = UnitFile("/home/tech/corvane/build/corvane", "/var/lib/corvane");
  EXPECT_NE(built.find("\nProtectHome=read-only\n"), std::string::npos);
}

// The unit as systemd reads it: systemd-analyze verify resolves the quoted executable (a
// real file whose path holds a blank and a %) and checks every setting.
TEST(ServiceUnit, SystemdAcceptsIt) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir tmp;
  fs::path bin = tmp.path / "my 100% bin";
  fs::create_directories(bin);
  fs::copy_file("/bin/true", bin / "corvane");
  for (const auto& dir : {std::string("/var/lib/corvane"), std::string("/srv/My 100% $data"),
                          std::string("/home/tech/corvane")}) {
    fs::path unit = tmp.path / kUnitName;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // systemd-analyze opens it.
    std::ofstream(unit) << UnitFile((bin / "corvane").string(), dir);
    auto r = testing::runProgram("/usr/bin/systemd-analyze", {"verify", unit.string()});
    EXPECT_EQ(r.status, 0) << dir << "\n" << r.out << r.err;
    // A complaint about a setting may be only a warning that leaves the exit status at 0, so a
    // message naming the unit counts as a failure too.
    EXPECT_EQ(r.err.find(kUnitName), std::string::npos) << dir << "\n" << r.err;
  }
}

// The package ships the unit install writes for the default folder.
TEST(ServiceUnit, PackagedUnitIsTheInstalledOne) {
  // The comparison is byte for byte: a change to what UnitFile writes for these arguments needs
  // the same change in the shipped file.
  EXPECT_EQ(readFile(fs::path(CORVANE_SOURCE_DIR) / "share/systemd/corvane.service"),
            UnitFile("/usr/bin/corvane", "/var/lib/corvane"));
}

// systemctl as a script: `show` answers from the files beside it, every call is logged.
class SystemctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = tmp_.path / "systemctl";
    // Streaming a path adds double quotes, which the shell takes as its own quoting in the d=
    // line. In the script, the file "active" makes the unit exist and holds its state, "down"
    // fails every call after logging it, and "refuse" fails only start. Verbs without a branch,
    // such as disable, just exit 0. The patterns need a blank before the verb, so they match only
    // when an option precedes it.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "d=" << tmp_.path << "\n"
                           << R"SH(echo "$@" >> "$d/calls"
[ -f "$d/down" ] && { echo "System has not been booted with systemd" >&2; exit 1; }
case "$*" in
  *" show "*)
    if [ -f "$d/active" ]; then
      echo "LoadState=loaded"; echo "ActiveState=$(cat "$d/active")"
      echo "UnitFileState=$(cat "$d/enabled" 2>/dev/null || echo disabled)"
      echo "FragmentPath=$d/corvane.service"
    else
      echo "LoadState=not-found"; echo "ActiveState=inactive"; echo "UnitFileState="
      echo "FragmentPath="
    fi ;;
  *" start "*) [ -f "$d/refuse" ] && { echo "Access denied" >&2; exit 4; }; echo active > "$d/active" ;;
esac
)SH";
    // A file made by ofstream has no execute permission, and the script could not be run without
    // it.
    fs::permissions(script_, fs::perms::owner_all);
    sd_.systemctl = script_.string();
    // Nothing creates this folder, so a search for unit files starts out finding none, whatever
    // the machine has installed.
    sd_.searchDirs = {(tmp_.path / "none").string()};
  }
  // Each call truncates the file, so a later value replaces the earlier one.
  void set(const std::string& name, const std::string& value) {
    std::ofstream(tmp_.path / name) << value;
  }
  std::string calls() { return readFile(tmp_.path / "calls"); }

  TempDir tmp_;
  fs::path script_;
  Systemd sd_;
};

TEST_F(SystemctlStandIn, StateTexts) {
  Service s(sd_);
  EXPECT_EQ(*s.StatusNoElevation(), kNotInstalled);
  struct Case {
    const char* active;
    const char* text;
  } cases[] = {
      {"active", kRunning},   {"activating", kStarting}, {"deactivating", kStopping},
      {"inactive", kStopped}, {"failed", kStopped},      {"reloading", kUnknown},
  };
  for (const auto& c : cases) {
    set("active", c.active);
    EXPECT_EQ(*s.StatusNoElevation(), c.text) << c.active;
  }
  // systemd that cannot be asked reads as nothing installed.
  set("down", "");
  // The file "active" still says "reloading" here, so this answer can only come from the failed
  // call.
  EXPECT_EQ(*s.StatusNoElevation(), kNotInstalled);
}

TEST_F(SystemctlStandIn, AutostartAndDataFolderFollowTheUnit) {
  Service s(sd_);
  auto off = s.AutostartOn();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "SolvantaCorvane is not installed: no unit corvane.service");
  EXPECT_EQ(s.DataDir(), kDefaultDataDir);

  set("active", "inactive");
  set("enabled", "enabled");
  // The script reports this path as FragmentPath, while searchDirs still names an empty place. The
  // folder is written as 50%% and must come back as 50%.
  std::ofstream(tmp_.path / kUnitName) << UnitFile("/usr/bin/corvane", "/srv/Fleet 50%");
  EXPECT_EQ(*s.AutostartOn(), true);
  EXPECT_EQ(s.DataDir(), "/srv/Fleet 50%");
  set("enabled", "disabled");
  // The same Service object has just answered true, so the state has to be asked again on each
  // call.
  EXPECT_EQ(*s.AutostartOn(), false);
}

TEST_F(SystemctlStandIn, ChangesAskSystemdWithoutPromptingAndHintOnFailure) {
  Service s(sd_);
  set("active", "inactive");
  std::ofstream(tmp_.path / kUnitName) << UnitFile("/usr/bin/corvane", "/var/lib/corvane");
  sd_.searchDirs = {tmp_.path.string()};
  // Built after searchDirs was pointed at the folder holding the unit; the earlier Service was
  // made from the old settings.
  Service found(sd_);
  ASSERT_TRUE(found.Start());
  ASSERT_TRUE(found.SetAutostart(false));
  // The log holds each argument list as one line, so this fixes the option directly before the
  // verb and the unit name as the last argument.
  EXPECT_NE(calls().find("--no-ask-password start corvane.service\n"), std::string::npos);
  EXPECT_NE(calls().find("--no-ask-password disable corvane.service\n"), std::string::npos);

  set("refuse", "");
  auto r = found.Start();
  ASSERT_FALSE(r);
  auto msg = r.error().message();
  // The message carries the verb, what systemctl wrote to stderr, a blank line, and then a hint
  // ending in the command that runs the program without systemd.
  EXPECT_TRUE(msg.starts_with("systemctl start: Access denied\n\n")) << msg;
  EXPECT_TRUE(msg.ends_with(" serve -data ./data")) << msg;
}

}  // namespace
}  // namespace corvane::svc

namespace corvane::cli {
namespace {

// In these rows open follows answering alone, start needs "stopped" and stop needs "running". An
// autostart error disables the boot item and unchecks it; otherwise the item is enabled and its
// tick is the value. An answering interface with the service in another state than "running" is
// labelled as not a service, and a silent one as "Stopped", even while "starting".
TEST(TrayView, LabelsAndItems) {
  struct Case {
    std::string state;
    bool answering;
    Result<bool> autostart;
    std::string label;
    bool open, start, stop, boot, checked;
  } cases[] = {
      {"running", true, true, "Running", true, false, true, true, true},
      {"running", false, true, "Service running, interface not answering", false, false, true, true,
       true},
      {"not installed", true, std::unexpected(Error("no unit")), "Running (not as a service)", true,
       false, false, false, false},
      {"stopped", false, false, "Stopped", false, true, false, true, false},
      {"starting", false, true, "Stopped", false, false, false, true, true},
      {"stopping", true, true, "Running (not as a service)", true, false, false, true, true},
      {"unknown", false, false, "Stopped", false, false, false, true, false},
      {"not installed", false, std::unexpected(Error("no unit")), "Stopped", false, false, false,
       false, false},
  };
  for (const auto& c : cases) {
    auto v = trayView(c.state, c.answering, c.autostart);
    SCOPED_TRACE(c.state + (c.answering ? " answering" : " silent"));
    EXPECT_EQ(v.status, c.label);
    EXPECT_EQ(v.tooltip, "Solvanta Corvane — " + c.label);
    EXPECT_EQ(v.open, c.open);
    EXPECT_EQ(v.start, c.start);
    EXPECT_EQ(v.stop, c.stop);
    EXPECT_EQ(v.boot, c.boot);
    EXPECT_EQ(v.bootChecked, c.checked);
  }
  EXPECT_EQ(addrOrDefault(""), ":8420");
  EXPECT_EQ(addrOrDefault("127.0.0.1:9000"), "127.0.0.1:9000");
}

// The tray's program beside a built corvane, then where the package installs it
// (cmd/corvane/CMakeLists.txt: lib/corvane under the prefix).
TEST(TrayProgram, BesideTheExecutableThenUnderItsPrefix) {
  EXPECT_EQ(trayPrograms("/usr/bin/corvane"),
            (std::vector<std::string>{"/usr/bin/corvane-tray", "/usr/lib/corvane/corvane-tray"}));
}

TEST(TrayLock, OneHolderAtATimeAndNoneLeftBehind) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tray-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  // The inner folder does not exist yet, so claimTray has to create it along with the file.
  auto path = (dir / "corvane" / "tray.lock").string();
  {
    // The enclosing block ends this claim's life, which releases the lock before the file is
    // claimed again below.
    auto first = claimTray(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->held());
    // Both claims come from one process, so the lock must belong to the open file: a per-process
    // fcntl record lock would let the second one through.
    EXPECT_FALSE(claimTray(path));  // another open of the file: another tray
  }
  // The first tray is gone; its file stays and is no obstacle.
  EXPECT_TRUE(std::filesystem::exists(path));
  auto again = claimTray(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held());
  // No runtime folder: the tray runs without a lock.
  auto none = claimTray("");
  // Success alone does not mean a lock is held; only held() tells the two cases apart.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cli
