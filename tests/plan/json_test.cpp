// JSON forms of groups, members, changes, network changes and plans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet.hpp"
#include "plan/plan.hpp"

namespace corvane::plan {
namespace {

using nlohmann::json;
using namespace testfleet;

// Takes a member through JSON and back for three delivery values, comparing the decoded struct as
// a whole so that the pin has to survive too.
TEST(PlanJSON, MemberKeepsEveryDelivery) {
  for (const char* delivery : {"unicast", "multicast", "shared"}) {
    Member m{.Ref = "M/out.0", .Pin = Address{2, 5}, .Delivery = delivery};
    json j = m;
    EXPECT_EQ(j["delivery"], delivery);
    EXPECT_EQ(j.get<Member>(), m);
  }
  // The exact dump shows that an unset pin and an empty delivery are left out rather than written
  // as null or "".
  EXPECT_EQ(json(Member{.Ref = "M/out.0"}).dump(), R"({"ref":"M/out.0"})");
}

TEST(PlanJSON, GroupLeavesOutEmptySettingsAndRoundTrips) {
  Group g = group(1, 3, {1, 1}, {member("M/out.0", "multicast")});
  json j = g;
  // An unset creation time is still written, as the year-one timestamp, unlike the empty settings
  // checked below.
  EXPECT_EQ(j["created"], "0001-01-01T00:00:00Z");
  // Round travels under the key "boundary"; the value comes from the group() helper.
  EXPECT_EQ(j["boundary"], "block");
  for (const char* key :
       {"notes", "reserved", "ip_base", "ip_step", "id_pattern", "ip_gateway", "ip_subnet"}) {
    // contains() is used because operator[] on a non-const json would insert the absent key as
    // null.
    EXPECT_FALSE(j.contains(key)) << key;
  }
  g.Notes = "stage left";
  // The half second makes the round trip fail if the time is cut to whole seconds.
  g.Created = parseRFC3339("2026-03-07T14:05:09.5Z").value();
  g.Reserved = {Range{1, 1, 10, "desk"}};
  g.IPBase = "10.0.0.10";
  g.IPStep = 2;
  g.IDPattern = "T{n:02}";
  g.IPGateway = "10.0.0.1";
  g.IPSubnet = "255.255.255.0";
  j = g;
  EXPECT_EQ(j["ip_step"], 2);
  EXPECT_EQ(j["reserved"][0]["label"], "desk");
  EXPECT_EQ(j.get<Group>(), g);
}

TEST(PlanJSON, GroupDecodingIsStrict) {
  struct Bad {
    const char* body;
    const char* message;
  };
  // Each body breaks one value, and the expected text names the JSON key and the type wanted
  // there. A body that is not an object is reported against Group itself. For "yesterday" the type
  // is right but the text does not parse, so just the "created: " prefix is pinned.
  const Bad cases[] = {
      {R"({"name": 3})", "json: cannot unmarshal number 3 into field name of type string"},
      {R"({"members": [{"ref": "a", "delivery": true}]})",
       "json: cannot unmarshal bool into field delivery of type string"},
      {R"({"members": "a"})", "json: cannot unmarshal string into field members of type []Member"},
      {R"({"start": {"universe": "1"}})",
       "json: cannot unmarshal string into field universe of type int"},
      {R"({"ip_step": 1.5})", "json: cannot unmarshal number 1.5 into field ip_step of type int"},
      {R"({"created": 5})", "json: cannot unmarshal number 5 into field created of type time"},
      {R"({"created": "yesterday"})", "created: "},
      {R"("group")", "json: cannot unmarshal string into field Group of type object"},
  };
  for (const auto& c : cases) {
    try {
      (void)json::parse(c.body).get<Group>();
      // Decoding without an exception is the failure here; ADD_FAILURE records it and lets the
      // remaining cases run.
      ADD_FAILURE() << c.body << " decoded";
    } catch (const json::exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message)) << c.body;
    }
  }
}

TEST(PlanJSON, PlanKeysAndRoundTrip) {
  Plan empty;
  json j = empty;
  for (const char* key : {"group", "changes", "conflicts", "used", "order"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"transient", "used_by_scope", "scopes", "network", "foreign"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // An empty list must come out as [] and not as null.
  EXPECT_EQ(j["changes"], json::array());

  // A1 and B1 are to swap places: A1 goes from 0/1 to 0/11 and B1 from 0/11 to 0/1, so each target
  // is still held by the other. F1 is in no member ref but sits in universe 2, inside the group's
  // range 0-2. This is what fills Transient and Foreign below.
  std::vector<Device> fleet = {device("A1", "A", {output(0, 0, 1, 10)}),
                               device("B1", "B", {output(0, 0, 11, 10)}),
                               device("F1", "Desk", {output(0, 2, 1, 10)})};
  Group g = group(0, 2, {0, 100},
                  {member("B1/out.0", "", Address{0, 1}), member("A1/out.0", "", Address{0, 11})});
  g.IDPattern = "T{n}";
  // The applied address belongs to A1, the second member, so it shows up in changes[1].
  Plan p = Build(fleet, {{"A1/out.0", Address{0, 1}}}, g);
  ASSERT_FALSE(p.Transient.empty());
  ASSERT_FALSE(p.Foreign.empty());
  j = p;
  // Two blocks of 10 channels in universe 0 add up to 20. The universe is a string here because
  // JSON object keys are strings.
  EXPECT_EQ(j["used_by_scope"]["broadcast:10.0.0.0/24"]["0"], 20);
  EXPECT_EQ(j["changes"][1]["applied"], (json{{"universe", 0}, {"channel", 1}}));
  EXPECT_EQ(j["changes"][1]["state"], "pending");
  EXPECT_EQ(j["network"][0]["to_id"], "T1");
  // With an ID pattern but no IP base, the network entry carries a new ID and leaves the address
  // out.
  EXPECT_FALSE(j["network"][0].contains("to_ip"));
  EXPECT_EQ(j.get<Plan>(), p);
}

}  // namespace
}  // namespace corvane::plan
