// The firmware routes of a real manager over a lumisim fleet, with the maker's feed played by
// a local HTTPS server that has a CA of the test's own (trusted through feed_ca_file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "support/child.hpp"
#include "support/feed_ca.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::request;

constexpr uint16_t kPort = 8420;
constexpr int kFeedPort = 18443;

// Builds a form with one file part. The boundary XyZ must match the Content-Type header that
// upload sends. The file name goes in as it is, without escaping, which lets a test send
// backslashes or "../".
std::string multipart(const std::string& filename, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

// Each test gets its own feed server, simulator and manager, all working from one temporary
// directory. The ports are fixed, so two of these tests cannot run at once in the same network
// namespace.
class FirmwareRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-fwroutes-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so that no old image or
    // request log is counted.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "www/firmware");
    // The certificates must exist before the feed server starts, as it is given their paths, and
    // ca.pem is what the manager is told to trust.
    ASSERT_TRUE(testing::makeFeedCertificates(dir_));
    feed_ = std::make_unique<Child>(
        "/usr/bin/python3",
        std::vector<std::string>{FEED_SERVER, "127.0.0.1", std::to_string(kFeedPort),
                                 (dir_ / "www").string(), (dir_ / "feed.pem").string(),
                                 (dir_ / "feed.key").string(), "0.3"},
        (dir_ / "feed.log").string());
    // Written before the manager starts, so the feed address and CA are in place from its first
    // read. The stream is a temporary: it is closed, and the file complete, at the end of this
    // statement.
    std::ofstream(dir_ / "data/settings.json") << Json{
        {"firmware_feed", fmt::format("https://127.0.0.1:{}/", kFeedPort)},
        {"feed_ca_file", (dir_ / "ca.pem").string()}}.dump();
    sim_ = std::make_unique<Child>(LUMISIM_BIN, std::vector<std::string>{"-n", "3"},
                                   (dir_ / "sim.log").string());
    mgr_ = std::make_unique<Child>(
        CORVANE_BIN,
        std::vector<std::string>{"serve", "-loopback", "-data", (dir_ / "data").string(), "-addr",
                                 "127.0.0.1:" + std::to_string(kPort)},
        (dir_ / "serve.log").string());
    // Waits up to about 5 s (200 pauses of 25 ms) for the API to answer. Running out of tries is
    // not an error here; the test's own checks then fail.
    for (int i = 0; i < 200 && request(kPort, "GET", "/api/system").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
    // Then up to about 10 s for the three simulated devices to be online. A reply that is not JSON
    // becomes null, whose size is 0, so the wait goes on.
    for (int i = 0; i < 100 && get("/api/devices?state=online").size() < 3; ++i)
      std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    // The manager stops first, while the devices and the feed it talks to are still up. The
    // directory goes last because the children keep their logs in it.
    mgr_.reset();
    sim_.reset();
    feed_.reset();
    fs::remove_all(dir_);
  }

  // The status is not looked at, and a body that is not JSON gives null instead of ending the
  // test.
  Json get(const std::string& path) {
    return decodeJSON(request(kPort, "GET", path).body).value_or(Json());
  }
  testing::HttpReply upload(const std::string& name, const std::string& content) {
    return request(kPort, "POST", "/api/firmware/import", multipart(name, content),
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  // Falls back to the raw body when there is no error object, so a failed comparison shows what
  // was really answered.
  static std::string message(const testing::HttpReply& r) {
    auto j = decodeJSON(r.body);
    return j && j->contains("error") ? (*j)["error"]["message"].get<std::string>() : r.body;
  }
  // The path is relative to the feed's root: "img/a.bin" is fetched as /img/a.bin on kFeedPort.
  void serve(const std::string& path, const std::string& content) {
    fs::create_directories((dir_ / "www" / path).parent_path());
    std::ofstream(dir_ / "www" / path, std::ios::binary) << content;
  }
  // Lists files and directories alike, sorted because the iteration order is unspecified, so two
  // listings can be compared with ==. The iterator throws if data/firmware does not exist, so call
  // this after a successful import.
  std::vector<std::string> catalogue() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "data/firmware"))
      out.push_back(fs::relative(e.path(), dir_ / "data/firmware").string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts one request per line of the log; a log that does not exist yet counts as 0.
  int feedRequests() const {
    std::ifstream in(dir_ / "requests.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<Child> feed_, sim_, mgr_;
};

TEST_F(FirmwareRoutes, ImportSpoolsTheFormAndRefusesWhatMustNotBeFlashed) {
  // A full Windows path, as some browsers send: the family and version expected below come from
  // its last component alone.
  auto r = upload("C:\\fw\\brisel_pixwell_octa_fw_v2.23.15.bin", std::string(700000, 'b'));
  ASSERT_EQ(r.status, 200) << r.body;
  auto img = decodeJSON(r.body).value();
  EXPECT_EQ(img["fw_base"], "brisel_pixwell_octa");
  EXPECT_EQ(img["version"], "2.23.15");
  EXPECT_EQ(img["size"], 700000);
  EXPECT_EQ(img["source"], "import");
  // Taken after the good import, so each refusal below can be shown to leave the catalogue exactly
  // as it was.
  const auto held = catalogue();

  // The two size cases meet different limits. 1638401 bytes fit in the request body and are
  // refused as an image; 4 MiB and one byte are already too much for the body, so that error comes
  // first.
  struct {
    std::string name;
    std::string content;
    int status;
    std::string want;
  } refused[] = {
      {"firmware.bin", "x", 400, "cannot tell which build"},
      {"brisel_pixwell_octa_littlefs_fw_v2.0.0.bin", "x", 400, "filesystem image"},
      {"brisel_pixwell_octa_fw_v2.0.0.bin", "", 400, "is empty"},
      {"brisel_pixwell_octa_fw_v2.0.0.bin", std::string(1638401, 'm'), 400,
       "larger than one application slot"},
      {"../../Evil_fw_v1.0.0.bin", "x", 400, "is not a build family"},
      {"brisel_pixwell_octa_fw_v2.0.0.bin", std::string((4 << 20) + 1, 'm'), 400,
       "malformed body: http: request body too large"},
  };
  for (const auto& c : refused) {
    auto res = upload(c.name, c.content);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(message(res).find(c.want), std::string::npos) << c.name << ": " << res.body;
    EXPECT_EQ(catalogue(), held) << c.name << " left something behind";
  }
  // Only the closing delimiter: a form that ends without a single part.
  auto none = request(kPort, "POST", "/api/firmware/import", "--XyZ--\r\n",
                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(message(none), "no file supplied");
  // The spooled bodies are gone once answered.
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvane-body-")) << e.path();
}

TEST_F(FirmwareRoutes, BuildStatusAndTheFeedCheck) {
  ASSERT_EQ(upload("kardel_pxb2_fw_v2.24.0.bin", "k").status, 200);
  auto view = get("/api/firmware");
  ASSERT_TRUE(view["builds"].is_array()) << view.dump();
  for (const auto& b : view["builds"]) {
    if (b["fw_base"] != "kardel_pxb2") continue;
    EXPECT_EQ(b["latest"], "2.24.0");
    EXPECT_EQ(b["versions"], Json::array({"2.23.15"}));
    EXPECT_EQ(b["outdated"], b["devices"]);
  }

  // Brisel: a new release downloaded; Hovane: another board's image refused; Kardel: the
  // release is already held, so no download.
  serve("img/brisel_pixwell_octa_fw_v2.24.1.bin", std::string(5000, 'n'));
  serve("firmware/brisel_pixwell_octa-update.json",
        Json{{"version", "2.24.1"},
             {"notes", "Quicker boot."},
             {"url", fmt::format("https://127.0.0.1:{}/img/brisel_pixwell_octa_fw_v2.24.1.bin",
                                 kFeedPort)}}
            .dump());
  // The file name in this URL belongs to kardel_pxb2, which is what gets it refused. The image is
  // never put on the feed, nor is the Kardel one below, since neither should be asked for.
  serve("firmware/hovane_led_hoist_v5-update.json",
        Json{{"version", "2.24.1"},
             {"url", fmt::format("https://127.0.0.1:{}/img/kardel_pxb2_fw.bin", kFeedPort)}}
            .dump());
  serve("firmware/kardel_pxb2-update.json",
        Json{{"version", "2.24.0"},
             {"url", fmt::format("https://127.0.0.1:{}/img/kardel_pxb2_fw_v2.24.0.bin", kFeedPort)}}
            .dump());
  // Two checks at once share one set of requests to the feed.
  auto a = std::async(std::launch::async,
                      [] { return request(kPort, "POST", "/api/firmware/check", "{}"); });
  auto b = std::async(std::launch::async,
                      [] { return request(kPort, "POST", "/api/firmware/check", "{}"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  auto results = decodeJSON(ra.body).value();
  // Keyed by family, so the checks do not depend on the order of the results.
  std::map<std::string, Json> byFamily;
  for (const auto& e : results) byFamily[e["fw_base"]] = e;
  EXPECT_EQ(byFamily["brisel_pixwell_octa"]["fetched"], true) << results.dump();
  EXPECT_EQ(byFamily["kardel_pxb2"]["fetched"], false);
  EXPECT_FALSE(byFamily["kardel_pxb2"].contains("error"));
  EXPECT_NE(byFamily["hovane_led_hoist_v5"]["error"].get<std::string>().find("another board"),
            std::string::npos);
  // Three update documents, one per family, and the Brisel image make 4. Two separate checks would
  // have asked for the documents twice.
  const int requests = feedRequests();
  EXPECT_EQ(requests, 4) << "joined checks ask the feed once per family, and download once";
  // Reads the images back through the API, to show that the download was stored with its source
  // and the feed's notes, not merely reported as fetched.
  auto fetched = get("/api/firmware");
  bool found = false;
  for (const auto& i : fetched["images"])
    if (i["fw_base"] == "brisel_pixwell_octa") {
      found = true;
      EXPECT_EQ(i["source"], "feed");
      EXPECT_EQ(i["notes"], "Quicker boot.");
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane
