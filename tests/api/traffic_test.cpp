// The traffic and node views as plain functions, and the endpoints without a listener.
#include "api/traffic.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/server.hpp"
#include "artnet/table.hpp"
#include "common/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {
namespace {

// The manufacturer is looked up from the ESTA code as the node is built. Without a mac argument
// the node has no MAC and can be matched by address alone.
artnet::Node node(std::string ip, uint16_t esta, std::string mac = "") {
  artnet::Node n;
  n.IP = std::move(ip);
  n.ShortName = "short";
  n.LongName = "long";
  n.ESTA = esta;
  n.Manufacturer = artnet::manufacturer(esta);
  n.MAC = std::move(mac);
  return n;
}

device::Device device(std::string mac, std::string id, std::string name, std::string ip) {
  device::Device d;
  d.MAC = std::move(mac);
  d.ID = std::move(id);
  d.Name = std::move(name);
  // Empty text is no address and value() needs a successful parse, so LastIP then keeps its
  // default.
  if (!ip.empty()) d.LastIP = parseIPv4(ip).value();
  return d;
}

TEST(NodeViews, MatchTheFleetByMACThenAddress) {
  std::vector<device::Device> fleet = {
      device("24:0A:C4:00:00:01", "SXK01", "Truss left", "10.0.0.50"),
      device("24:0A:C4:00:00:02", "SXK02", "", "10.0.0.9"),
  };
  std::vector<artnet::Node> nodes = {
      node("10.0.0.9", 0x454E),                        // by address only
      node("10.0.0.10", 0x7FF0),                       // the maker's code, not in the fleet
      node("10.0.0.50", 0x454E, "24:0A:C4:00:00:02"),  // the MAC wins over the address
      node("10.0.0.7", 0x454E, "00:11:22:33:44:55"),   // a stranger
  };
  auto views = nodeViews(nodes, fleet);
  ASSERT_EQ(views.size(), 4u);
  std::vector<std::string> ips;
  for (const auto& v : views) ips.push_back(v["ip"]);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.10", "10.0.0.50", "10.0.0.7", "10.0.0.9"}))
      << "byte-wise";

  // The maker's code is enough to make a node ours, even with no fleet device behind it.
  EXPECT_EQ(views[0]["ours"], true);
  // Without a match the key is missing, not empty.
  EXPECT_FALSE(views[0].contains("device_mac"));
  EXPECT_EQ(views[1]["device_mac"], "24:0A:C4:00:00:02");
  EXPECT_EQ(views[1]["device"], "SXK02") << "the label is the id when there is no name";
  EXPECT_EQ(views[1]["ours"], true);
  EXPECT_EQ(views[2]["ours"], false);
  EXPECT_EQ(views[3]["device_mac"], "24:0A:C4:00:00:02");
  EXPECT_EQ(views[3]["ours"], true);

  // The node's own fields first, in their order, then the fleet's.
  std::vector<std::string> keys;
  for (auto& [k, v] : views[1].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "ip");
  // The order holds because the JSON type keeps keys as inserted; one that sorts them would put
  // device first among these four.
  EXPECT_EQ((std::vector<std::string>(keys.end() - 4, keys.end())),
            (std::vector<std::string>{"last_seen", "device_mac", "device", "ours"}));
}

TEST(TrafficView, SortsAndNeverAnswersNull) {
  // Empty lists are written as [], so a client can loop over them without a null check.
  EXPECT_EQ(encodeJSON(trafficView(false, {}, {})),
            R"({"listening":false,"universes":[],"nodes":[]})");
  artnet::Universe a, b;
  a.Number = 12;
  b.Number = 3;
  auto v = trafficView(true, {a, b}, {node("10.0.0.9", 0), node("10.0.0.10", 0)});
  // Universes sort by number, 3 before 12, where a text sort would put 12 first; nodes do sort as
  // text.
  EXPECT_EQ(v["universes"][0]["universe"], 3);
  EXPECT_EQ(v["nodes"][0]["ip"], "10.0.0.10");
}

TEST(TrafficEndpoints, AnswerWithoutAListener) {
  namespace fs = std::filesystem;
  auto path = fs::temp_directory_path() / ("corvane-traffic-" + std::to_string(::getpid()) + ".db");
  fs::remove(path);
  ManualClock clock{fromUnix(1'800'000'000)};
  {
    // Server, registry and database live in this inner block, so they are destroyed, in reverse
    // order, before the files are removed.
    auto db = store::DB::Open(path.string()).value();
    auto reg = device::NewRegistry(*db, clock, Logger(LogLevel::Error)).value();
    // No listener is attached to this server, so the three requests below show what the endpoints
    // answer without one.
    Server srv(*reg, *db, {}, ":8420", Logger(LogLevel::Error), clock);
    auto call = [&](std::string method, std::string path) {
      HttpRequest r;
      r.method = std::move(method);
      EXPECT_TRUE(setTarget(r, path));
      return srv.Handle(r);
    };
    auto t = call("GET", "/api/traffic");
    EXPECT_EQ(t.status, 200);
    // The response body ends in a newline, which the encoded view alone does not have.
    EXPECT_EQ(t.body, "{\"listening\":false,\"universes\":[],\"nodes\":[]}\n");
    auto p = call("POST", "/api/traffic/poll");
    // Polling needs the listener, so it fails, while both reading endpoints still answer 200 with
    // empty lists.
    EXPECT_EQ(p.status, 503);
    EXPECT_EQ(decodeJSON(p.body).value()["error"]["message"],
              "not listening on the Art-Net port; something else on this machine holds it");
    auto n = call("GET", "/api/nodes");
    EXPECT_EQ(n.status, 200);
    EXPECT_EQ(n.body,
              "{\"listening\":false,\"nodes\":[],\"note\":\"not listening on the Art-Net port; "
              "something else "
              "on this machine holds it, so no node can be seen\"}\n");
  }
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
}

}  // namespace
}  // namespace corvane::api
