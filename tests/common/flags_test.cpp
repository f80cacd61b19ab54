/*
 * Drives one small flag set through good input, a help request and bad input. The exact wording is
 * pinned, since parse() both returns an error and writes the listing to the stream the set was
 * given.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The flag set of a made-up scan command. err must stay declared before fs, which is built with
// it, and fs before the pointers its calls return.
struct ScanFlags {
  std::ostringstream err;
  FlagSet fs{"scan", err};
  std::string* cidr =
      fs.String("cidr", "", "extra subnet to sweep host-by-host, e.g. 192.168.2.0/24");
  Duration* w = fs.Dur("w", 0s, "scan window (default 4.5s, 12s with -cidr)");
  bool* loopback = fs.Bool("loopback", false, "also probe 127.0.0.0/8 (for the device simulator)");
  int64_t* n = fs.Int("n", 40, "how many");
};

TEST(Flags, ParsesTypedValuesInEveryForm) {
  ScanFlags f;
  // Covers a separate value, "=value", two dashes and a bare boolean. Parsing stops at "rest", so
  // the undefined -x after it is handed back as an argument instead of being refused.
  ASSERT_TRUE(
      f.fs.parse({"-cidr", "10.0.0.0/24", "-w=4.5s", "--loopback", "-n", "5", "rest", "-x"}));
  EXPECT_EQ(*f.cidr, "10.0.0.0/24");
  EXPECT_EQ(*f.w, 4500ms);
  EXPECT_TRUE(*f.loopback);
  EXPECT_EQ(*f.n, 5);
  EXPECT_EQ(f.fs.args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(f.fs.isSet("w"));
}

TEST(Flags, HelpListsFlagsAndReturnsHelpError) {
  ScanFlags f;
  auto r = f.fs.parse({"-h"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrHelp));
  EXPECT_EQ(r.error().message(), "flag: help requested");
  // Flags are listed by name, not in order of declaration. A default is appended for -n alone,
  // because the empty, zero and false ones are left out; the one shown for -w belongs to its own
  // text.
  EXPECT_EQ(f.err.str(),
            "Usage of scan:\n"
            "  -cidr string\n"
            "    \textra subnet to sweep host-by-host, e.g. 192.168.2.0/24\n"
            "  -loopback\n"
            "    \talso probe 127.0.0.0/8 (for the device simulator)\n"
            "  -n int\n"
            "    \thow many (default 40)\n"
            "  -w duration\n"
            "    \tscan window (default 4.5s, 12s with -cidr)\n");
}

TEST(Flags, RefusesBadInputWithListing) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-w", "soon"}, "invalid value \"soon\" for flag -w: parse error"},
      {{"-n", "4x"}, "invalid value \"4x\" for flag -n: parse error"},
      {{"-cidr"}, "flag needs an argument: -cidr"},
      {{"-loopback=maybe"}, "invalid boolean value \"maybe\" for -loopback: parse error"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case keeps the listing of an earlier failure out of err.
    ScanFlags f;
    auto r = f.fs.parse(c.args);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_TRUE(f.err.str().starts_with(std::string(c.msg) + "\nUsage of scan:\n")) << f.err.str();
  }
}

}  // namespace
}  // namespace corvane
