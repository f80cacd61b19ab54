// The patch table's rows and the row write's document, without devices.
#include "api/patch_rules.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corvane::api {
namespace {

using nlohmann::json;

// Checks how a row edit becomes the JSON document to write to a device, and how table rows are
// filled from stored or planned configurations. An edit passes through two stages: decodeRowChange
// checks the types in the body, then rowChangeDocument checks the values against the current
// configuration and the local networks, and returns a document or a status with a text. The
// interfaces and the configuration here are the fixed input for the second stage. Rows start as a
// head built from the device record and gain a layout once a configuration can be parsed.
std::vector<discovery::Interface> ifaces() {
  return {{"lo", parseIPv4("127.0.0.1").value(), parsePrefix("127.0.0.0/8").value(), IPv4()},
          {"va", parseIPv4("10.9.0.1").value(), parsePrefix("10.9.0.0/24").value(), IPv4()}};
}

// Has a single output, so out.0 is a block key that exists and a stored row built from this has
// one block.
const json kBrisel = json::parse(
    R"({"dmx": {"universe": 0}, "network": {"dhcp": true, "ip": "", "subnet": "255.255.255.0"},
  "fixture": {"personality": 1, "outputs": [{"univ": 0, "ch": 1, "pixels": 60, "protocol": 0}]}})");

struct WriteCase {
  const char* name;
  const char* body;
  int status;       // 0: written
  const char* out;  // the document, or the refusal's text
};

TEST(RowWrite, DocumentsAndRefusals) {
  const WriteCase cases[] = {
      {"personality alone", R"({"personality": 3})", 0, R"({"fixture": {"personality": 3}})"},
      {"id", R"({"id": "FOH-1"})", 0, R"({"ID_fixture": "FOH-1"})"},
      {"empty id", R"({"id": ""})", 400, "the id cannot be empty"},
      {"nothing", R"({})", 400, "nothing to change"},
      {"static off every network", R"({"dhcp": false, "ip": "192.168.50.7"})", 409,
       "192.168.50.7 is not on any network this machine is on ([127.0.0.0/8 10.9.0.0/24]). The "
       "device would "
       "reboot onto that address and Corvane could not reach it again. Send force to do it "
       "anyway."},
      {"forced", R"({"dhcp": false, "ip": "192.168.50.7", "force": true})", 0,
       R"({"network": {"dhcp": false, "ip": "192.168.50.7"}})"},
      {"on a local network", R"({"dhcp": false, "ip": "10.9.0.40", "subnet": "255.255.255.0"})", 0,
       R"({"network": {"dhcp": false, "ip": "10.9.0.40", "subnet": "255.255.255.0"}})"},
      {"ip without dhcp is not checked", R"({"ip": "192.168.50.7"})", 0,
       R"({"network": {"ip": "192.168.50.7"}})"},
      {"not an address", R"({"ip": "10.9.0.400"})", 400, "\"10.9.0.400\" is not a valid address"},
      {"not an address, dhcp off", R"({"dhcp": false, "ip": "fixture"})", 400,
       "\"fixture\" is not a valid address"},
      {"bad mask", R"({"subnet": "255.0.255.0"})", 400,
       "network.subnet \"255.0.255.0\" is not a subnet mask such as 255.255.255.0"},
      {"bad gateway", R"({"gateway": "gw"})", 400, "network.gateway \"gw\" is not an IPv4 address"},
      {"an output runs on into the next universe",
       R"({"blocks": [{"key": "out.0", "channel": 400}]})", 0,
       R"({"fixture": {"outputs": [{"ch": 400}]}})"},
      {"unknown block", R"({"blocks": [{"key": "pyrix.bridge", "channel": 1}]})", 400,
       "unknown block \"pyrix.bridge\""},
  };
  for (const auto& c : cases) {
    // Decoding must succeed even for the rows that expect a refusal, so that the refusal is known
    // to come from the second stage.
    auto change = decodeRowChange(json::parse(c.body));
    ASSERT_TRUE(change) << c.name << ": " << change.error().message();
    auto doc = rowChangeDocument(*change, "Brisel", kBrisel, {}, ifaces());
    if (c.status == 0) {
      ASSERT_TRUE(doc) << c.name << ": " << doc.error().message;
      // Compared as parsed JSON, so neither key order nor spacing matters.
      EXPECT_EQ(*doc, json::parse(c.out)) << c.name;
    } else {
      ASSERT_FALSE(doc) << c.name << ": " << doc->dump();
      EXPECT_EQ(doc.error().status, c.status) << c.name;
      EXPECT_EQ(doc.error().message, c.out) << c.name;
    }
  }
}

TEST(RowWrite, MalformedBodies) {
  // These fail on type alone, before any value is judged: a number as text, an object for a list,
  // a 1 for a boolean, and a body that is not an object.
  for (const char* body : {R"({"universe": "3"})", R"({"blocks": {}})", R"({"id": 7})",
                           R"({"dhcp": "no"})", R"({"force": 1})", R"([])"}) {
    EXPECT_FALSE(decodeRowChange(json::parse(body))) << body;
  }
}

TEST(Rows, StoredPlannedAndNeverRead) {
  device::Device d;
  d.MAC = "E8:31:CD:F0:00:02";
  d.ID = "SXB01";
  d.Fixture = "Brisel";
  d.State = device::State::Offline;
  d.LastIP = parseIPv4("127.0.0.4").value();
  TableRow head = rowHead(d);
  // No name is set on the device, so its id serves as the label.
  EXPECT_EQ(head.Label, "SXB01");
  EXPECT_EQ(head.IP, "127.0.0.4");
  EXPECT_EQ(head.State, "offline");

  auto never = rowFromStored(head, "device is offline", std::nullopt);
  EXPECT_EQ(
      never.Error,
      "device is offline; nothing has ever been read from it, so what it is patched as is unknown");
  EXPECT_FALSE(never.Layout);
  // The layout key stays present as null, whereas stale is left out of a row that is not stale.
  EXPECT_TRUE(toJSON(never)["layout"].is_null());

  const Time readAt = parseRFC3339("2026-12-16T10:00:00Z").value();
  auto stale =
      rowFromStored(head, "device is offline", store::LastConfig{kBrisel.dump(), "", readAt});
  EXPECT_TRUE(stale.Stale);
  EXPECT_EQ(stale.ReadAt, readAt);
  ASSERT_TRUE(stale.Layout);
  EXPECT_EQ(stale.Layout->Blocks.size(), 1u);
  // These values come from the stored configuration and not from the device record, which is why
  // the row is marked stale and carries the time of reading.
  EXPECT_TRUE(stale.DHCP);
  EXPECT_EQ(stale.Subnet, "255.255.255.0");
  auto j = toJSON(stale);
  EXPECT_EQ(j["stale"], true);
  EXPECT_EQ(j["read_at"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(j["error"], "device is offline");
  EXPECT_FALSE(toJSON(head).contains("stale"));

  // A stored text that does not parse gives no values to be stale. The reason stays as it was,
  // without the claim that nothing was ever read.
  auto unreadable =
      rowFromStored(head, "device is offline", store::LastConfig{"{not json", "", readAt});
  EXPECT_FALSE(unreadable.Stale);
  EXPECT_EQ(unreadable.Error, "device is offline");

  d.Planned = true;
  d.State = device::State::Planned;
  d.PlanConfig = R"({"network": {"dhcp": false, "ip": "10.9.0.50"}, "_planned_net": "10.9.0.0/24",
                     "fixture": {"outputs": [{"univ": 2, "ch": 1, "pixels": 10}]}})";
  auto planned = plannedRow(d);
  EXPECT_EQ(planned.PlanNet, "10.9.0.0/24");
  EXPECT_EQ(planned.Subnet, "255.255.255.0");
  EXPECT_EQ(planned.StaticIP, "10.9.0.50");
  EXPECT_FALSE(planned.DHCP);
  ASSERT_TRUE(planned.Layout);
  // An empty plan is reported in the row's Error, so the device still gets a row in the table.
  d.PlanConfig = "";
  EXPECT_EQ(plannedRow(d).Error, "planned, but its copied configuration cannot be read");
}

TEST(Rows, SortedByFixtureThenLabel) {
  std::vector<TableRow> rows(4);
  rows[0].Fixture = "Kardel", rows[0].Label = "b";
  rows[1].Fixture = "Brisel", rows[1].Label = "z";
  rows[2].Fixture = "Kardel", rows[2].Label = "a";
  rows[3].Fixture = "Brisel", rows[3].Label = "Z";
  sortRows(rows);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Fixture + "/" + r.Label);
  // Z precedes z although it came later in the input, so labels that differ only in case still
  // have a fixed order.
  EXPECT_EQ(got, (std::vector<std::string>{"Brisel/Z", "Brisel/z", "Kardel/a", "Kardel/b"}));
}

}  // namespace
}  // namespace corvane::api
