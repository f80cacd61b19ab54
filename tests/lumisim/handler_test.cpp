/*
 * Checks an emulated device's HTTP answers, its multipart reader and the start banner in process,
 * without opening a socket. The handler tests build a Device, send requests through call() and
 * look at the Response, the log text and the Fake behind it. A request that leads to a restart
 * only returns a reboot order; the test has to hand one to reboot() before new firmware, identity
 * or address takes effect. Time is passed in as an argument, so uptimes are exact numbers and no
 * test has to wait.
 */
#include "handler.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "banner.hpp"
#include "multipart.hpp"

namespace corvane::lumisim {
namespace {

using namespace std::chrono_literals;

// Members are initialised from top to bottom and each builds on those above: log writes into logs,
// the fleet takes start as its boot time, and dev refers into fleet. Reordering them would use a
// member before it exists.
struct Device {
  std::ostringstream logs;
  Logger log{logs, LogLevel::Info};
  TimePoint start = Clock::now();
  Fleet fleet = *buildFleet({Kind::Brisel}, 2, start);
  Fake& dev = *fleet[0];

  // Every request is handled as if it came five seconds after start, whatever the test did before.
  // A reboot order in the answer is handed back, not carried out.
  Response call(std::string method, std::string target, std::string body = "",
                std::string contentType = "") {
    return handle(dev,
                  {std::move(method), std::move(target), std::move(contentType), std::move(body)},
                  start + 5s, log);
  }
};

// Builds a body with a single part, ended by the closing delimiter. An empty filename leaves the
// parameter out altogether, which makes the part a plain form field instead of a file.
std::string form(std::string_view boundary, std::string_view name, std::string_view filename,
                 std::string_view content) {
  std::string disp = fmt::format("form-data; name=\"{}\"", name);
  if (!filename.empty()) disp += fmt::format("; filename=\"{}\"", filename);
  return fmt::format(
      "--{0}\r\nContent-Disposition: {1}\r\nContent-Type: application/octet-stream\r\n\r\n"
      "{2}\r\n--{0}--\r\n",
      boundary, disp, content);
}

TEST(Handler, JsonRoutesAnswerSortedJsonWithALineFeed) {
  Device d;
  // The last path carries a query string, which must not keep the route from matching.
  for (const char* path : {"/api/status", "/api/features", "/api/config", "/api/personalities",
                           "/dmxmap", "/dmxmap?x=1"}) {
    Response r = d.call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.contentType, "application/json") << path;
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n') << path;
    EXPECT_TRUE(decodeJSON(r.body)) << path;
  }
  EXPECT_EQ(Json::parse(d.call("GET", "/api/status").body)["uptime_sec"], 5);
  // A default Brisel maps eight universes, one key for each.
  EXPECT_EQ(Json::parse(d.call("GET", "/dmxmap").body)["map"].size(), 8u);
}

TEST(Handler, ConfigPostIsStoredAndBadBodiesChangeNothing) {
  Device d;
  Json before = d.dev.cfg;
  // The object breaks off after its key, so the parser's complaint has to reach the client as
  // plain text.
  Response bad = d.call("POST", "/api/config", "{\"dmx\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.contentType.starts_with("text/plain"));
  EXPECT_NE(bad.body.find("parse error"), std::string::npos) << bad.body;
  // An array is valid JSON, but a configuration has to be an object.
  EXPECT_EQ(d.call("POST", "/api/config", "[1]").status, 400);
  // Leading blanks are legal JSON, so the length of 1,048,578 bytes is the only ground left for
  // refusing this body.
  EXPECT_EQ(d.call("POST", "/api/config", std::string(1 << 20, ' ') + "{}").status, 400);
  EXPECT_EQ(d.dev.cfg, before);

  Response ok =
      d.call("POST", "/api/config", R"({"board":"x","dmx":{"universe":3}})", "application/json");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"restart_needed\":false,\"restart_reason\":\"\"}\n");
  // The dmx section reads back exactly as posted, while the posted board "x" gives way to the
  // model's own board name.
  Json after = Json::parse(d.call("GET", "/api/config").body);
  EXPECT_EQ(after["dmx"], Json::parse(R"({"universe":3})"));
  EXPECT_EQ(after["board"], "Pixwell Dig-Octa");
}

TEST(Handler, UploadFlashesTheVersionInTheFileName) {
  Device d;
  // 0xE9 repeated is not valid UTF-8, so the upload has to pass through as raw bytes. The length
  // turns up again in the log line below.
  std::string image(3000, '\xE9');
  Response r = d.call("POST", "/api/ota/upload",
                      form("XyZ", "file", "brisel_pixwell_octa_fw_v2.24.0.bin", image),
                      "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_TRUE(r.reboot);
  EXPECT_EQ(r.reboot->fw, "2.24.0");
  EXPECT_NE(d.logs.str().find(
                "127.0.0.2: flashed brisel_pixwell_octa_fw_v2.24.0.bin (3000 bytes) -> 2.24.0"),
            std::string::npos)
      << d.logs.str();
  // Nothing changes until the pretended reboot is done.
  EXPECT_EQ(d.dev.fw, "2.23.15");
  // The boot time becomes start + 7s while call() still asks at start + 5s. The difference is -2
  // seconds, and the status has to report 0 instead of a negative uptime.
  reboot(d.dev, *r.reboot, d.start + 7s);
  EXPECT_EQ(d.dev.fw, "2.24.0");
  EXPECT_EQ(Json::parse(d.call("GET", "/api/status").body)["uptime_sec"], 0);

  // An image without a version in its name reboots into the same firmware.
  Response plain = d.call("POST", "/api/ota/upload", form("b", "file", "image.bin", "x"),
                          "multipart/form-data; boundary=b");
  ASSERT_TRUE(plain.reboot);
  reboot(d.dev, *plain.reboot, d.start + 8s);
  EXPECT_EQ(d.dev.fw, "2.24.0");
}

// A new identity and a static address are taken at the next boot: a loopback address is
// moved to, any other is refused with a note.
TEST(Handler, IdentityAndStaticAddressAtBoot) {
  // An empty moveTo means the device keeps its address, and an empty note means there is nothing
  // to tell the user.
  struct Case {
    const char* body;
    const char* id;
    std::optional<const char*> moveTo;
    const char* note;
  } cases[] = {
      {R"({"ID_fixture": "TRUSS01"})", "TRUSS01", std::nullopt, ""},
      {R"({"network": {"dhcp": false, "ip": "127.0.9.1"}})", "SXB01", "127.0.9.1", ""},
      {R"({"network": {"dhcp": false, "ip": "10.0.0.5"}})", "SXB01", std::nullopt,
       "stays at 127.0.0.2: 10.0.0.5 is not a loopback address, so the emulator cannot move there"},
      {R"({"network": {"dhcp": true, "ip": "127.0.9.1"}})", "SXB01", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Device d;
    Response w = d.call("POST", "/api/config", c.body, "application/json");
    ASSERT_EQ(w.status, 200) << c.body;
    // A change of identity or network needs a restart, unlike the dmx change in the test above,
    // which answers false.
    EXPECT_EQ(Json::parse(w.body)["restart_needed"], true) << c.body;
    EXPECT_EQ(d.dev.id, "SXB01") << "nothing changes before the reboot";
    // A default Reboot names no firmware, so only the stored configuration can change the device
    // here.
    Booted b = reboot(d.dev, Reboot{}, d.start + 3s);
    EXPECT_EQ(d.dev.id, c.id) << c.body;
    // Both sides become text with "none" for no move, so a failure prints the two addresses. In
    // the last case dhcp is true, and the static address beside it has to be ignored.
    EXPECT_EQ(b.moveTo ? b.moveTo->str() : std::string("none"), c.moveTo ? *c.moveTo : "none")
        << c.body;
    EXPECT_EQ(b.note, c.note) << c.body;
  }
}

TEST(Handler, UploadRefusals) {
  struct Case {
    std::string contentType, body, want;
  };
  // In order: a part under the wrong name, a file field without a filename, a body that is not
  // multipart, a missing boundary, and a part that ends without its closing delimiter.
  for (const auto& c : std::vector<Case>{
           {"multipart/form-data; boundary=b", form("b", "image", "a_v1.bin", "x"), "no file\n"},
           {"multipart/form-data; boundary=b", form("b", "file", "", "x"), "no file\n"},
           {"application/octet-stream", "x", "request Content-Type isn't multipart/form-data\n"},
           {"multipart/form-data", form("b", "file", "a_v1.bin", "x"),
            "no multipart boundary param in Content-Type\n"},
           {"multipart/form-data; boundary=b",
            "--b\r\nContent-Disposition: form-data; "
            "name=\"file\"; filename=\"a\"\r\n\r\nxx",
            "multipart: NextPart: unexpected EOF\n"},
       }) {
    Device d;
    Response r = d.call("POST", "/api/ota/upload", c.body, c.contentType);
    EXPECT_EQ(r.status, 400) << c.want;
    EXPECT_EQ(r.body, c.want);
    // A refused upload must not restart the device.
    EXPECT_FALSE(r.reboot);
  }
}

TEST(Multipart, ReadsQuotedBoundariesPreamblesAndPaths) {
  // Text before the first delimiter is skipped. The second part has a lower-case header name, an
  // unquoted name and a quoted file name whose doubled backslashes each stand for one.
  std::string body =
      "preamble\r\n--a'b c\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--a'b c\r\ncontent-disposition: form-data; name=file; "
      "filename=\"C:\\\\fw\\\\kardel_v2.1.bin\"\r\n\r\nline1\r\nline2\r\n--a'b c--\r\n";
  // The boundary holds a space, so it only works in quotes. The media type is matched without
  // regard to case, and the charset parameter in front is passed over.
  auto parts = parseMultipart("Multipart/Form-Data; charset=x; boundary=\"a'b c\"", body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].content, "hi");
  EXPECT_EQ((*parts)[1].name, "file");
  // Only the last component of the sender's path is kept.
  EXPECT_EQ((*parts)[1].filename, "kardel_v2.1.bin");
  // The line break inside the content stays; the one in front of the delimiter belongs to the
  // delimiter and is dropped.
  EXPECT_EQ((*parts)[1].content, "line1\r\nline2");
}

TEST(Handler, RestartHighlightPagesAndOtherMethods) {
  Device d;
  Response r = d.call("POST", "/restart");
  EXPECT_EQ(r.body, "Restarting...");
  ASSERT_TRUE(r.reboot);
  // An empty version means the device comes back on the firmware it has.
  EXPECT_EQ(r.reboot->fw, "");
  reboot(d.dev, *r.reboot, d.start + 3s);
  EXPECT_EQ(d.dev.booted, d.start + 3s);
  EXPECT_EQ(d.dev.fw, "2.23.15");

  EXPECT_EQ(d.call("POST", "/highlight").body, "ok");
  EXPECT_EQ(d.call("POST", "/ledhighlight").body, "ok");

  Response css = d.call("GET", "/style.css");
  EXPECT_EQ(css.contentType, "text/css");
  EXPECT_EQ(css.body, "body{background:#0a0a09;color:#f4f4f2;font-family:sans-serif}");

  // A GET for a path without a route of its own is answered with the device's HTML page.
  Response page = d.call("GET", "/settings/network");
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  for (const char* part :
       {"<title>Brisel SXB01</title>", "<h1>Brisel SXB01</h1>", "127.0.0.2", "href=\"/style.css\"",
        "<p>This page loads its stylesheet from the root, which is why a device UI cannot be "
        "proxied behind a path prefix.</p>"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  // Only a POST restarts; a GET of the same path gets the page.
  EXPECT_EQ(d.call("GET", "/restart").contentType, "text/html; charset=utf-8");

  EXPECT_EQ(d.call("POST", "/api/status").status, 405);
  EXPECT_EQ(d.call("DELETE", "/api/config").status, 405);
}

TEST(Banner, ListsDevicesAndHowToReachThem) {
  auto now = Clock::now();
  auto fleet = *buildFleet(*parseMix("kardel=1,brisel=1", 0), 2, now);
  // The banner is written 400ms later, when 89.6 seconds are left, and still has to read 1m30s.
  ASSERT_TRUE(markDead(fleet, "SXB01", 90s, now));
  std::ostringstream out;
  writeBanner(out, fleet, now + 400ms);
  EXPECT_EQ(out.str(),
            "emulating 2 device(s):\n"
            "  127.0.0.2 Kardel  SXK01    PXB v2.2\n"
            "  127.0.0.3 Brisel  SXB01    Pixwell Dig-Octa   goes quiet in 1m30s\n"
            "\n"
            "Corvane will only reach these with loopback probing enabled:\n"
            "  corvane serve -loopback\n"
            "  corvane scan -loopback -cidr 127.0.0.0/24\n"
            "\n"
            "Ctrl-C to stop.\n");
}

}  // namespace
}  // namespace corvane::lumisim
