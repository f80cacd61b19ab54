// A stand-in device for what the emulator does not do: an HTTP server on one loopback
// address that answers each request through a function, or never (hangs until the client
// gives up). Plain sockets and one thread per connection; small on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::testing {

// Runs a small HTTP server on background threads: one accepts connections, and each connection
// gets its own thread, which reads a request, passes it to the caller's function and sends the
// reply it returns, then waits for the next request on the same connection. The threads share a
// stop flag, checked about every 50 ms while they wait for data. The function can run on several
// threads at once, so state it captures needs its own locking.
struct StandInReply {
  int status = 200;
  std::string body;
  bool hang = false;  // read the request, never answer
};

class StandIn {
 public:
  using Fn = std::function<StandInReply(const std::string& method, const std::string& path,
                                        const std::string& body)>;

  StandIn(const std::string& ip, uint16_t port, Fn fn) : fn_(std::move(fn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      // With -1 here ok() reports the failure, and the destructor finds neither a thread to join
      // nor a socket to close.
      fd_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StandIn() {
    // The order matters: the flag lets the threads end, joining the acceptor ends the growth of
    // conns_ before the list is walked, and the listening socket closes last because the acceptor
    // polls it.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  bool readMore(int c, std::string& buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n == 0) continue;
      char tmp[65536];
      ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  void serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(c, buf)) return finish(c);
      std::string head = buf.substr(0, end);
      size_t length = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos)
        length = std::stoul(head.substr(cl + 16));
      // The 4 is the blank line's "\r\n\r\n": with end at 60 and a length of 5, the request is
      // whole at 69 bytes.
      while (buf.size() < end + 4 + length)
        if (!readMore(c, buf)) return finish(c);
      std::string body = buf.substr(end + 4, length);
      // Bytes beyond this request stay in buf as the start of the next one.
      buf.erase(0, end + 4 + length);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      ++requests_;
      // For "GET /a HTTP/1.1" the blanks are at 3 and 6, giving "GET" and the two characters "/a".
      StandInReply r = fn_(head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), body);
      if (r.hang) {
        // Reading on is how the client's hang-up is noticed; otherwise only the destructor would
        // end the wait.
        while (!stop_ && readMore(c, buf)) {
        }
        return finish(c);
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(r.status) +
          (r.status == 200 ? " OK" : " Internal Server Error") +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
          "\r\n\r\n" + r.body;
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return finish(c);
        sent += static_cast<size_t>(n);
      }
    }
  }
  void finish(int c) { ::close(c); }

  int fd_ = -1;
  Fn fn_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::list<std::thread> conns_;  // touched only by the acceptor thread until it is joined
};

}  // namespace corvane::testing
