/*
 * Checks how raw device values become table cells: durations round down and move from minutes to
 * hours to days, and missing readings become a dash.
 */
#include "cells.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(Cells, Rules) {
  struct Dur {
    uint32_t s;
    const char* want;
  } durs[] = {{0, "0m"},       {59, "0m"},     {3599, "59m"},  {3600, "1h"},
              {172799, "47h"}, {172800, "2d"}, {864000, "10d"}};
  for (const auto& d : durs) EXPECT_EQ(durCell(d.s), d.want) << d.s;
  EXPECT_EQ(rssiCell("STA", -67), "-67");
  EXPECT_EQ(rssiCell("ETH", -67), "-");
  EXPECT_EQ(rssiCell("STA", 0), "-");
  EXPECT_EQ(tempCell(0), "-");
  // 41.25 is an exact tie and goes to the even digit.
  EXPECT_EQ(tempCell(41.25), "41.2");
  EXPECT_EQ(tempCell(-3.06), "-3.1");
  EXPECT_EQ(dash(""), "-");
  EXPECT_EQ(yesno(true), "yes");
}

}  // namespace
}  // namespace corvane::cli
