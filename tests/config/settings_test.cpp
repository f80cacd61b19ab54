/*
 * Exercises the settings file on a real file system: defaults, reading with and without writing,
 * saving, and what stays behind after a failure. Load creates a missing file and remembers its
 * path, which Save then needs; Read leaves the folder alone. A save goes through a temporary file
 * and a rename, so several tests count the files in the folder afterwards.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// A folder for one test, removed with the object. The process id separates test processes and the
// counter separates folders within one process.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("corvane-settings-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(counter++));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends.
  // Earlier content is replaced.
  void write(const std::string& text) const { std::ofstream(path / "settings.json") << text; }
  std::string read() const {
    std::stringstream s;
    s << std::ifstream(path / "settings.json").rdbuf();
    return s.str();
  }
  static inline int counter = 0;
};

TEST(Settings, FirstRunWritesTheFourDefaults) {
  TempDir d;
  auto s = Load(d.path.string());
  ASSERT_TRUE(s) << s.error().message();
  // The whole text is compared, so key order, indentation and the final newline are part of the
  // format. Settings at rest, such as include_loopback, are not written.
  EXPECT_EQ(d.read(),
            "{\n  \"addr\": \":8420\",\n  \"enabled\": true,\n  \"log_level\": \"info\",\n"
            "  \"listen_traffic\": true\n}\n");
  EXPECT_FALSE(fs::exists(d.path / "settings.json.tmp"));
}

// Read is for looking at another instance's folder (the service's): it never writes there.
TEST(Settings, ReadLooksWithoutWriting) {
  TempDir d;
  auto none = Read(d.path.string());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->Addr, ":8420");
  EXPECT_TRUE(fs::is_empty(d.path));
  // A folder that does not exist counts as one without settings and yields defaults; the next
  // check shows that it is not created.
  EXPECT_TRUE(Read((d.path / "missing").string()));
  EXPECT_FALSE(fs::exists(d.path / "missing"));
  d.write(R"({"addr": ":9123", "enabled": false})");
  auto s = Read(d.path.string()).value();
  EXPECT_EQ(s.Addr, ":9123");
  EXPECT_FALSE(s.Enabled);
  // Not writing does not mean being lenient: a broken file is still an error rather than defaults.
  d.write("{");
  EXPECT_FALSE(Read(d.path.string()));
}

TEST(Settings, DecodesOverDefaults) {
  TempDir d;
  // An empty addr falls back to the default and a key not given keeps its own. The unknown key is
  // ignored, so the save below drops it, along with the empty list.
  d.write(R"({"enabled": false, "addr": "", "extra_cidrs": [], "unknown": 1})");
  auto s = Load(d.path.string()).value();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Addr, ":8420");
  EXPECT_TRUE(s.ListenTraffic);
  s.IncludeLoopback = true;
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(d.read(),
            "{\n  \"addr\": \":8420\",\n  \"enabled\": false,\n  \"log_level\": \"info\",\n"
            "  \"listen_traffic\": true,\n  \"include_loopback\": true\n}\n");
}

TEST(Settings, BrokenFileIsReportedAndLeftAlone) {
  TempDir d;
  // In turn: text that is cut off, a value of the wrong type, and valid JSON that is not an
  // object.
  for (const char* text : {"{\"addr\": ", "{\"enabled\": \"yes\"}", "[]"}) {
    d.write(text);
    auto s = Load(d.path.string());
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().message().starts_with((d.path / "settings.json").string() + ": "))
        << s.error().message();
    // A broken file is not replaced by defaults, so whatever its owner wrote can still be
    // repaired.
    EXPECT_EQ(d.read(), text);
  }
}

TEST(Settings, DataDirChoices) {
  TempDir d;
  // Neither a nor b exists yet; the chosen folder is created with its parents.
  auto chosen = DataDir((d.path / "a" / "b").string());
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(fs::is_directory(*chosen));
  ::setenv("ProgramData", d.path.c_str(), 1);
  EXPECT_EQ(DataDir("").value(), (d.path / "Solvanta" / "Corvane").string());
  EXPECT_EQ(DBPath("/x"), "/x/corvane.db");
  // Built directly rather than by Load, so it has no file to be saved to.
  Settings none;
  EXPECT_EQ(none.Save().error().message(), "settings have no path");
}

// Saves from several threads at once each write a temporary file of their own: the file
// left behind is one whole record, and no temporary file stays.
TEST(Settings, ConcurrentSavesNeverTearTheFile) {
  TempDir d;
  auto base = Load(d.path.string()).value();
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      // Every thread saves a copy of its own, so the file is the one thing they share.
      Settings s = base;
      // Lists of 40, 80, 120 and 160 entries give records of different length, so a short one
      // written over a long one would leave a tail behind.
      s.ExtraCIDRs.assign(static_cast<size_t>(t + 1) * 40, "10.0.0.0/24");
      for (int i = 0; i < 50; ++i) failures += s.Save() ? 0 : 1;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures, 0);
  // parse() throws on a torn file, and the multiple of 40 then shows that the list is complete.
  auto doc = nlohmann::json::parse(d.read());
  EXPECT_EQ(doc["extra_cidrs"].size() % 40, 0u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left";
}

TEST(Settings, AFailedRenameLeavesNoTemporaryFile) {
  TempDir d;
  auto s = Load(d.path.string()).value();
  fs::remove(d.path / "settings.json");
  // A directory with something in it cannot be replaced by a rename, so the temporary file gets
  // written and the last step fails.
  fs::create_directories(d.path / "settings.json" / "in-the-way");
  auto r = s.Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  int files = 0;
  for (const auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  // The obstacle is a directory and is not counted, so any file found here would be the temporary
  // one.
  EXPECT_EQ(files, 0);
}

}  // namespace
}  // namespace corvane::config
