// Durations, tables, JSON, log quoting and time formats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "common/duration.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/table.hpp"
#include "common/timefmt.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Larger units bring the smaller ones with them, zeros included: 60s is "1m0s" and 26h plus 5s is
// "26h0m5s". Below a second the unit changes instead, so 1500us becomes "1.5ms".
TEST(Duration, Formats) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},       {45s, "45s"},          {60s, "1m0s"},
      {90s, "1m30s"},   {26h + 5s, "26h0m5s"}, {4503ms, "4.503s"},
      {500ms, "500ms"}, {1500us, "1.5ms"},     {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
  // Rounded to whole seconds, not cut: 89.6 s becomes 90 s, hence "1m30s" and not "1m29s".
  EXPECT_EQ(formatSeconds(89600ms), "1m30s");
}

// Units may be combined and each number may have a fraction: "1m0.5s" is 60 s plus 500 ms.
TEST(Duration, Parses) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {{"4.5s", 4500ms}, {"12s", 12s}, {"1m", 60s},  {"1h30m", 90min},
               {"300ms", 300ms}, {"0", 0s},    {"-2s", -2s}, {"1m0.5s", 60500ms}};
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // A bare "0" parses above, but any other number needs a unit, so "5" is refused.
  for (const char* bad : {"", "5", "s", "1x", "1.s5", "abc"})
    EXPECT_FALSE(parseDuration(bad)) << bad;
}

TEST(Table, AlignsColumnsAndLeavesLastUnpadded) {
  Table t;
  t.addLine("A\tBB\tC");
  t.addRow({"xxxx", "y", "zzz"});
  // The "é" is two bytes but one column wide. The first column is four wide plus a gap of two, so
  // five spaces follow it; the empty second cell adds two and its gap two, which makes nine before
  // "last".
  t.addRow({"é", "", "last"});
  EXPECT_EQ(t.str(), "A     BB  C\nxxxx  y   zzz\né         last\n");
}

TEST(Json, EncodesHtmlCharactersAndSortsKeys) {
  Json j = {{"z", "<a href=\"x\">&</a>"}, {"a", 1}};
  EXPECT_EQ(encodeJSON(j), R"({"a":1,"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
}

TEST(Json, DecodesStrictly) {
  // White space around the one value is allowed; a second value or other text after it is not, as
  // the list below shows.
  EXPECT_TRUE(decodeJSON("  {\"a\": [1, 2]}\n"));
  // A number beyond a double is refused like any other malformed text, never thrown.
  for (const char* bad :
       {"", "{", "{} {}", "{\"a\":1} x", "[1,]", "nul", "[1e999]", "{\"a\": -1e400}"}) {
    auto r = decodeJSON(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(Json, RefusesDeepNestingBeforeParsing) {
  // Builds depth opening brackets followed by as many closing ones, so the text is valid JSON at
  // any depth and only the limit can refuse it.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(decodeJSON(nest(256)));
  auto deep = decodeJSON(nest(257));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 256 levels");
  // The ordered decoder must also return an error for a very long run of open braces, and not run
  // out of stack on it.
  EXPECT_FALSE(decodeOrderedJSON(std::string(150000, '{')));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(decodeJSON("[\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"]"));
}

TEST(Log, WritesKeyValueRecordsWithQuoting) {
  std::ostringstream out;
  Logger log(out, LogLevel::Info);
  // Below the Info threshold, so nothing may be written for it.
  log.debug("hidden");
  log.warn(
      "store write failed",
      {{"err", Error("disk full")}, {"mac", "E8:31"}, {"port", 4211}, {"q", "a=b"}, {"e", ""}});
  // A copy of the text so far; the check after the level change has to read the stream again.
  std::string line = out.str();
  EXPECT_EQ(line.find("hidden"), std::string::npos);
  EXPECT_TRUE(line.starts_with("time=")) << line;
  // Values are quoted only where needed: a space, an equals sign or an empty value brings quotes,
  // while the colon in E8:31 does not.
  EXPECT_NE(line.find(" level=WARN msg=\"store write failed\" err=\"disk full\" mac=E8:31 "
                      "port=4211 q=\"a=b\" e=\"\"\n"),
            std::string::npos)
      << line;
  log.setLevel(LogLevel::Debug);
  log.debug("shown");
  EXPECT_NE(out.str().find("level=DEBUG msg=shown"), std::string::npos);
}

// Under the journal every record starts with its syslog priority, and standard error counts
// as the journal only while it is the very stream JOURNAL_STREAM names.
TEST(Log, JournalPriorityPrefixes) {
  std::ostringstream out;
  // The third argument turns the prefixes on; the logger in the test above is made without it and
  // starts its lines with "time=".
  Logger log(out, LogLevel::Debug, true);
  log.debug("d");
  log.info("i");
  log.warn("w");
  log.error("e");
  std::istringstream lines(out.str());
  std::string line;
  // The lines are read in the order they were logged, debug to error, so the numbers fall from 7
  // to 3. Warn is 4, since syslog keeps 5 for notice.
  for (const char* want : {"<7>time=", "<6>time=", "<4>time=", "<3>time="}) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(want)) << line;
  }

  // JOURNAL_STREAM holds device:inode, so the numbers of this process's own standard error make a
  // match, and an inode one higher makes a mismatch.
  struct stat st {};
  ASSERT_EQ(::fstat(2, &st), 0);
  const char* saved = std::getenv("JOURNAL_STREAM");
  // Copied into a string because the pointer from getenv may not outlive the setenv calls below.
  std::string keep = saved != nullptr ? saved : "";
  ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
  EXPECT_TRUE(stderrIsJournal());
  ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino + 1).c_str(), 1);
  EXPECT_FALSE(stderrIsJournal());
  ::setenv("JOURNAL_STREAM", "junk", 1);
  EXPECT_FALSE(stderrIsJournal());
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(stderrIsJournal());
  // The other tests in this process get the variable back as it was; if it was not set, the
  // unsetenv above has already left it so.
  if (saved != nullptr) ::setenv("JOURNAL_STREAM", keep.c_str(), 1);
}

TEST(Strings, QuoteGoEscapes) {
  EXPECT_EQ(quoteGo("10.0.0.300"), "\"10.0.0.300\"");
  // A newline has a short escape; the byte 0x01 has none and is written as \x01.
  EXPECT_EQ(quoteGo("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Strings, ValidUTF8ReplacesWhatIsNotUTF8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA1", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA1"},
      {"\xFF\xFE", r + r},                                            // bytes UTF-8 never has
      {"Fehlerseite: \xE4nderung", "Fehlerseite: " + r + "nderung"},  // Latin-1
      {"\xC0\xAF", r + r},                                            // overlong "/"
      {"\xED\xA0\x80", r + r + r},                                    // a surrogate
      {"cut \xE2\x82", "cut " + r + r},                               // cut short at the end
  };
  // Each bad byte gets its own replacement, so the three bytes of the surrogate give three and the
  // cut euro sign two. A good byte after a bad one is kept: the "n" after \xE4 stays.
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.in), c.want) << c.in;
}

TEST(Time, RFC3339RoundTripAndZero) {
  // A default Time stands for "not set" and is written as the first moment of year 1, which must
  // parse back to a time that isZero accepts.
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto z = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(isZero(*z));
  Time t = fromUnix(1700000000) + 250ms;
  auto back = parseRFC3339(formatRFC3339(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // 23:13:20.25 at +01:00 is 22:13:20.25 UTC, which is 1700000000.25 in Unix time.
  auto off = parseRFC3339("2023-11-14T23:13:20.25+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, fromUnix(1700000000) + 250ms);
  EXPECT_FALSE(parseRFC3339("2023-11-14 23:13:20"));
  EXPECT_EQ(formatTableTime(Time{}), "-");
  // Seconds before 1970 are not kept: -5 turns into the zero time and reads back as kZeroUnix.
  EXPECT_EQ(toUnix(fromUnix(-5)), kZeroUnix);
  EXPECT_TRUE(isZero(fromUnix(kZeroUnix)));
}

}  // namespace
}  // namespace corvane
