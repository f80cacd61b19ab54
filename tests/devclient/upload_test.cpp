// Firmware upload to stand-in devices on loopback: both dialects, the older slot's check,
// progress and the device's answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <future>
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

// Lowercase hex, two digits a byte, so MD5's 16 bytes give 32 characters; computed apart from the
// pool to check the hash it sends.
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

// Uploads run as coroutines on io_, driven by thread_, while the test thread blocks on a future.
// Tests read seen_ and progress_ only after that future is ready.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_ISOLATED();
    // The guard must exist before the thread starts: with no work queued, run() would return at
    // once and no upload would ever progress.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    pool_ = std::make_unique<Pool>(io_.get_executor(), clock_, PoolOptions{.port = kPort});
  }
  // Also runs when SetUp ended early, hence the checks for a missing pool and a thread that never
  // started.
  void TearDown() override {
    if (pool_) {
      asio::post(io_, [p = pool_.get()] { p->Close(); });
    }
    work_.reset();
    io_.stop();
    // Joined before the pool is destroyed, so no handler on io_ can still be using it.
    if (thread_.joinable()) thread_.join();
    pool_.reset();
    for (const auto& f : files_) fs::remove(f);
  }

  // Writes a file of exactly size bytes and keeps a copy in content_, which holds the latest image
  // only. The process id in the name keeps parallel test runs apart.
  std::string image(size_t size, const std::string& name = "brisel_pixwell_octa_fw_v2.24.0.bin") {
    auto p = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
    std::string content(size, '\0');
    // Gives 7, 38, 69 and so on, wrapping at 256. As 31 is odd, 256 bytes in a row hold every
    // value once, zeros and line ends included, so truncation or text conversion would show.
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 31 + 7);
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // upload opens it.
    std::ofstream(p, std::ios::binary) << content;
    files_.push_back(p);
    content_ = content;
    return p.string();
  }

  // Runs one upload against a stand-in answering with fn; what it received in seen.
  Result<> upload(const std::string& path, const std::string& version,
                  std::function<StandInReply(const Seen&)> fn) {
    StandIn dev(kIP, kPort, [&](const std::string& m, const std::string& p, const std::string& b) {
      // Held while fn runs as well, so fn must not lock mu_ itself.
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
    // Blocks until the coroutine ends, with dev still alive. Calling this from the io_ thread
    // would deadlock, since that thread has to run the upload.
    return fut.get();
  }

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

// With the legacy test's 2.22.9 this pins the switch at 2.23.0, and a leading v makes no
// difference.
TEST_F(Upload, ModernDialectIsOneMultipartPostWithProgressToTheEnd) {
  for (const char* version : {"2.23.0", "v2.23.0", "2.24.1"}) {
    seen_.clear();
    progress_.clear();
    auto path = image(300000);
    auto r = upload(path, version, [](const Seen&) {
      return StandInReply{200, R"({"ok": true})"};
    });
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    // A single request: no hash is announced first, unlike in the legacy dialect.
    ASSERT_EQ(seen_.size(), 1u) << version;
    EXPECT_EQ(seen_[0].method, "POST");
    EXPECT_EQ(seen_[0].path, "/api/ota/upload");
    const auto& body = seen_[0].body;
    EXPECT_NE(body.find("name=\"file\"; filename=\"" + fs::path(path).filename().string() + "\""),
              std::string::npos);
    EXPECT_NE(body.find(content_), std::string::npos) << "the file's bytes, unchanged";
    ASSERT_FALSE(progress_.empty());
    // Progress counts the file's bytes, not the multipart framing around them, so it ends at
    // exactly the image size.
    EXPECT_EQ(progress_.back().first, 300000);
    for (const auto& [sent, total] : progress_) EXPECT_EQ(total, 300000);
  }
}

// An empty version takes this path too: a device that reports no firmware is treated as an old
// one.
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

// The limit is inclusive: kLegacySlotBytes passes in the test above, one byte more fails here.
TEST_F(Upload, ImageTooLargeForTheOlderSlotIsRefusedBeforeAnyRequest) {
  auto path = image(kLegacySlotBytes + 1);
  auto r = upload(path, "2.22.9", [](const Seen&) { return StandInReply{200, "OK"}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("runs 2.22.9, whose application slot is 1441792"),
            std::string::npos)
      << r.error().message();
  // A blank version counts as unreported and falls under the same limit. seen_ is not cleared in
  // between, so the last check covers both uploads.
  r = upload(path, " ", [](const Seen&) { return StandInReply{200, "OK"}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("runs firmware it did not report"), std::string::npos);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Upload, DeviceAnswers) {
  // With status 200, an empty or plain text body is a success; only JSON saying ok is false turns
  // it into a failure. Other statuses are quoted with the body, trimmed in the legacy case.
  struct Case {
    const char* version;
    StandInReply reply;
    const char* want;  // "" for success
  } cases[] = {
      {"2.23.0", {200, ""}, ""},
      {"2.23.0", {200, "flashing"}, ""},
      {"2.23.0", {200, R"({"ok": false})"}, "device reported the flash failed"},
      {"2.23.0", {500, "no room"}, "upload rejected: 500 Internal Server Error no room"},
      // A device's own bytes that are not UTF-8 arrive as replacement characters.
      {"2.23.0",
       {500, "bad \xFF\xFE"},
       "upload rejected: 500 Internal Server Error bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"2.22.0",
       {500, " busy "},
       "device would not start the update: 500 Internal Server Error busy"},
  };
  auto path = image(1000);
  for (const auto& c : cases) {
    // The same reply goes to every request, so the 2.22.0 case already fails at its opening GET
    // and never reaches the file.
    auto r = upload(path, c.version, [&](const Seen&) { return c.reply; });
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << c.reply.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.reply.body;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// A device that takes `take` bytes of what is sent and then stops reading (a flash write that
// hangs while its TCP stack keeps the connection), or reads `take` bytes every `every`.
class Sink {
 public:
  Sink(const char* ip, uint16_t port, size_t take, std::chrono::milliseconds every = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 16 KiB receive buffer fills soon after reading stops, so the sender's writes block instead
    // of vanishing into the kernel.
    int one = 1, small = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited on accept
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // Listening before the thread starts lets a client connect as soon as the constructor returns;
    // the backlog holds it until accept.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this, take, every] {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 50 ms steps so that stop_ is noticed; a plain accept with no client would leave
      // the destructor's join waiting forever.
      while (!stop_ && ::poll(&p, 1, 50) != 1) {
      }
      if (stop_) return;
      conn_ = ::accept(fd_, nullptr, nullptr);
      std::vector<char> buf(take);
      do {
        size_t got = 0;
        while (!stop_ && got < take) {
          pollfd c{conn_, POLLIN, 0};
          if (::poll(&c, 1, 50) != 1) continue;
          // Asks for no more than is left of take, so a round never overshoots. Each read
          // overwrites the start of buf, as the data itself is not needed.
          ssize_t n = ::recv(conn_, buf.data(), take - got, 0);
          // The client closed or reset the connection; the destructor closes conn_.
          if (n <= 0) return;
          got += size_t(n);
        }
        // Waits in 10 ms slices to stay responsive to stop_. With every at zero it falls straight
        // through and the outer loop ends after one round.
        for (auto until = std::chrono::steady_clock::now() + every;
             !stop_ && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(10ms);
      } while (!stop_ && every.count() > 0);
      while (!stop_) std::this_thread::sleep_for(10ms);  // holds the connection, reads nothing
    });
  }
  // The thread uses both descriptors, so it is joined before either is closed.
  ~Sink() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every upload ends within its limits, however the device behaves; the run is bounded here
// too, so a write that ignores the limits fails the test instead of hanging it.
TEST_F(Upload, EndsWithinItsLimitsWhateverTheDeviceDoes) {
  // The slow case reads 1 MiB per 50 ms: 24 MiB needs over a second, past the 700 ms total, yet no
  // pause comes near the 400 ms stall limit. In the silent case take exceeds the image, so the
  // sink reads everything and keeps waiting for more.
  struct Case {
    const char* name;
    size_t take;
    std::chrono::milliseconds every;
    size_t image;
    const char* want;
  } cases[] = {
      // Stops reading after 64 KiB: more than the kernel's buffers hold is left to write.
      {"stops reading", 64 << 10, 0ms, 24 << 20, "the device took no data for 400ms"},
      // Takes the whole image, then never answers.
      {"never answers", 24 << 20, 0ms, 1 << 20, "the device sent no answer for 400ms"},
      // Reads steadily but too slowly to finish: the whole upload's limit.
      {"too slow", 1 << 20, 50ms, 24 << 20, "the upload did not finish within 700ms"},
  };
  // Replaces the fixture's pool, before any upload was started on it, with one whose limits are
  // short enough to test.
  pool_ = std::make_unique<Pool>(
      io_.get_executor(), clock_,
      PoolOptions{.uploadLimit = 700ms, .uploadStall = 400ms, .port = kPort});
  for (const auto& c : cases) {
    auto path = image(c.image);
    Sink dev(kIP, kPort, c.take, c.every);
    ASSERT_TRUE(dev.ok());
    const auto start = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(io_,
                              pool_->UploadFirmware(Context(), "AA:BB:CC:00:00:01", *parseIPv4(kIP),
                                                    nullptr, path, "2.24.0"),
                              asio::use_future);
    // A future from use_future does not block in its destructor, so a failure here really leaves
    // the test.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name << ": still uploading";
    auto r = fut.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

TEST_F(Upload, TheFileSentIsTheFileHashed) {
  auto path = image(5000);
  int requests = 0;
  // Hides the fixture's upload in order to pass the expected SHA-256 as the last argument.
  auto upload = [&](const std::string& sha) {
    StandIn dev(kIP, kPort, [&](const std::string&, const std::string&, const std::string&) {
      ++requests;
      return StandInReply{200, R"({"ok": true})"};
    });
    return asio::co_spawn(io_,
                          pool_->UploadFirmware(Context(), "AA:BB:CC:00:00:01", *parseIPv4(kIP),
                                                nullptr, path, "2.24.0", sha),
                          asio::use_future)
        .get();
  };
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content_.data(), content_.size(), d, &n, EVP_sha256(), nullptr);
  std::string sha;
  for (unsigned i = 0; i < n; ++i) sha += fmt::format("{:02x}", d[i]);
  EXPECT_TRUE(upload(sha));
  EXPECT_EQ(requests, 1);
  // Right length but wrong digest. The message shortens both hashes to 12 digits.
  auto r = upload(std::string(64, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("{} changed since the update started: hash {}, expected aaaaaaaaaaaa",
                        fs::path(path).filename().string(), sha.substr(0, 12)));
  EXPECT_EQ(requests, 1) << "nothing goes to the device";
}

TEST_F(Upload, MissingFileAndMissingAddress) {
  // The file is missing as well, but the address is checked first and gives the error.
  auto fut = asio::co_spawn(
      io_, pool_->UploadFirmware(Context(), "AA", IPv4(), nullptr, "/nope", "2.23.0"),
      asio::use_future);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no address known for AA");
  // Nothing listens on the port here, so an error naming the path has to come from the file, not
  // from a failed connection.
  fut = asio::co_spawn(
      io_,
      pool_->UploadFirmware(Context(), "AA", *parseIPv4(kIP), nullptr, "/nope/x.bin", "2.23.0"),
      asio::use_future);
  r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nope/x.bin"), std::string::npos);
}

}  // namespace
}  // namespace corvane::devclient
