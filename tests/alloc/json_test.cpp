// JSON forms of the allocator's records: keys, what is left out, strict decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alloc/alloc.hpp"

namespace corvane::alloc {
namespace {

using nlohmann::json;

// Whole dumps are compared, so a renamed, added or dropped key fails. The library sorts object
// keys, which is why the order is alphabetical. Zero is not left out everywhere: an Assignment
// writes universe 0 and an empty spans list, while a Conflict omits its universe.
TEST(AllocJSON, LeavesOutEmptyFields) {
  EXPECT_EQ(json(Range{1, 2, 3}).dump(), R"({"from":2,"to":3,"universe":1})");
  EXPECT_EQ(json(Consumer{.Ref = "m/out.0", .Footprint = 30}).dump(),
            R"({"can_bleed":false,"footprint":30,"ref":"m/out.0"})");
  EXPECT_EQ(json(Assignment{.Ref = "x", .Disabled = true}).dump(),
            R"({"channel":0,"disabled":true,"ref":"x","spans":[],"universe":0})");
  EXPECT_EQ(json(Conflict{.Kind = "capacity", .Ref = "r", .Message = "m"}).dump(),
            R"({"kind":"capacity","message":"m","ref":"r"})");
  EXPECT_EQ(
      json(Zone{}).dump(),
      R"({"align":0,"boundary":"","budget":0,"first_universe":0,"last_universe":0,"members":[],)"
      R"("start":{"channel":0,"universe":0}})");
}

TEST(AllocJSON, RoundTrips) {
  Zone z{.Start = {1, 5},
         .First = 1,
         .Last = 3,
         .Boundary = "bleed",
         .Align = 4,
         .Budget = 500,
         .Reserved = {Range{1, 1, 10, "desk", "broadcast:unknown"}},
         .Members = {Consumer{"a/out.0", 30, true, "", Address{1, 1}, 3},
                     Consumer{"a/kardel.strip", 6, false, "a"}}};
  EXPECT_EQ(json(z).get<Zone>(), z);
  Result r = Allocate(z);
  // The pin at 1/1 lies in the reserved 1-10, so the result holds a conflict; without one, the
  // comparison below would not cover the conflict list.
  ASSERT_FALSE(r.Conflicts.empty());
  json j = r;
  // Used is keyed by number, but JSON object keys are strings, so universe 1 becomes "1" and must
  // be read back as a number.
  EXPECT_EQ(j["used"].begin().key(), "1");
  EXPECT_EQ(j.get<Result>(), r);
  Conflict c{"overlap", "a", "b", 2, 3, 4, "shares channels with b", true};
  EXPECT_EQ(json(c).get<Conflict>(), c);
}

// Decoding must fail, not convert: the string "1" is no universe and 1.5 is no budget. For nested
// records the message names the innermost field, such as ref, not members.
TEST(AllocJSON, RefusesTheWrongKind) {
  struct Bad {
    const char* body;
    const char* message;
  };
  const Bad cases[] = {
      {R"({"start": 5})", "json: cannot unmarshal number 5 into field start of type Address"},
      {R"({"members": [{"ref": 7}]})",
       "json: cannot unmarshal number 7 into field ref of type string"},
      {R"({"members": {}})", "json: cannot unmarshal object into field members of type []Consumer"},
      {R"({"budget": 1.5})", "json: cannot unmarshal number 1.5 into field budget of type int"},
      {R"({"reserved": [{"universe": "1"}]})",
       "json: cannot unmarshal string into field universe of type int"},
      {R"({"members": [{"ref": "a", "pin": [1, 2]}]})",
       "json: cannot unmarshal array into field pin of type Address"},
      {R"([])", "json: cannot unmarshal array into field Zone of type object"},
  };
  for (const auto& c : cases) {
    try {
      (void)json::parse(c.body).get<Zone>();
      // Reached only if the decoder let the bad body through.
      ADD_FAILURE() << c.body << " decoded";
    } catch (const json::exception& e) {
      // Looks for the message inside what(), since the library puts its own prefix in front.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The keys of used must be numbers.
  EXPECT_THROW((void)json::parse(R"({"used": {"x": 1}})").get<Result>(), json::exception);
}

}  // namespace
}  // namespace corvane::alloc
