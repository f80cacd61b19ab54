// The already-running probe against stand-in HTTP servers, and the portable start's
// answer when an instance is up, inside the private network namespace.
#include "host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace corvane::cli {
namespace {

// Answers every connection on 127.0.0.1:port with the given body, until destroyed.
class FakeHttp {
 public:
  FakeHttp(uint16_t port, std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string res = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\n\r\n" + body_;
        (void)::send(c, res.data(), res.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FakeHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::string body_;
  std::thread thread_;
};

TEST(AlreadyRunning, AnswersOnlyForAVersionedSystemInfo) {
  CORVANE_REQUIRE_ISOLATED();
  EXPECT_EQ(alreadyRunning(":9100"), std::nullopt);      // nobody listens
  EXPECT_EQ(alreadyRunning("127.0.0.1"), std::nullopt);  // no port
  struct Case {
    std::string body;
    bool running;
  } cases[] = {
      {R"({"version":"0.3.3","os":"linux"})", true},
      {"hello", false},
      {R"({"version":""})", false},
      {R"({"os":"linux"})", false},
      {R"({"version":3})", false},
  };
  uint16_t port = 9101;
  for (const auto& c : cases) {
    FakeHttp server(port, c.body);
    // The host part is ignored: localhost on that port is asked.
    auto url = alreadyRunning("192.0.2.7:" + std::to_string(port));
    EXPECT_EQ(url.has_value(), c.running) << c.body;
    if (url) {
      EXPECT_EQ(*url, "http://localhost:" + std::to_string(port));
    }
    ++port;
  }
}

TEST(AlreadyRunning, PortableStartOpensTheRunningInstance) {
  CORVANE_REQUIRE_ISOLATED();
  FakeHttp server(8420, R"({"version":"0.3.3"})");
  auto r = corvane::testing::runProgram(CORVANE_BIN, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Corvane is already running at http://localhost:8420\n");
}

}  // namespace
}  // namespace corvane::cli
