// The catalogue on a folder of its own: imports, refusals that leave nothing behind,
// listing order, verification and versions.
#include "firmware/catalog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::firmware {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty catalogue in a temporary folder. The process id in the folder name
// keeps test processes running side by side apart.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-fw-" + std::to_string(::getpid()));
    // Clears what an earlier run that died before TearDown may have left under the same process
    // id.
    fs::remove_all(dir_);
    cat_ = std::move(Catalog::Open((dir_ / "firmware").string(), {}, clock_).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every file under the catalogue, relative to it.
  std::vector<std::string> files() const {
    // The walk returns directories as well as files, so an empty family folder left behind is
    // noticed too. Its order is unspecified, hence the sort.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "firmware"))
      out.push_back(fs::relative(e.path(), dir_ / "firmware").string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before cat_, so it is destroyed after the catalogue that was opened with it.
  ManualClock clock_{Time(std::chrono::seconds(1700000000))};
  fs::path dir_;
  std::unique_ptr<Catalog> cat_;
};

TEST_F(CatalogTest, ImportFilesTheImageUnderItsFamilyAndVersion) {
  // A path with Windows separators must be cut to its base name on this platform too; family and
  // version are then read from that name.
  auto img = cat_->Import("C:\\Users\\tech\\brisel_pixwell_octa_fw_v2.23.15.bin", "abc");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->FWBase, "brisel_pixwell_octa");
  EXPECT_EQ(img->Version, "2.23.15");
  EXPECT_EQ(img->File, "brisel_pixwell_octa_fw_v2.23.15.bin");
  EXPECT_EQ(img->Size, 3);
  EXPECT_EQ(img->SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(img->Source, "import");
  // One import makes four entries: the family folder, the version folder, the image and its
  // record.
  EXPECT_EQ(files(), (std::vector<std::string>{
                         "brisel_pixwell_octa", "brisel_pixwell_octa/2.23.15",
                         "brisel_pixwell_octa/2.23.15/brisel_pixwell_octa_fw_v2.23.15.bin",
                         "brisel_pixwell_octa/2.23.15/image.json"}));
  auto got = cat_->Get("brisel_pixwell_octa", "2.23.15");
  ASSERT_TRUE(got);
  // The record read back must equal what Import returned in every compared field.
  EXPECT_EQ(*got, *img);
  EXPECT_TRUE(cat_->Verify(*img));
}

TEST_F(CatalogTest, RefusedImportsLeaveNothingBehind) {
  // 1638400 + 1 = 1638401 bytes, the smallest size that must be refused.
  const std::string slotPlusOne(size_t(kSlotBytes) + 1, 'x');
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"firmware.bin", "abc",
       "cannot tell which build \"firmware.bin\" is for; expected a name like "
       "brisel_pixwell_octa_fw_v2.23.15.bin"},
      {"brisel_pixwell_octa_littlefs_fw_v2.23.15.bin", "abc",
       "\"brisel_pixwell_octa_littlefs_fw_v2.23.15.bin\" is a filesystem image, not firmware"},
      {"brisel_pixwell_octa_fw_v2.23.15.bin", "", "brisel_pixwell_octa_fw_v2.23.15.bin is empty"},
      {"brisel_pixwell_octa_fw_v2.23.15.bin", slotPlusOne,
       "brisel_pixwell_octa_fw_v2.23.15.bin is 1638401 bytes, larger than one application slot "
       "(1638400): this looks like a merged full-flash image, not an over-the-air one"},
      // Names that try to reach outside the folder keep their base name, and a family must
      // be a plain folder name.
      {"../../_fw_v1.0.0.bin", "abc",
       "cannot tell which build \"_fw_v1.0.0.bin\" is for; expected a name like "
       "brisel_pixwell_octa_fw_v2.23.15.bin"},
      {"..._fw_v1.0.0.bin", "abc",
       "\"...\" is not a build family (lower-case letters, digits and _ only)"},
      {"Brisel_fw_v1.0.0.bin", "abc",
       "\"Brisel\" is not a build family (lower-case letters, digits and _ only)"},
  };
  for (const auto& c : cases) {
    auto r = cat_->Import(c.name, c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The message calls front() on the list, which is fine because gtest evaluates it only when
    // the check fails, and then the list is not empty.
    EXPECT_TRUE(files().empty()) << c.name << ": " << files().front();
  }
  // Exactly one slot is an over-the-air image.
  EXPECT_TRUE(
      cat_->Import("brisel_pixwell_octa_fw_v2.23.15.bin", std::string(size_t(kSlotBytes), 'x')));
  // Traversal through the name stays inside the catalogue.
  auto img = cat_->Import("../../../tmp/evil_fw_v1.0.0.bin", "abc");
  ASSERT_TRUE(img);
  EXPECT_TRUE(fs::exists(dir_ / "firmware/evil/1.0.0/evil_fw_v1.0.0.bin"));
}

TEST_F(CatalogTest, ListIsByFamilyThenNewestVersionByNumber) {
  // Compared as text, 2.9.0 would come before 2.10.0 in a newest-first list; compared by number,
  // 10 is greater than 9.
  for (const char* n : {"b_fw_v2.9.0.bin", "b_fw_v2.10.0.bin", "a_fw_v1.0.0.bin"})
    ASSERT_TRUE(cat_->Import(n, "x"));
  // A damaged record does not show and does not fail the list.
  fs::create_directories(dir_ / "firmware/c/1.0.0");
  std::ofstream(dir_ / "firmware/c/1.0.0/image.json") << "{not json";
  auto list = cat_->List();
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& i : *list) got.push_back(i.FWBase + " " + i.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"a 1.0.0", "b 2.10.0", "b 2.9.0"}));
}

TEST_F(CatalogTest, VerifyNamesBothHashesOfAChangedFile) {
  auto img = cat_->Import("a_fw_v1.0.0.bin", "abc");
  ASSERT_TRUE(img);
  // "abd" is as long as "abc", so the size cannot give the change away and only the hash can. The
  // temporary stream closes at the end of the statement, so the bytes are on file before Verify
  // reads them.
  std::ofstream(cat_->PathOf(*img), std::ios::binary) << "abd";
  auto r = cat_->Verify(*img);
  ASSERT_FALSE(r);
  // The message shows the first 12 hex digits of each hash, the one found before the one recorded.
  EXPECT_EQ(r.error().message(),
            "a_fw_v1.0.0.bin is corrupt: hash a52d159f262b, expected ba7816bf8f01");
}

TEST_F(CatalogTest, StoresOfOneVersionAtOnceKeepTheRecordTrueToTheFile) {
  // Each thread stores a different length and letter, from 1000 times 'a' to 8000 times 'h'. A
  // record from one thread beside a file from another would therefore fail the size or the hash
  // check.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      (void)cat_->Import("a_fw_v1.0.0.bin", std::string(size_t(1000 + i * 1000), char('a' + i)));
    });
  for (auto& t : ts) t.join();
  // Which thread wins is left open; the test asks only that record and file belong together.
  auto img = cat_->Get("a", "1.0.0");
  ASSERT_TRUE(img);
  EXPECT_TRUE(cat_->Verify(*img));
  EXPECT_EQ(fs::file_size(cat_->PathOf(*img)), uint64_t(img->Size));
  EXPECT_EQ(files().size(), 4u) << "no temporary file left";
}

TEST(Versions, CompareParseAndNames) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cmp[] = {
      {"2.10.0", "2.9.0", 1},
      {"v2.24.0", "2.24.0", 0},
      {"2.23.15-rc1", "2.23.0", 0},
      {"1.2", "1.2.0", 0},
      {"", "0.0.0", 0},
      {"2.22.9", "2.23.0", -1},
      {"99999999999999999999999.0.0", "1.0.0", 1},
      {"1.0.0", "99999999999999999999999.0.0", -1},
  };
  // Missing or empty parts count as 0, and a leading v is ignored. A part that is not purely
  // digits also counts as 0, so 2.23.15-rc1 equals 2.23.0. A number too large for 64 bits still
  // ranks above 1.
  for (const auto& c : cmp) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // The name is split at the last "_fw_v", so the earlier one stays in the family.
  auto p = ParseFilename("/x/kardel_pxb2_fw_v_fw_v2.1.3.bin");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "kardel_pxb2_fw_v");
  EXPECT_EQ(p->second, "2.1.3");
  // Filenames need all three numbers, although CompareVersions accepts "1.2".
  EXPECT_FALSE(ParseFilename("kardel_fw_v2.1.bin"));
  EXPECT_TRUE(isFilesystemImage("Brisel_LittleFS.bin"));
  EXPECT_TRUE(isFilesystemImage("brisel_fs_fw_v1.0.0.bin"));
  EXPECT_FALSE(isFilesystemImage("brisel_fw_v1.0.0.bin"));
  EXPECT_TRUE(validVersion("2.23.15"));
  // A valid version at the start or the end of the text is not enough; the whole string must
  // match, because the version becomes a folder name.
  EXPECT_FALSE(validVersion("2.23.15/../x"));
  EXPECT_FALSE(validVersion("../../1.2.3"));
}

}  // namespace
}  // namespace corvane::firmware
