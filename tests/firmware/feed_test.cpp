// The feed over HTTPS against a local server with a CA of the test's own: checks,
// downloads, and every refusal leaving no file behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "firmware/catalog.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"

namespace corvane::firmware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server, the feed's base and the announced URLs share this port; the dropped-packets test
// listens on the one above it.
constexpr int kPort = 18443;

// SHA-256 gives 32 bytes, written as two lowercase hex digits each, so the result has 64
// characters.
std::string sha256Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The certificates in tls_ are made once and shared by the suite; the directory, server and
// catalogue are new for each test. Under dir_, www is what the server hands out and firmware is
// the catalogue's own store, next to the logs that ready() and requests() read.
class Feed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = fs::temp_directory_path() / ("corvane-feed-tls-" + std::to_string(::getpid()));
    fs::create_directories(tls_);
    const std::string d = tls_.string();
    // Makes a CA, then a feed certificate signed by it. The subjectAltName entries are needed
    // because the feed is reached by IP address, and a TLS client matches that address against
    // them.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key "
        "-out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=feed -keyout feed.key -out feed.csr"
        " && printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\n' > san.ext"
        " && openssl x509 -req -in feed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out feed.pem";
    // The steps are chained with &&, so one that fails makes the whole status nonzero.
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(tls_); }

  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    dir_ = fs::temp_directory_path() / ("corvane-feed-" + std::to_string(::getpid()));
    // The path depends on the process id alone, so tests run in one process share it; clearing it
    // keeps old files and log lines from being counted again.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www/firmware");
    server_ = std::make_unique<testing::Child>(
        "/usr/bin/python3",
        std::vector<std::string>{FEED_SERVER, "127.0.0.1", std::to_string(kPort),
                                 (dir_ / "www").string(), (tls_ / "feed.pem").string(),
                                 (tls_ / "feed.key").string()},
        (dir_ / "server.log").string());
    // Polls up to 100 times, 50 ms apart, about 5 s in all, before the test is given up.
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ready());
    cat_ = std::move(Catalog::Open((dir_ / "firmware").string(), options(), clock_).value());
  }
  void TearDown() override {
    // The server goes before the tree it serves from and logs into.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Returns a new value on each call, so a test can change the CA, base or time-out for a second
  // catalogue without touching cat_.
  FeedOptions options() const {
    return FeedOptions{.base = fmt::format("https://127.0.0.1:{}", kPort),
                       .caFile = (tls_ / "ca.pem").string(),
                       .timeout = 10s,
                       .connectTimeout = 3s};
  }
  // Reads the log from its start each time. A log that does not exist yet reads as empty, so
  // polling early just gives false.
  bool ready() const {
    std::ifstream in(dir_ / "server.log");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.find("ready") != std::string::npos;
  }
  void serve(const std::string& path, const std::string& content) {
    fs::create_directories((dir_ / "www" / path).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // request can ask for it.
    std::ofstream(dir_ / "www" / path, std::ios::binary) << content;
  }
  void announce(const std::string& family, const nlohmann::json& doc) {
    serve("firmware/" + family + "-update.json", doc.dump());
  }
  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}/{}", kPort, path);
  }
  // Takes one log line as one request; with no log yet the count is 0.
  int requests() const {
    std::ifstream in(dir_ / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // is_empty throws on a missing path, so this needs the firmware directory that opening the
  // catalogue leaves behind.
  bool catalogueEmpty() const { return fs::is_empty(dir_ / "firmware"); }

  static inline fs::path tls_;
  fs::path dir_;
  // Starts at a fixed time, independent of the machine's clock. Members are destroyed in reverse
  // order, so it outlives the catalogue opened with it.
  ManualClock clock_{Time(std::chrono::seconds(1700000000))};
  std::unique_ptr<testing::Child> server_;
  std::unique_ptr<Catalog> cat_;
};

TEST_F(Feed, NewestReleaseIsDownloadedOnceWithItsNotes) {
  const std::string image(200000, 'i');
  serve("img/brisel_pixwell_octa_fw_v2.24.0.bin", image);
  // The URL carries a query and a fragment, and the stored File must be the last part of the path
  // without them.
  announce("brisel_pixwell_octa", {{"version", "2.24.0"},
                                   {"notes", "Faster boot."},
                                   {"url", url("img/brisel_pixwell_octa_fw_v2.24.0.bin?x=1#f")},
                                   {"sha256", sha256Hex(image)},
                                   {"size", image.size()}});
  auto rel = cat_->CheckFeed(Context(), "brisel_pixwell_octa");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Version, "2.24.0");
  auto img = cat_->FetchRelease(Context(), "brisel_pixwell_octa", *rel);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Source, "feed");
  EXPECT_EQ(img->Notes, "Faster boot.");
  EXPECT_EQ(img->File, "brisel_pixwell_octa_fw_v2.24.0.bin");
  EXPECT_EQ(img->Size, 200000);
  EXPECT_TRUE(cat_->Verify(*img));
  // Counted after the first download, so the feed check and the image are already in it and the
  // second fetch must add nothing.
  const int before = requests();
  auto again = cat_->FetchRelease(Context(), "brisel_pixwell_octa", *rel);
  ASSERT_TRUE(again);
  EXPECT_EQ(requests(), before) << "a release already held costs no request";
}

TEST_F(Feed, RefusedReleasesLeaveNoFile) {
  // One byte past the slot, the smallest size that has to be refused.
  const std::string over(size_t(kSlotBytes) + 1, 'm');
  serve("img/brisel_pixwell_octa_fw_big.bin", over);
  serve("img/brisel_pixwell_octa_fw_v2.24.0.bin", "good");
  // The rows fill Release by position: version, a blank second field, URL, then the announced hash
  // and size, which most rows leave out. The hash of 64 letters has the right length but the wrong
  // value, and the size of 5 is announced for the four bytes of "good".
  struct Case {
    std::string name;
    Release rel;
    std::string want;  // part of the error
  } cases[] = {
      {"another board",
       {"2.24.0", "", url("img/kardel_pxb2_fw.bin")},
       "the image for another board"},
      {"merged", {"2.24.0", "", url("img/brisel_pixwell_octa_merged.bin")}, "a merged image"},
      {"filesystem",
       {"2.24.0", "", url("img/brisel_pixwell_octa_littlefs.bin")},
       "filesystem image"},
      {"http",
       {"2.24.0", "", fmt::format("http://127.0.0.1:{}/img/x_fw.bin", kPort)},
       "not an https"},
      {"other host",
       {"2.24.0", "", fmt::format("https://127.0.0.2:{}/img/brisel_pixwell_octa_fw.bin", kPort)},
       "not on the feed's own host"},
      {"over the slot",
       {"2.24.0", "", url("img/brisel_pixwell_octa_fw_big.bin")},
       "larger than one application slot"},
      {"wrong hash",
       {"2.24.0", "", url("img/brisel_pixwell_octa_fw_v2.24.0.bin"), std::string(64, 'a')},
       "the download is not the announced file"},
      {"wrong size",
       {"2.24.0", "", url("img/brisel_pixwell_octa_fw_v2.24.0.bin"), "", 5},
       "the download is incomplete"},
      {"missing", {"2.24.0", "", url("img/brisel_pixwell_octa_fw_gone.bin")}, "404"},
      {"version that climbs",
       {"../../2.24.0", "", url("img/brisel_pixwell_octa_fw_v2.24.0.bin")},
       "not three numbers"},
  };
  for (const auto& c : cases) {
    auto r = cat_->FetchRelease(Context(), "brisel_pixwell_octa", c.rel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
    // Checked after each row, so a file left behind is reported under the release that left it.
    EXPECT_TRUE(catalogueEmpty()) << c.name;
  }
}

TEST_F(Feed, FeedDocumentErrors) {
  // Three documents, each spoilt in one way: no version, a version that is not numeric, and text
  // that is not JSON. The family "absent" gets none, so its request ends in a 404.
  announce("nover", {{"url", url("x")}});
  announce("badver", {{"version", "2.x"}, {"url", url("x")}});
  serve("firmware/broken-update.json", "{");
  EXPECT_NE(cat_->CheckFeed(Context(), "nover").error().message().find("missing a version or url"),
            std::string::npos);
  EXPECT_NE(cat_->CheckFeed(Context(), "badver").error().message().find("not three numbers"),
            std::string::npos);
  EXPECT_NE(cat_->CheckFeed(Context(), "broken").error().message().find("feed for broken"),
            std::string::npos);
  EXPECT_TRUE(
      cat_->CheckFeed(Context(), "absent").error().message().starts_with("feed for absent: 404 "));
}

TEST_F(Feed, UntrustedOrDownFeedFailsInSeconds) {
  announce("a", {{"version", "1.0.0"}, {"url", url("a_fw.bin")}});
  auto noCA = options();
  // Without the test's CA file the server's certificate has no known issuer. The rest of the
  // options stay as they were, so that is the one difference from cat_.
  noCA.caFile.clear();
  auto strict = std::move(Catalog::Open((dir_ / "other").string(), noCA, clock_).value());
  auto r = strict->CheckFeed(Context(), "a");
  ASSERT_FALSE(r) << "a certificate of an unknown CA is refused";

  // cat_ does have the right CA, so this failure comes from the connection: no one listens on the
  // port now. The 5 s limit is half the 10 s allowed for a whole request.
  server_.reset();
  const auto start = std::chrono::steady_clock::now();
  r = cat_->CheckFeed(Context(), "a");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << r.error().message();
}

// An import of a version a download is storing answers at once rather than waiting for the
// download (it would hold one of the API's two blocking threads for as long).
TEST_F(Feed, AnImportDoesNotWaitForADownloadOfItsVersion) {
  server_.reset();  // a slow one in its place
  server_ = std::make_unique<testing::Child>(
      "/usr/bin/python3",
      std::vector<std::string>{FEED_SERVER, "127.0.0.1", std::to_string(kPort),
                               (dir_ / "www").string(), (tls_ / "feed.pem").string(),
                               (tls_ / "feed.key").string(), "2"},
      (dir_ / "server2.log").string());
  // Polls the new log instead of calling ready(), which would find the word the first server left
  // in server.log.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(dir_ / "server2.log");
    if (std::string((std::istreambuf_iterator<char>(in)), {}).find("ready") != std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  serve("a_fw_v1.0.0.bin", std::string(4000, 'f'));
  Release rel{.Version = "1.0.0", .URL = url("a_fw_v1.0.0.bin")};
  // The lambda borrows rel and cat_ by reference, which holds because the thread is joined before
  // either goes away.
  std::thread download([&] { EXPECT_TRUE(cat_->FetchRelease(Context(), "a", rel)); });
  // Waits up to 2 s for the first logged request, so that the import meets a download already
  // under way.
  for (int i = 0; i < 100 && requests() == 0; ++i) std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = cat_->Import("a_fw_v1.0.0.bin", std::string(3000, 'i'));
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the process. The join also lets the download finish before Get looks for its
  // image.
  download.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrStoring)) << r.error().message();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(cat_->Get("a", "1.0.0")->Source, "feed");
}

// A server that takes no connection (its queue is full, so the kernel drops every SYN): the
// first family costs one connect time-out and the rest are told the same at once.
TEST_F(Feed, AFeedThatDropsPacketsCostsOneConnectTimeOutPerCheck) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort + 1);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No one calls accept on this socket, so the queue stays full once the fillers have taken it.
  ASSERT_EQ(::listen(srv, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {  // the queue's one place, and one more half-open
    // Non-blocking, because the connection that finds no place would otherwise hold up the test
    // here. Its result is ignored for the same reason.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);
  auto opts = options();
  opts.base = fmt::format("https://127.0.0.1:{}", kPort + 1);
  // Three families at 1 s each would take 3 s, over the 2.5 s limit below; one shared time-out
  // stays well under it.
  opts.connectTimeout = 1s;
  auto hole = std::move(Catalog::Open((dir_ / "hole").string(), opts, clock_).value());
  const auto start = std::chrono::steady_clock::now();
  auto rs = hole->CheckFeeds(Context(), {"a", "b", "c"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rs.size(), 3u);
  // Families that were not tried themselves must still report the same error as the first.
  for (const auto& r : rs) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrFeedUnreachable)) << r.error().message();
  }
  EXPECT_LT(took, 2500ms) << "one connect time-out, not one per family";
  // Kept open until now, since closing them earlier could free a place in the queue.
  for (int c : fillers) ::close(c);
  ::close(srv);
}

}  // namespace
}  // namespace corvane::firmware
