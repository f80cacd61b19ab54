// The firmware view's build status and the import form, as plain functions.
#include "api/firmware.hpp"

#include <gtest/gtest.h>

#include "api/multipart.hpp"
#include "firmware/catalog.hpp"

namespace corvane::api {
namespace {

// Feeds buildStatus short lists of images and devices, and the form parser hand-written header and
// body strings, then checks the returned values directly. The two builders set just the family and
// version of a record, so an expected count can be traced to those two values. The status comes
// back as an array with one entry per firmware family.
device::Device dev(std::string fwBase, std::string fw) {
  device::Device d;
  d.FWBase = std::move(fwBase);
  d.FW = std::move(fw);
  return d;
}

firmware::Image image(std::string fwBase, std::string version) {
  firmware::Image i;
  i.FWBase = std::move(fwBase);
  i.Version = std::move(version);
  return i;
}

TEST(BuildStatus, CountsVersionsLatestOutdatedAndUnknown) {
  // The latest for b is 2.23.15 because 23 beats 9 as a number; compared as text, 2.9.0 would win.
  // Only 2.22.0 is outdated: v2.23.15 is listed as its own version but does not count as behind.
  auto s = buildStatus({image("b", "2.23.15"), image("b", "2.9.0")},
                       {dev("b", "2.22.0"), dev("b", "2.23.15"), dev("b", "v2.23.15"),
                        dev("a", "1.0.0"), dev("", "2.0.0")});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["fw_base"], "a");
  // No image was given for family a, so there is no latest to compare with and its device cannot
  // be outdated.
  EXPECT_FALSE(s[0].contains("latest"));
  EXPECT_EQ(s[0]["outdated"], 0);
  EXPECT_EQ(s[0]["unknown"], 1) << "devices without a family, on the first entry only";
  EXPECT_EQ(s[1]["devices"], 3);
  EXPECT_EQ(s[1]["versions"], nlohmann::ordered_json({"2.23.15", "v2.23.15", "2.22.0"}));
  EXPECT_EQ(s[1]["latest"], "2.23.15");
  EXPECT_EQ(s[1]["outdated"], 1);
  EXPECT_FALSE(s[1].contains("unknown"));
  // Only devices without a family: nothing to report.
  EXPECT_TRUE(buildStatus({}, {dev("", "1.0.0")}).empty());
}

TEST(Form, PartsBoundaryAndErrors) {
  auto b = formBoundary(R"(multipart/form-data; boundary="a b")");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "a b");
  EXPECT_FALSE(formBoundary("application/json"));
  EXPECT_FALSE(formBoundary("multipart/form-data"));
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\x\\a "
      "\\\"q\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\r\n--Bx\r\n\r\n--B--\r\n";
  auto parts = parseForm(body, "B");
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_EQ((*parts)[0].content, "hi");
  // Only the escaped quotes lose their backslash. The path's own backslashes stay, so C:\x\a
  // survives whole.
  EXPECT_EQ((*parts)[1].filename, "C:\\x\\a \"q\".bin");
  // The CRLF in front of a delimiter belongs to the delimiter, so one of the two line ends after
  // --Bx is not content.
  EXPECT_EQ((*parts)[1].content, "\r\n--Bx\r\n") << "a boundary-like line inside the file stays";
  EXPECT_FALSE(parseForm("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", "B"));
  EXPECT_FALSE(parseForm("nothing", "B"));
}

}  // namespace
}  // namespace corvane::api
