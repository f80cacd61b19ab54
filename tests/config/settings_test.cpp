#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("corvane-settings-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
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
  EXPECT_EQ(d.read(),
            "{\n  \"addr\": \":8420\",\n  \"enabled\": true,\n  \"log_level\": \"info\",\n"
            "  \"listen_traffic\": true\n}\n");
  EXPECT_FALSE(fs::exists(d.path / "settings.json.tmp"));
}

TEST(Settings, DecodesOverDefaults) {
  TempDir d;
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
  for (const char* text : {"{\"addr\": ", "{\"enabled\": \"yes\"}", "[]"}) {
    d.write(text);
    auto s = Load(d.path.string());
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().message().starts_with((d.path / "settings.json").string() + ": "))
        << s.error().message();
    EXPECT_EQ(d.read(), text);
  }
}

TEST(Settings, DataDirChoices) {
  TempDir d;
  auto chosen = DataDir((d.path / "a" / "b").string());
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(fs::is_directory(*chosen));
  ::setenv("ProgramData", d.path.c_str(), 1);
  EXPECT_EQ(DataDir("").value(), (d.path / "Solvanta" / "Corvane").string());
  EXPECT_EQ(DBPath("/x"), "/x/corvane.db");
  Settings none;
  EXPECT_EQ(none.Save().error().message(), "settings have no path");
}

}  // namespace
}  // namespace corvane::config
