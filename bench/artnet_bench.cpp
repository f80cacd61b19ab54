// Traffic monitor throughput: a real Listener on UDP 6454 fed ArtDmx over loopback.
//
//   1. The show: 512 universes at 44 fps (22,528 packets/s) for 10 s, every universe sent
//      as a burst each frame the way a desk does; frames counted against frames sent.
//   2. The highest rate without loss: more frames per second in the same bursts, 2 s each,
//      doubling until the first loss, then halving the gap a few times.
//   3. The ceiling: the Listener and a bare socket (recvmmsg, nothing else) each fed as fast
//      as one sender thread can send for 2 s.
//
// Opens Art-Net sockets, so it runs only inside the private namespace (bench/traffic.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "artnet/artnet.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::artnet::Listen;
using corvane::artnet::Listener;

constexpr int kUniverses = 512;
constexpr int kShowFPS = 44;
constexpr size_t kDmxSize = 530;

std::vector<std::vector<uint8_t>> artDmxFrames() {
  std::vector<std::vector<uint8_t>> out;
  for (int u = 0; u < kUniverses; ++u) {
    std::vector<uint8_t> p(kDmxSize, 0);
    std::memcpy(p.data(), "Art-Net\0", 8);
    p[9] = 0x50;
    p[11] = 14;
    p[14] = u & 0xFF;
    p[15] = (u >> 8) & 0x7F;
    p[16] = 0x02;
    out.push_back(std::move(p));
  }
  return out;
}

// One sender socket with sendmmsg batches to 127.0.0.1:port.
class Sender {
 public:
  explicit Sender(uint16_t port) : packets_(artDmxFrames()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < packets_.size(); ++i) {
      iov_.push_back(iovec{packets_[i].data(), packets_[i].size()});
    }
    msgs_.resize(packets_.size());
    for (size_t i = 0; i < packets_.size(); ++i) {
      msgs_[i].msg_hdr.msg_name = &to_;
      msgs_[i].msg_hdr.msg_namelen = sizeof to_;
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Sender() { ::close(fd_); }

  // One frame: every universe once. Returns the packets the kernel took.
  uint64_t frame() {
    uint64_t sent = 0;
    for (size_t at = 0; at < msgs_.size();) {
      int n = ::sendmmsg(fd_, msgs_.data() + at,
                         static_cast<unsigned>(std::min<size_t>(64, msgs_.size() - at)), 0);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
    }
    return sent;
  }

  // Frames at fps, paced by the frame clock, until the time is up (a sender that falls
  // behind sends fewer); returns packets sent.
  uint64_t paced(int fps, std::chrono::duration<double> length) {
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(length);
    uint64_t sent = 0;
    for (int f = 0;; ++f) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(f) / fps);
      if (due >= end) break;
      std::this_thread::sleep_until(due);
      sent += frame();
    }
    return sent;
  }

  // As fast as the socket takes them.
  uint64_t flatOut(std::chrono::duration<double> length) {
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    uint64_t sent = 0;
    while (Clock::now() < end) sent += frame();
    return sent;
  }

 private:
  std::vector<std::vector<uint8_t>> packets_;
  int fd_ = -1;
  sockaddr_in to_{};
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

uint64_t counted(const Listener& l) {
  uint64_t n = 0;
  for (const auto& u : l.Universes()) n += u.Frames;
  return n;
}

// The kernel's count of UDP datagrams dropped for a full receive buffer.
uint64_t rcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (!header.starts_with("Udp:")) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

double cpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
  uint64_t sent = 0;
  uint64_t counted = 0;
  uint64_t kernelDrops = 0;
  double seconds = 0;
  double cpu = 0;
  double minFPS = 0, maxFPS = 0;
};

// A fresh listener fed by the send function; counts once the socket has drained.
template <typename Send>
Run feedListener(Send send) {
  auto l = Listen({}, corvane::Logger(corvane::LogLevel::Error));
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    std::exit(1);
  }
  Sender s((*l)->port());
  Run r;
  uint64_t drops = rcvbufErrors();
  double cpu = cpuSeconds();
  auto start = Clock::now();
  r.sent = send(s);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  r.cpu = cpuSeconds() - cpu;
  r.counted = counted(**l);
  r.kernelDrops = rcvbufErrors() - drops;
  auto universes = (*l)->Universes();
  r.minFPS = universes.empty() ? 0 : 1e9;
  for (const auto& u : universes) {
    r.minFPS = std::min(r.minFPS, u.FPS);
    r.maxFPS = std::max(r.maxFPS, u.FPS);
  }
  (void)(*l)->Close();
  return r;
}

// A bare socket on a free port, drained by recvmmsg on its own thread, fed flat out.
Run feedRawSocket(std::chrono::duration<double> length) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    constexpr int kBatch = 32;
    std::vector<uint8_t> buf(kBatch * 2048);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    while (!stop) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = iovec{buf.data() + i * 2048, 2048};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) got += static_cast<uint64_t>(n);
    }
  });
  Sender s(ntohs(a.sin_port));
  Run r;
  uint64_t drops = rcvbufErrors();
  auto start = Clock::now();
  r.sent = s.flatOut(length);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  stop = true;
  reader.join();
  ::close(fd);
  r.counted = got;
  r.kernelDrops = rcvbufErrors() - drops;
  return r;
}

}  // namespace

int main() {
  if (const char* iso = std::getenv("CORVANE_ISOLATED");
      iso == nullptr || std::string(iso) != "1") {
    std::fprintf(stderr, "artnet_bench opens Art-Net sockets: run it through bench/traffic.sh\n");
    return 2;
  }
  std::printf(
      "Art-Net listener, %d universes of %zu-byte ArtDmx over loopback, each frame one burst\n\n",
      kUniverses, kDmxSize);

  auto show = feedListener([](Sender& s) { return s.paced(kShowFPS, 10s); });
  std::printf("show: %d universes at %d fps for 10 s (%d packets/s)\n", kUniverses, kShowFPS,
              kUniverses * kShowFPS);
  std::printf("  frames sent %llu, counted %llu, lost %llu (kernel receive-buffer drops %llu)\n",
              static_cast<unsigned long long>(show.sent),
              static_cast<unsigned long long>(show.counted),
              static_cast<unsigned long long>(show.sent - std::min(show.sent, show.counted)),
              static_cast<unsigned long long>(show.kernelDrops));
  std::printf(
      "  fps per universe %.2f to %.2f; process CPU %.0f%% of one core (sender included)\n\n",
      show.minFPS, show.maxFPS, 100 * show.cpu / show.seconds);

  // Highest lossless rate: the 512-universe burst at ever more frames per second. A step
  // whose sender cannot reach the rate asked ends the ramp: the listener kept up with all
  // one sender thread can send.
  struct Step {
    bool lossless = false;
    bool reached = false;
    double rate = 0;
  };
  auto step = [](int fps) {
    auto r = feedListener([fps](Sender& s) { return s.paced(fps, 2s); });
    Step out;
    out.rate = static_cast<double>(r.sent) / r.seconds;
    out.lossless = r.counted == r.sent && r.sent > 0;
    out.reached = out.rate >= 0.95 * fps * kUniverses;
    std::printf("  %5d fps asked = %7d packets/s; sent %8.0f/s, counted %llu of %llu%s\n", fps,
                fps * kUniverses, out.rate, static_cast<unsigned long long>(r.counted),
                static_cast<unsigned long long>(r.sent), out.reached ? "" : " (sender behind)");
    return out;
  };
  std::printf("highest rate without loss (2 s per step):\n");
  double best = show.counted == show.sent ? kUniverses * kShowFPS : 0;
  bool senderBound = false;
  int good = kShowFPS, bad = 0;
  for (int fps = 2 * kShowFPS; fps <= 256 * kShowFPS; fps *= 2) {
    Step st = step(fps);
    if (!st.lossless) {
      bad = fps;
      break;
    }
    best = std::max(best, st.rate);
    good = fps;
    if (!st.reached) {
      senderBound = true;
      break;
    }
  }
  for (int i = 0; i < 3 && bad > 0 && bad - good > kShowFPS / 2; ++i) {
    int mid = (good + bad) / 2;
    Step st = step(mid);
    if (st.lossless) {
      best = std::max(best, st.rate);
      good = mid;
    } else {
      bad = mid;
    }
  }
  std::printf("  => %.0f packets/s without loss%s\n\n", best,
              senderBound ? " (as fast as one sender thread went: the listener kept up)" : "");

  auto flatListener = feedListener([](Sender& s) { return s.flatOut(2s); });
  auto raw = feedRawSocket(2s);
  auto rate = [](const Run& r) { return static_cast<double>(r.counted) / r.seconds; };
  std::printf("ceiling, one sender flat out for 2 s:\n");
  std::printf("  listener:    %9.0f packets/s received of %9.0f sent\n", rate(flatListener),
              static_cast<double>(flatListener.sent) / flatListener.seconds);
  std::printf("  bare socket: %9.0f packets/s received of %9.0f sent (raw socket receive rate)\n",
              rate(raw), static_cast<double>(raw.sent) / raw.seconds);
  return show.counted == show.sent ? 0 : 1;
}
