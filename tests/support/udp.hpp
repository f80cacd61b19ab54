// Plain UDP sockets for tests: a stand-in device that answers probes, and a sink that
// records datagrams. Each runs its own thread and stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Bytes waiting in the receive buffers of the UDP sockets bound to port, as the kernel
// reports them in /proc/net/udp.
inline size_t udpReceiveQueued(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the header
  size_t total = 0;
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    char local[64] = {}, remote[64] = {}, st[8] = {}, queues[64] = {};
    unsigned sl = 0;
    if (std::sscanf(line.c_str(), " %u: %63s %63s %7s %63s", &sl, local, remote, st, queues) != 5)
      continue;
    std::string l(local), q(queues);
    auto colon = l.rfind(':');
    if (colon == std::string::npos || std::stoul(l.substr(colon + 1), nullptr, 16) != port)
      continue;
    total += std::stoul(q.substr(q.find(':') + 1), nullptr, 16);
  }
  return total;
}

// Waits (up to 10 s) until the sockets on port hold less than `bytes`, so a test that sends
// a burst never overflows the kernel's buffer however slowly the receiver gets the CPU.
inline void waitForRoom(uint16_t port, size_t bytes = 256 << 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (udpReceiveQueued(port) >= bytes && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Datagram {
  std::string payload;
  std::string from;      // dotted source address
  std::string to;        // dotted destination address (from IP_PKTINFO)
  unsigned ifindex = 0;  // the interface it arrived on, or left by when looped back
};

// The name of an interface by its index; empty when there is none.
inline std::string ifaceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) != nullptr ? name : "";
}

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

  // As sendTo, from another local address of this machine than the one bound (the socket
  // is bound to the wildcard address): one socket speaks for a fleet of addresses.
  void sendFrom(const std::string& src, const std::string& ip, uint16_t port,
                const std::string& payload) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &d.sin_addr);
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr m{};
    m.msg_name = &d;
    m.msg_namelen = sizeof d;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    ::inet_pton(AF_INET, src.c_str(), &info.ipi_spec_dst);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(fd_, &m, 0);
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
          d.ifindex = static_cast<unsigned>(pi->ipi_ifindex);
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
