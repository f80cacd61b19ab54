// corvane passwd: the operator password of a data directory, read from standard input when
// that is not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "api/access.hpp"
#include "commands.hpp"
#include "store/temp_dir.hpp"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;

// The stored password is the input line without its newline: "front of house\n" is saved, and the
// check passes for "front of house".
TEST(Passwd, SetsAndRemovesThePasswordFromStandardInput) {
  corvane::testing::TempDir dir;
  std::ostringstream out;
  std::istringstream in("front of house\n");
  ASSERT_TRUE(runPasswd({"-data", dir.path()}, in, false, out));
  EXPECT_THAT(out.str(), HasSubstr("password is set"));
  auto rec = api::ReadOperator(dir.path()).value();
  EXPECT_TRUE(api::CheckPassword(rec.password, "front of house"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("operator.json").c_str(), &st), 0);
  // The mask 0777 drops the file type bits that stat puts in the same field. What is left must be
  // 0600, readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Removing asks for no input, so an empty stream is enough here, while the same stream without
  // -remove is an error.
  std::istringstream none;
  ASSERT_TRUE(runPasswd({"-data", dir.path(), "-remove"}, none, false, out));
  EXPECT_EQ(api::ReadOperator(dir.path()).value().password, "");
}

TEST(Passwd, RefusesWithoutChangingAnything) {
  corvane::testing::TempDir dir;
  std::ostringstream out;
  std::istringstream first("kept\n");
  ASSERT_TRUE(runPasswd({"-data", dir.path()}, first, false, out));
  // The stored form is kept for comparison, so even saving the same password anew under a
  // different hash would show.
  const auto before = api::ReadOperator(dir.path()).value().password;
  struct Case {
    std::string input;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"\n", {"-data", dir.path()}, "the password is empty"},
      {"", {"-data", dir.path()}, "no password on standard input"},
      {"x\n", {"-data", dir.file("missing")}, "no data directory at"},
  };
  // An empty line and no line at all are different errors. The third case gives a usable password,
  // so only the directory can be at fault.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto r = runPasswd(c.args, in, false, out);
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  EXPECT_EQ(api::ReadOperator(dir.path()).value().password, before);
}

}  // namespace
}  // namespace corvane::cli
