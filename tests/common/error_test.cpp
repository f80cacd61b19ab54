/*
 * Checks that an error's identity is separate from its text. Wrapping and retelling change the
 * message but keep the sentinel that is() looks for, while equal text alone never matches.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Error ErrThing = Error::sentinel("thing missing");
const Error ErrOther = Error::sentinel("thing missing");  // same text, other identity

TEST(Error, WrapKeepsInnerTextAndSentinel) {
  // The outer call adds its text in front, so the message reads from the latest context to the
  // original cause.
  Error e = wrap(wrap(ErrThing, "load {}", "a"), "listen on {}", ":8420");
  EXPECT_EQ(e.message(), "listen on :8420: load a: thing missing");
  EXPECT_TRUE(is(e, ErrThing));
  EXPECT_FALSE(is(e, ErrOther));
  EXPECT_FALSE(is(Error("thing missing"), ErrThing));
}

TEST(Error, RetoldKeepsIdentityWithOwnText) {
  // The new text replaces the old one instead of being put before it.
  Error e = ErrThing.retold("thing missing: bind: address in use");
  EXPECT_EQ(e.message(), "thing missing: bind: address in use");
  EXPECT_TRUE(is(wrap(e, "start"), ErrThing));
}

TEST(Error, ResultCarriesFailure) {
  auto f = []() -> Result<int> { return fail("bad {}", 7); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "bad 7");
}

}  // namespace
}  // namespace corvane
