// The executable's dispatch, usage and refusals: nothing here opens a socket.
#include "usage.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvane::cli {
namespace {

using corvane::testing::runProgram;

// The three help spellings and an unknown command print the same text to stderr, so the exit
// status alone tells them apart: 0 for help, 2 for a command that does not exist.
TEST(Usage, HelpAndUnknownCommand) {
  for (const char* h : {"-h", "help", "--help"}) {
    auto r = runProgram(CORVANE_BIN, {h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  auto r = runProgram(CORVANE_BIN, {"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kUsage);
  // The checks above compare the program with kUsage itself, so this one pins how the text ends.
  EXPECT_TRUE(kUsage.ends_with("Not acknowledged by the device.\n"));
}

// Help asked of a subcommand travels as a parse error: the flag listing comes first, then the
// error line, and the status is 1 rather than 0.
TEST(Usage, FlagHelpEndsWithError) {
  auto r = runProgram(CORVANE_BIN, {"scan", "-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Usage of scan:\n  -cidr string\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nerror: flag: help requested\n")) << r.err;
}

// A /19 leaves 13 host bits, 2^13 = 8192 addresses. Blank entries in -known are skipped, so the
// error names 10.0.0.300.
TEST(Usage, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"scan", "-cidr", "10.0.0.0/19"},
       "error: -cidr 10.0.0.0/19 is 8192 addresses; refuse anything below /20\n"},
      {{"scan", "-cidr", "10.0.0.0"},
       "error: bad -cidr: netip.ParsePrefix(\"10.0.0.0\"): no '/'\n"},
      {{"scan", "-known", " ,10.0.0.5, ,,10.0.0.300"},
       "error: bad -known \"10.0.0.300\": ParseAddr(\"10.0.0.300\"): IPv4 field has value >255\n"},
      {{"identify"}, "error: usage: corvane identify <ip>\n"},
      {{"identify", "10.0.0.1", "10.0.0.2"}, "error: usage: corvane identify <ip>\n"},
      {{"identify", "nowhere"}, "error: ParseAddr(\"nowhere\"): unexpected character\n"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(CORVANE_BIN, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace corvane::cli
