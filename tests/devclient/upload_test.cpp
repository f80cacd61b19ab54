// Firmware upload to stand-in devices on loopback: both dialects, the older slot's check,
// progress and the device's answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devclient/pool.hpp"
#include "support/netns.hpp"
#include "support/standin.hpp"

namespace corvane::devclient {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::StandIn;
using testing::StandInReply;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 18093;
constexpr const char* kIP = "127.0.0.61";

// Computes the expected hash directly with OpenSSL, apart from the upload code. MD5 gives 16
// bytes, written as 32 lowercase hex digits.
std::string md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

struct Seen {
  std::string method, path, body;
};

// The pool's coroutines run on one background thread that drives io_, while the test body blocks
// on a future. A test body must therefore not run on that thread, or it would wait for itself.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    // The work guard has to exist before the thread starts; without it io_.run() could return at
    // once for lack of work, and later uploads would never run.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    pool_ = std::make_unique<Pool>(io_.get_executor(), clock_, PoolOptions{.port = kPort});
  }
  void TearDown() override {
    // Both this check and the joinable one below cover a SetUp that ended before it had made the
    // pool or the thread.
    if (pool_) {
      asio::post(io_, [p = pool_.get()] { p->Close(); });
    }
    work_.reset();
    io_.stop();
    // The join comes before pool_.reset(), so no handler can still be running on the io thread
    // while the pool is destroyed.
    if (thread_.joinable()) thread_.join();
    pool_.reset();
    // A test that calls image() in a loop lists the same path several times; fs::remove just
    // returns false for a file already gone.
    for (const auto& f : files_) fs::remove(f);
  }

  // Writes a test image and keeps its bytes in content_, which holds the latest image only. The
  // process id in the name keeps test processes running side by side apart.
  std::string image(size_t size, const std::string& name = "brisel_pixwell_octa_fw_v2.24.0.bin") {
    auto p = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
    std::string content(size, '\0');
    // The pattern starts 7, 38, 69 and runs through all 256 byte values before repeating, so zeros
    // and line breaks are covered too.
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 31 + 7);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << content;
    files_.push_back(p);
    content_ = content;
    return p.string();
  }

  // Runs one upload against a stand-in answering with fn; what it received in seen.
  Result<> upload(const std::string& path, const std::string& version,
                  std::function<StandInReply(const Seen&)> fn) {
    StandIn dev(kIP, kPort, [&](const std::string& m, const std::string& p, const std::string& b) {
      // The lock is held while fn runs, so another request cannot grow seen_ and invalidate the
      // reference passed to it.
      std::lock_guard lock(mu_);
      seen_.push_back({m, p, b});
      return fn(seen_.back());
    });
    EXPECT_TRUE(dev.ok());
    auto fut = asio::co_spawn(io_,
                              pool_->UploadFirmware(
                                  Context(), "AA:BB:CC:00:00:01", *parseIPv4(kIP),
                                  [this](int64_t sent, int64_t total) {
                                    progress_.push_back({sent, total});
                                  },
                                  path, version),
                              asio::use_future);
    return fut.get();
  }

  // Members are destroyed in reverse order, so the clock and the io_context, declared before the
  // pool, outlive it.
  SystemClock clock_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<Pool> pool_;
  std::vector<fs::path> files_;
  std::string content_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

// 2.23.0 is the lowest version here that gets the single request, with or without a leading v.
TEST_F(Upload, ModernDialectIsOneMultipartPostWithProgressToTheEnd) {
  for (const char* version : {"2.23.0", "v2.23.0", "2.24.1"}) {
    seen_.clear();
    progress_.clear();
    auto path = image(300000);
    auto r = upload(path, version, [](const Seen&) {
      return StandInReply{200, R"({"ok": true})"};
    });
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    ASSERT_EQ(seen_.size(), 1u) << version;
    EXPECT_EQ(seen_[0].method, "POST");
    EXPECT_EQ(seen_[0].path, "/api/ota/upload");
    const auto& body = seen_[0].body;
    EXPECT_NE(body.find("name=\"file\"; filename=\"" + fs::path(path).filename().string() + "\""),
              std::string::npos);
    EXPECT_NE(body.find(content_), std::string::npos) << "the file's bytes, unchanged";
    ASSERT_FALSE(progress_.empty());
    // Progress counts the file's bytes only: the multipart body is longer than 300000, yet neither
    // number goes beyond the file size.
    EXPECT_EQ(progress_.back().first, 300000);
    for (const auto& [sent, total] : progress_) EXPECT_EQ(total, 300000);
  }
}

// An empty version is treated like an old one. The hash of the whole file travels in the query of
// the first request, so the file must be read through before any of it is sent.
TEST_F(Upload, LegacyDialectSendsTheMD5FirstThenTheFile) {
  for (const char* version : {"2.22.9", ""}) {
    seen_.clear();
    auto path = image(kLegacySlotBytes);  // exactly one older slot still goes
    auto r = upload(path, version, [](const Seen&) { return StandInReply{200, "OK"}; });
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].method, "GET");
    EXPECT_EQ(seen_[0].path, "/ota/start?mode=fr&hash=" + md5Hex(content_));
    EXPECT_EQ(seen_[1].method, "POST");
    EXPECT_EQ(seen_[1].path, "/ota/upload");
    EXPECT_NE(seen_[1].body.find(content_), std::string::npos);
  }
}

// The limit is inclusive: 1441792 bytes still go in the test above, and one byte more is refused
// here.
TEST_F(Upload, ImageTooLargeForTheOlderSlotIsRefusedBeforeAnyRequest) {
  auto path = image(kLegacySlotBytes + 1);
  auto r = upload(path, "2.22.9", [](const Seen&) { return StandInReply{200, "OK"}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("runs 2.22.9, whose application slot is 1441792"),
            std::string::npos)
      << r.error().message();
  // A blank version falls under the same limit, but the message says that the device reported
  // none.
  r = upload(path, " ", [](const Seen&) { return StandInReply{200, "OK"}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("runs firmware it did not report"), std::string::npos);
  // seen_ is not cleared between the two calls, so this covers both refusals.
  EXPECT_TRUE(seen_.empty());
}

// With the single-request dialect, a 200 counts as success even with an empty or non-JSON body; of
// the 200 replies here, only the one with ok set to false fails. The 2.22.0 row is turned down at
// its first request, hence the different message, and the spaces around "busy" are trimmed.
TEST_F(Upload, DeviceAnswers) {
  struct Case {
    const char* version;
    StandInReply reply;
    const char* want;  // "" for success
  } cases[] = {
      {"2.23.0", {200, ""}, ""},
      {"2.23.0", {200, "flashing"}, ""},
      {"2.23.0", {200, R"({"ok": false})"}, "device reported the flash failed"},
      {"2.23.0", {500, "no room"}, "upload rejected: 500 Internal Server Error no room"},
      {"2.22.0",
       {500, " busy "},
       "device would not start the update: 500 Internal Server Error busy"},
  };
  auto path = image(1000);
  for (const auto& c : cases) {
    auto r = upload(path, c.version, [&](const Seen&) { return c.reply; });
    if (std::string(c.want).empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.reply.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.reply.body;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(Upload, MissingFileAndMissingAddress) {
  auto fut = asio::co_spawn(
      io_, pool_->UploadFirmware(Context(), "AA", IPv4(), nullptr, "/nope", "2.23.0"),
      asio::use_future);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no address known for AA");
  fut = asio::co_spawn(
      io_,
      pool_->UploadFirmware(Context(), "AA", *parseIPv4(kIP), nullptr, "/nope/x.bin", "2.23.0"),
      asio::use_future);
  r = fut.get();
  ASSERT_FALSE(r);
  // The error has to name the file, not a failed connection to the address where nothing listens.
  EXPECT_NE(r.error().message().find("/nope/x.bin"), std::string::npos);
}

}  // namespace
}  // namespace corvane::devclient
