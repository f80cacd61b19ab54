// Merge, Diff, Redact, labels, the default text form and versionLess.
#include "devclient/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devclient/personalities.hpp"
#include "support/config_documents.hpp"

namespace corvane::devclient {

// Readable failures: the change as its JSON.
void PrintTo(const Change& c, std::ostream* os) {
  *os << Json(c).dump();
}

namespace {

// Parse throws on malformed text, so a typo in one of the tables ends that test with an exception
// instead of comparing against a wrong document.
Json J(const char* text) {
  return Json::parse(text);
}

// The mask as a std::string, ready to be stored in a Json value or a Change. The Label check in
// the Redact test below shows its content as four bullets.
const std::string kM(kMasked);

// The documents stay as JSON text until the loop parses them, and name appears only in failure
// messages.
struct MergeCase {
  const char* name;
  const char* base;
  const char* patch;
  const char* want;
};

// The list rows pin down the least obvious rule. A patch list without any object replaces the old
// list, so [1, 2, 3] with [5] gives [5]. One object in the patch switches to merging by position:
// [1, {"a": 1}, 3] with [{"x": 1}, 7] puts the object over 1, puts 7 over the object and keeps the
// 3 that the patch does not reach.
TEST(Merge, Table) {
  const MergeCase cases[] = {
      {"nested objects merge key by key", R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 3}})",
       R"({"a": {"x": 1, "y": 3}})"},
      {"new keys are added", R"({"a": 1})", R"({"b": {"c": true}})",
       R"({"a": 1, "b": {"c": true}})"},
      {"a list of numbers replaces whole", R"({"l": [1, 2, 3]})", R"({"l": [5]})", R"({"l": [5]})"},
      {"a longer list of scalars replaces too", R"({"l": [1]})", R"({"l": [4, 5, 6]})",
       R"({"l": [4, 5, 6]})"},
      {"a list of objects merges by position and keeps the tail",
       R"({"o": [{"count": 1, "univ": 0}, {"count": 2}, {"count": 3}]})",
       R"({"o": [{"count": 4}]})",
       R"({"o": [{"count": 4, "univ": 0}, {"count": 2}, {"count": 3}]})"},
      {"empty objects leave their positions alone", R"({"o": [{"a": 1}, {"a": 2}, {"a": 3}]})",
       R"({"o": [{}, {}, {"a": 9}]})", R"({"o": [{"a": 1}, {"a": 2}, {"a": 9}]})"},
      {"an object replaces a scalar in a list, a scalar beside objects replaces",
       R"({"l": [1, {"a": 1}, 3]})", R"({"l": [{"x": 1}, 7]})", R"({"l": [{"x": 1}, 7, 3]})"},
      {"a patch list with objects may be longer", R"({"l": [{"a": 0, "b": 2}]})",
       R"({"l": [{"a": 1}, 7, {"c": 3}]})", R"({"l": [{"a": 1, "b": 2}, 7, {"c": 3}]})"},
      {"null is stored, never removes", R"({"a": 1, "b": {"c": 2}})",
       R"({"a": null, "b": {"c": null}})", R"({"a": null, "b": {"c": null}})"},
      {"a change of type replaces", R"({"a": {"x": 1}, "b": [1], "c": 1})",
       R"({"a": 5, "b": {"y": 2}, "c": [{"z": 1}]})",
       R"({"a": 5, "b": {"y": 2}, "c": [{"z": 1}]})"},
      {"a missing base counts as empty", "null", R"({"a": 1})", R"({"a": 1})"},
      {"a base that is not an object counts as empty", "[1, 2]", R"({"a": 1})", R"({"a": 1})"},
      {"a patch that is not an object changes nothing", R"({"a": 1})", "[{\"a\": 2}]",
       R"({"a": 1})"},
      {"an empty patch changes nothing", R"({"a": {"b": 1}})", "{}", R"({"a": {"b": 1}})"},
  };
  for (const auto& c : cases) {
    Json base = J(c.base), patch = J(c.patch);
    // Json copies are deep, so these snapshots reveal a Merge that edits nested parts of either
    // argument in place.
    Json baseBefore = base, patchBefore = patch;
    EXPECT_EQ(Merge(base, patch), J(c.want)) << c.name;
    EXPECT_EQ(base, baseBefore) << c.name << ": base changed";
    EXPECT_EQ(patch, patchBefore) << c.name << ": patch changed";
  }
}

// The expected document is made by assigning the two fields directly, without Merge, so a lost key
// or a shortened outputs list anywhere else shows up as a difference.
TEST(Merge, OneOutputEditOfARealDocumentKeepsEverythingElse) {
  Json doc = testing::briselDocument();
  // The empty object is a placeholder: it leaves output 0 alone and moves the edit to output 1.
  Json merged = Merge(doc, J(R"({"fixture": {"outputs": [{}, {"univ": 7, "ch": 301}]}})"));
  Json want = doc;
  want["fixture"]["outputs"][1]["univ"] = 7;
  want["fixture"]["outputs"][1]["ch"] = 301;
  EXPECT_EQ(merged, want);
}

// In want, each Change holds the path, the value in a and the value in b, with null for a side
// that has none. The list is compared as a vector, so its entries must stand in the order Diff
// returns them.
struct DiffCase {
  const char* name;
  const char* a;
  const char* b;
  std::vector<Change> want;
};

// Scalars count as equal when their text forms match, whatever their JSON types. The number
// 1000000 has the text 1e+06, so it equals the string "1e+06" but differs from "1000000", and only
// b is reported. Sections are broken down to their leaves, which is why an empty object or list
// against nothing yields no change at all.
TEST(Diff, Table) {
  const DiffCase cases[] = {
      {"equal documents",
       R"({"a": {"b": [1, {"c": "x"}]}, "d": null})",
       R"({"a": {"b": [1, {"c": "x"}]}, "d": null})",
       {}},
      {"a section on one side only",
       "{}",
       R"({"network": {"ssid": "x"}})",
       {{"network.ssid", nullptr, "x"}}},
      {"a section gone",
       R"({"network": {"ssid": "x", "dhcp": true}})",
       "{}",
       {{"network.dhcp", true, nullptr}, {"network.ssid", "x", nullptr}}},
      {"an empty object against nothing", R"({"a": {}, "b": []})", "{}", {}},
      {"a number against its text",
       R"({"a": 1, "b": true, "c": 2.5})",
       R"({"a": "1", "b": "true", "c": "2.5"})",
       {}},
      {"1 and 1.0 are one value", R"({"a": 1})", R"({"a": 1.0})", {}},
      {"a million is 1e+06 as text",
       R"({"a": 1000000, "b": 1000000})",
       R"({"a": "1e+06", "b": "1000000"})",
       {{"b", 1000000, "1000000"}}},
      {"lists by position, the longer one decides",
       R"({"l": [1, 2]})",
       R"({"l": [1, 3, 4]})",
       {{"l[1]", 2, 3}, {"l[2]", nullptr, 4}}},
      {"a list of objects on one side only",
       "{}",
       R"({"o": [{"ch": 1}, {"ch": 2}]})",
       {{"o[0].ch", nullptr, 1}, {"o[1].ch", nullptr, 2}}},
      {"a change of kind is one change of whole values",
       R"({"a": {"x": 1}, "b": [1]})",
       R"({"a": 5, "b": {"y": 1}})",
       {{"a", Json{{"x", 1}}, 5}, {"b", Json::array({1}), Json{{"y", 1}}}}},
      {"top-level lists", "[1]", "[2]", {{"[0]", 1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Diff(J(c.a), J(c.b)), c.want) << c.name;
}

TEST(Diff, SortsByPathBytewise) {
  Json a = {{"b", 1}, {"a", {{"z", 1}, {"Z", 1}}}, {"l", Json::array()}};
  Json b = {{"b", 2}, {"a", {{"z", 2}, {"Z", 2}}}, {"l", Json::array()}};
  // Eleven items are the fewest that reach a two-digit index. The list in a is empty, so every
  // item is reported as a change.
  for (int i = 0; i < 11; ++i) b["l"].push_back(i);
  std::vector<std::string> paths;
  for (const auto& c : Diff(a, b)) paths.push_back(c.Path);
  EXPECT_THAT(paths,
              ::testing::ElementsAre("a.Z", "a.z", "b", "l[0]", "l[10]", "l[1]", "l[2]", "l[3]",
                                     "l[4]", "l[5]", "l[6]", "l[7]", "l[8]", "l[9]"));
}

// Merge and Diff are checked against each other: a field disturbed by the merge, or a false
// difference between untouched fields, would add an entry to the two expected. The old values 3
// and 30 come from the support document.
TEST(Diff, OfARealEditListsJustThatEdit) {
  Json before = testing::hovaneDocument();
  Json after =
      Merge(before, J(R"({"fixture": {"controlStart": 9, "outputs": [{}, {"count": 31}]}})"));
  EXPECT_EQ(Diff(before, after), (std::vector<Change>{{"fixture.controlStart", 3, 9},
                                                      {"fixture.outputs[1].count", 30, 31}}));
}

// Numbers switch to an exponent from a million upwards and below 0.0001: 999999 stays plain while
// 1000000 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. Integers go through a
// double, so 9007199254740993, which is 2^53 + 1, comes out ending in 992. Negative zero loses its
// sign, and map keys are written in sorted order.
TEST(TextForm, Table) {
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {false, "false"},
      {"", ""},
      {"a b", "a b"},
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-1e-7, "-1e-07"},
      {Json::parse("18446744073709551615"), "1.8446744073709552e+19"},
      {Json::parse("9007199254740993"), "9.007199254740992e+15"},
      {Json::array({1, "a", nullptr, Json::array()}), "[1 a <nil> []]"},
      {Json{{"b", true}, {"a", Json::array({1, 2})}}, "map[a:[1 2] b:true]"},
      {Json::object(), "map[]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(textForm(v), want) << v.dump();
}

// Labels spell large numbers out where the text form would use an exponent: 1000000 stays as it is
// and 1e21 becomes a 1 with 21 zeros, though 1.5e-05 keeps its exponent. Null reads as unset and
// an empty string as a pair of quotes, so the two can be told apart. Objects and lists keep their
// text form.
TEST(Label, RendersEachSideForPeople) {
  const std::pair<Change, const char*> cases[] = {
      {{"fixture.rgbw", 42.0, 43}, "fixture.rgbw: 42 \u2192 43"},
      {{"x", 0.5, 1.5e-05}, "x: 0.5 \u2192 1.5e-05"},
      {{"x", 1000000, 1e21}, "x: 1000000 \u2192 1000000000000000000000"},
      {{"x", -3.0, 0.0001}, "x: -3 \u2192 0.0001"},
      {{"network.id", "", "stage"}, "network.id: \"\" \u2192 stage"},
      {{"network.ssid", nullptr, "x"}, "network.ssid: unset \u2192 x"},
      {{"network.dhcp", true, false}, "network.dhcp: true \u2192 false"},
      {{"a", Json{{"x", 1}}, Json::array({1, 2})}, "a: map[x:1] \u2192 [1 2]"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(c.Label(), want);
}

// A path is masked when one of its keys ends in password or pwd in any letter case, even if more
// keys or an index follow. So network.password.len is masked, while network.passwordHint is not.
TEST(Redact, MasksSecretPathsOnBothSides) {
  std::vector<Change> in = {
      {"network.password", "a", "b"},       {"network.ssid", "x", "y"},
      {"Network.PassWord", nullptr, "new"}, {"wifi.apPwd", "old", nullptr},
      {"network.passwordHint", "a", "b"},   {"network.password.len", 1, 2},  // under a secret key
      {"users[0].password[1]", "p", "q"},
  };
  std::vector<Change> out = Redact(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], (Change{"network.password", kM, kM}));
  EXPECT_EQ(out[1], in[1]);
  // The null side is masked as well, so the result does not tell whether the secret was unset
  // before.
  EXPECT_EQ(out[2], (Change{"Network.PassWord", kM, kM}));
  EXPECT_EQ(out[3], (Change{"wifi.apPwd", kM, kM}));
  EXPECT_EQ(out[4], in[4]);
  EXPECT_EQ(out[5], (Change{"network.password.len", kM, kM}));
  EXPECT_EQ(out[6], (Change{"users[0].password[1]", kM, kM}));
  EXPECT_EQ(out[0].Label(),
            "network.password: \u2022\u2022\u2022\u2022 \u2192 \u2022\u2022\u2022\u2022");
  EXPECT_EQ(in[0].To, "b") << "the input list is left alone";
}

// Only the end of the text decides, so password_set and pwdLength pass as ordinary names. A path
// such as network.password.len has its secret key further up, so looking at the end of the full
// path alone would not be enough for Redact.
TEST(Redact, IsSecretLooksAtTheEndOnly) {
  EXPECT_TRUE(isSecret("network.password"));
  EXPECT_TRUE(isSecret("NETWORK.PASSWORD"));
  EXPECT_TRUE(isSecret("ap.wifipwd"));
  EXPECT_TRUE(isSecret("password"));
  EXPECT_FALSE(isSecret("network.password_set"));
  EXPECT_FALSE(isSecret("network.pwdLength"));
  EXPECT_FALSE(isSecret(""));
}

TEST(Redact, DocumentMasksEverySecretValueAtAnyDepth) {
  Json doc = testing::kardelDocument();
  // A secret key's value is replaced whole, whatever its kind: the null and the nested object both
  // become the mask string.
  doc["ap"] = {{"pwd", nullptr}, {"PassWord", {{"a", 1}}}, {"name", "x"}};
  // The second list item is the bare string "password". It is a value and not a key, so it has to
  // survive.
  doc["users"] = Json::array({{{"name", "u"}, {"password", "p"}}, "password"});
  Json before = doc;
  Json out = RedactDocument(doc);
  EXPECT_EQ(doc, before);

  Json want = doc;
  // Assigning through operator[] would create a missing key, so this test needs a support document
  // that already has network.password.
  want["network"]["password"] = kM;
  want["ap"]["pwd"] = kM;
  want["ap"]["PassWord"] = kM;
  want["users"][0]["password"] = kM;
  EXPECT_EQ(out, want);
  EXPECT_TRUE(Diff(out, want).empty());
}

// Parts compare as numbers, so 2.9.0 is below 2.10.0. A missing or unreadable part counts as zero:
// v2.23 equals 2.23.0, and 2.x.5 is below 2.0.6 but not below 2.0.5. A suffix such as -beta2 has
// no weight in either direction, and an empty version is below 2.23.0. The last row requires that
// a number too big for an integer is not taken for zero or a negative value.
TEST(VersionLess, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"2.22.9", "2.23.0", true},
      {"2.23.0", "2.23.0", false},
      {"", "2.23.0", true},
      {"2.23.0", "", false},
      {"2.23.15", "2.23.9", false},
      {"2.9.0", "2.10.0", true},
      {"v2.23", "2.23.1", true},
      {"v2.23", "2.23.0", false},
      {"2.23.0-beta2", "2.23.0", false},
      {"2.23.0", "2.23.0-beta2", false},
      {" 2.23.1 ", "2.23.2", true},
      {"2.x.5", "2.0.6", true},
      {"2.x.5", "2.0.5", false},
      {"V2.23.0", "2.23.0", true},
      {"3", "2.99.99", false},
      {"2.23.1.7", "2.23.2", true},
      {"99999999999999999999999", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ChangeJSON, WritesAllThreeKeysAndReadsThemBack) {
  Change c{"network.ssid", nullptr, "x"};
  Json j = c;
  // A null side must be written out: an object without the "from" key would not equal this one.
  // Reading is more lenient, and absent sides become null.
  EXPECT_EQ(j, J(R"({"path": "network.ssid", "from": null, "to": "x"})"));
  EXPECT_EQ(j.get<Change>(), c);
  EXPECT_EQ(J(R"({"path": "a"})").get<Change>(), (Change{"a", nullptr, nullptr}));
}

TEST(PersonalitiesJSON, ReadsTheDeviceAnswerAndLeavesEmptySectionsOut) {
  // The raw string needs its own delimiter j because the text after "Legacy" contains a
  // parenthesis followed by a quote, which would end a plain raw string there.
  Json answer = J(R"j({"fixture": "Kardel", "count": 2, "extra": 1, "personalities": [
      {"idx": 1, "name": "Full Pixel (Legacy)", "footprint": 128, "sections": [120, 6, 2]},
      {"idx": 9, "name": "RGBW", "footprint": 4.0}]})j");
  auto p = answer.get<Personalities>();
  // The unknown key "extra" is ignored, and 4.0 is accepted for an integer field because it has no
  // fraction.
  EXPECT_EQ(p,
            (Personalities{
                "Kardel", 2, {{1, "Full Pixel (Legacy)", 128, {120, 6, 2}}, {9, "RGBW", 4, {}}}}));
  Json back = p;
  EXPECT_FALSE(back["personalities"][1].contains("sections"));
  EXPECT_EQ(back["personalities"][0]["sections"], J("[120, 6, 2]"));
  EXPECT_EQ(J("{}").get<Personalities>(), Personalities{});
}

// The JSON library's own conversion would quietly cut 1.5 down to 1, so decoding has to check for
// itself that a number is whole and fits. 1e20 and 18446744073709551615, which is 2^64 - 1, are
// whole but too large.
TEST(PersonalitiesJSON, WrongKindsAreDecodeErrors) {
  for (const char* text :
       {R"({"count": "2"})", R"({"personalities": [{"idx": 1.5}]})",
        R"({"personalities": {"idx": 1}})", R"({"personalities": [{"sections": [1, "x"]}]})",
        R"({"personalities": [{"name": 3}]})", R"({"count": 1e20})",
        R"({"count": 18446744073709551615})", "[]"}) {
    EXPECT_THROW((void)J(text).get<Personalities>(), nlohmann::json::type_error) << text;
  }
}

}  // namespace
}  // namespace corvane::devclient
