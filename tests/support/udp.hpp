// Plain UDP sockets for tests: a stand-in device that answers probes, and a sink that
// records datagrams. Each runs its own thread and stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct Datagram {
  std::string payload;
  std::string from;  // dotted source address
  std::string to;    // dotted destination address (from IP_PKTINFO)
};

// Binds ip:port (SO_REUSEADDR so several may share a port on the wildcard address) and
// hands each datagram to a handler, which may answer through reply().
class UdpPeer {
 public:
  using Handler = std::function<void(UdpPeer&, const Datagram&, const sockaddr_in& src)>;

  UdpPeer(const std::string& ip, uint16_t port, Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + " failed");
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void sendTo(const std::string& ip, uint16_t port, const std::string& payload) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &d.sin_addr);
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }

  std::vector<Datagram> received() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void loop() {
    char buf[65536];
    char ctrl[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in src{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &src;
      m.msg_namelen = sizeof src;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(fd_, &m, 0);
      if (n < 0) continue;
      Datagram d{std::string(buf, static_cast<size_t>(n)), "", ""};
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
      d.from = text;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
          ::inet_ntop(AF_INET, &pi->ipi_addr, text, sizeof text);
          d.to = text;
        }
      }
      {
        std::lock_guard lock(mu_);
        got_.push_back(d);
      }
      if (handler_) handler_(*this, d, src);
    }
  }

  int fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Datagram> got_;
};

}  // namespace corvane::testing
