// The live stream during discovery waves, measured from outside over loopback:
//
//   stream_bench PORT [WAVES]
//
// Opens stream clients of every kind a manager serves:
//   - 20 fast clients that read as fast as they can, taking whole records (the default)
//     and 20 taking changes (?changes=1), each scanning the bytes for the rename;
//   - 5 clients that read at 2.5 MB/s, a tablet on a show's Wi-Fi, taking changes,
//     compressed (permessage-deflate) as a browser asks, and 5 more at that rate taking
//     whole records, as a script on such a link would. Their receive buffer is 64 KiB
//     (the kernel doubles it): what a link that slow holds in flight, rather than the
//     megabytes loopback would let pile up in the client's kernel;
//   - one client of each form (whole; changes; changes compressed) counting each wave's
//     bytes.
// At each of WAVES discovery waves (seen as bytes arriving after a quiet second), a device
// is renamed 150 ms after the wave began. For each client: the bytes it read between the
// rename and the message carrying it (what waited ahead of it), and when the message came.
// Also: bytes per wave per client of each form.
//
// bench/stream.sh runs it against `corvane serve` and `lumisim -n 4000` in a private
// network namespace. Bounded: every wait has a limit, and the run ends after WAVES waves.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"

namespace zlib = boost::beast::zlib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::ms;
using bench::pct;

int connectTo(uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP request on its own connection; the status and body.
std::pair<int, std::string> request(uint16_t port, const std::string& method,
                                    const std::string& target, const std::string& body = "") {
  int fd = connectTo(port, 0);
  if (fd < 0) return {0, ""};
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      method, target, port, body.size(), body);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  auto at = got.find("\r\n\r\n");
  return {status, at == std::string::npos ? "" : got.substr(at + 4)};
}

// A stream client on its own thread: reads frames (inflating compressed ones), counts
// bytes, and notes when a message holds the text looked for.
class Client {
 public:
  Client(uint16_t port, std::string query, bool deflate, size_t bytesPerSecond)
      : rate_(bytesPerSecond) {
    opened_ = Clock::now();
    fd_ = connectTo(port, rate_ ? 64 << 10 : 0);
    if (fd_ < 0) return;
    std::string req = fmt::format(
        "GET /api/stream{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}"
        "\r\n",
        query, port,
        deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n" : "");
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    inflater_.reset(15);
    thread_ = std::thread([this] { run(); });
  }
  ~Client() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] uint64_t bytes() const { return bytes_.load(); }
  [[nodiscard]] bool helloSeen() const { return hello_.load(); }
  // From connecting to the whole "hello" read.
  [[nodiscard]] double helloMs() const { return ms(helloAt_ - opened_); }
  [[nodiscard]] bool compressed() const { return compressed_.load(); }

  // From now on, the first message holding `text` is noted.
  void lookFor(const std::string& text) {
    std::lock_guard lock(mu_);
    wanted_ = text;
    from_ = bytes_.load();
    found_.reset();
  }
  // The bytes read ahead of the message and when it came, once it did.
  [[nodiscard]] std::optional<std::pair<uint64_t, Clock::time_point>> found() {
    std::lock_guard lock(mu_);
    return found_;
  }

 private:
  void run() {
    std::string buf;
    char chunk[1 << 16];
    bool head = false;
    uint64_t frameStart = 0;  // bytes read before the frame at buf's front
    auto tick = Clock::now();
    size_t budget = 0;
    while (!stop_) {
      size_t want = sizeof chunk;
      if (rate_) {
        // Reads at the rate, in 10 ms slices.
        const auto now = Clock::now();
        if (now >= tick) {
          budget = rate_ / 100;
          tick = now + 10ms;
        }
        if (budget == 0) {
          std::this_thread::sleep_until(tick);
          continue;
        }
        want = std::min(want, budget);
      }
      ssize_t n = ::recv(fd_, chunk, want, 0);
      if (n <= 0) return;
      if (rate_) budget -= static_cast<size_t>(n);
      buf.append(chunk, static_cast<size_t>(n));
      bytes_ += static_cast<uint64_t>(n);
      if (!head) {
        auto at = buf.find("\r\n\r\n");
        if (at == std::string::npos) continue;
        compressed_ = buf.substr(0, at).find("permessage-deflate") != std::string::npos;
        frameStart = at + 4;
        buf.erase(0, at + 4);
        head = true;
      }
      for (;;) {
        const size_t before = buf.size();
        auto text = frame(buf);
        if (!text) break;
        const uint64_t at = frameStart;
        frameStart += before - buf.size();
        if (ping_) {
          // Answered at once, or the manager ends the stream (masked: from a client).
          std::string pong{static_cast<char>(0x8A), static_cast<char>(0x80 | text->size())};
          pong += std::string(4, '\0') + *text;
          ::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
          continue;
        }
        if (!hello_ && text->starts_with(R"({"t":"hello")")) {
          helloAt_ = Clock::now();
          hello_ = true;
        }
        std::lock_guard lock(mu_);
        if (!wanted_.empty() && !found_ && text->find(wanted_) != std::string::npos)
          found_ = std::make_pair(at > from_ ? at - from_ : 0, Clock::now());
      }
    }
  }

  // The next whole text message at buf's front (taken off it), if there is one.
  std::optional<std::string> frame(std::string& buf) {
    if (buf.size() < 2) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(buf.data());
    uint64_t len = b[1] & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (buf.size() < 4) return std::nullopt;
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (buf.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    if (buf.size() < at + len) return std::nullopt;
    const bool deflated = (b[0] & 0x40) != 0;
    ping_ = (b[0] & 0x0F) == 0x9;
    std::string payload = buf.substr(at, len);
    buf.erase(0, at + len);
    if (!deflated) return payload;
    payload += std::string("\x00\x00\xff\xff", 4);
    std::string text(payload.size() * 8 + 4096, '\0');
    zlib::z_params z;
    z.next_in = payload.data();
    z.avail_in = payload.size();
    z.next_out = text.data();
    z.avail_out = text.size();
    for (;;) {
      boost::system::error_code ec;
      inflater_.write(z, zlib::Flush::sync, ec);
      if (z.avail_out != 0 && (z.avail_in == 0 || ec)) break;
      const size_t used = text.size() - z.avail_out;
      text.resize(text.size() * 2);
      z.next_out = text.data() + used;
      z.avail_out = text.size() - used;
    }
    text.resize(text.size() - z.avail_out);
    return text;
  }

  int fd_ = -1;
  const size_t rate_;  // bytes a second; 0: as fast as it can
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> hello_{false};
  Clock::time_point opened_, helloAt_;
  std::atomic<bool> compressed_{false};
  bool ping_ = false;  // the last frame was a ping
  zlib::inflate_stream inflater_;
  std::mutex mu_;
  std::string wanted_;
  uint64_t from_ = 0;
  std::optional<std::pair<uint64_t, Clock::time_point>> found_;
};

struct Group {
  const char* what;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<double> aheadKiB, latencyMs;  // every client, every wave
  std::vector<double> worstMs;              // the slowest client of each wave
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: stream_bench PORT [WAVES]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::stoi(argv[1]));
  const int waves = argc > 2 ? std::stoi(argv[2]) : 3;
  auto list = request(port, "GET", "/api/devices").second;
  auto at = list.find("\"mac\":\"");
  if (at == std::string::npos) {
    fmt::print("stream_bench: no devices\n");
    return 1;
  }
  const std::string mac = list.substr(at + 7, list.find('"', at + 7) - at - 7);

  std::vector<Group> groups(4);
  groups[0].what = "20 fast clients, whole records";
  groups[1].what = "20 fast clients, changes";
  groups[2].what = "5 clients at 2.5 MB/s, changes, compressed";
  groups[3].what = "5 clients at 2.5 MB/s, whole records";
  // The first 20 connect together, and their hellos are timed before the rest come.
  for (int i = 0; i < 20; ++i)
    groups[0].clients.push_back(std::make_unique<Client>(port, "", false, 0));
  for (int i = 0; i < 500; ++i) {
    if (std::all_of(groups[0].clients.begin(), groups[0].clients.end(),
                    [](const auto& c) { return c->helloSeen(); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::vector<double> t;
    for (auto& c : groups[0].clients)
      if (c->helloSeen()) t.push_back(c->helloMs());
    fmt::print("hello, 20 clients connecting together: median {:.1f} ms, slowest {:.1f} ms\n",
               pct(t, 0.5), pct(t, 1.0));
  }
  for (int i = 0; i < 20; ++i)
    groups[1].clients.push_back(std::make_unique<Client>(port, "?changes=1", false, 0));
  for (int i = 0; i < 5; ++i) {
    groups[2].clients.push_back(std::make_unique<Client>(port, "?changes=1", true, 2'500'000));
    groups[3].clients.push_back(std::make_unique<Client>(port, "", false, 2'500'000));
  }
  auto everyClient = [&](auto f) {
    for (auto& g : groups)
      for (auto& c : g.clients) f(*c);
  };
  // Every client has its hello (the slow ones take a while for theirs).
  const auto helloBy = Clock::now() + 30s;
  bool hellos = false;
  while (!hellos && Clock::now() < helloBy) {
    std::this_thread::sleep_for(50ms);
    hellos = true;
    everyClient([&](Client& c) { hellos = hellos && c.helloSeen(); });
  }
  if (!hellos) fmt::print("  not every client got its hello within 30 s\n");
  struct Counter {
    const char* what;
    std::unique_ptr<Client> c;
    std::vector<double> perWave;
  };
  std::vector<Counter> counters;
  counters.push_back({"whole records (the default)", std::make_unique<Client>(port, "", false, 0)});
  counters.push_back({"changes", std::make_unique<Client>(port, "?changes=1", false, 0)});
  counters.push_back(
      {"changes, compressed", std::make_unique<Client>(port, "?changes=1", true, 0)});

  for (int i = 0; i < 500; ++i) {
    if (std::all_of(counters.begin(), counters.end(),
                    [](const auto& k) { return k.c->helloSeen(); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  if (!groups[2].clients.front()->compressed())
    fmt::print("  the manager did not agree to compress\n");

  fmt::print(
      "hello, one client of each form once the rest have theirs: {:.1f} ms whole, {:.1f} "
      "ms changes, {:.1f} ms compressed ({})\n",
      counters[0].c->helloMs(), counters[1].c->helloMs(), counters[2].c->helloMs(),
      counters[2].c->compressed() ? "agreed" : "NOT agreed");
  Client& probe = *counters[0].c;
  // Waits until probe has read nothing for `quiet`, up to `limit`.
  auto waitQuiet = [&](Clock::duration quiet, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    uint64_t last = probe.bytes();
    auto since = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      if (const uint64_t b = probe.bytes(); b != last) {
        last = b;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  };

  for (int w = 0; w < waves; ++w) {
    if (!waitQuiet(1s, 30s)) {
      fmt::print("  the stream never went quiet\n");
      break;
    }
    std::vector<uint64_t> start;
    for (auto& k : counters) start.push_back(k.c->bytes());
    // A wave begins: the probe reads again.
    const uint64_t quietAt = probe.bytes();
    const auto until = Clock::now() + 30s;
    while (probe.bytes() == quietAt && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (probe.bytes() == quietAt) {
      fmt::print("  no wave came within 30 s\n");
      break;
    }
    std::this_thread::sleep_for(150ms);
    const std::string name = fmt::format("bench-{}-{}", ::getpid(), w);
    everyClient([&](Client& c) { c.lookFor(fmt::format(R"("name":"{}")", name)); });
    const auto sent = Clock::now();
    const int status =
        request(port, "PATCH", "/api/devices/" + mac, fmt::format(R"({{"name":"{}"}})", name))
            .first;
    const auto by = Clock::now() + 10s;
    bool all = false;
    while (!all && Clock::now() < by) {
      std::this_thread::sleep_for(1ms);
      all = true;
      everyClient([&](Client& c) { all = all && c.found().has_value(); });
    }
    fmt::print("wave {}: PATCH {}{}\n", w + 1, status, all ? "" : ", NOT on every stream in 10 s");
    for (auto& g : groups) {
      double worst = 0, mostAhead = 0;
      for (auto& c : g.clients) {
        auto f = c->found();
        if (!f) continue;
        const double late = ms(f->second - sent);
        const double kib = static_cast<double>(f->first) / 1024;
        g.latencyMs.push_back(late);
        g.aheadKiB.push_back(kib);
        worst = std::max(worst, late);
        mostAhead = std::max(mostAhead, kib);
      }
      g.worstMs.push_back(worst);
      fmt::print("  {:<44} rename at the slowest {:7.1f} ms, most read ahead of it {:8.1f} KiB\n",
                 g.what, worst, mostAhead);
    }
    // The wave's bytes, once it is over.
    waitQuiet(1s, 30s);
    for (size_t i = 0; i < counters.size(); ++i)
      counters[i].perWave.push_back(static_cast<double>(counters[i].c->bytes() - start[i]));
  }

  fmt::print("== over {} waves\n", groups[0].worstMs.size());
  for (auto& g : groups) {
    fmt::print(
        "{:<44} rename median {:7.1f} ms, slowest {:7.1f} ms; read ahead median {:7.1f} "
        "KiB, most {:7.1f} KiB\n",
        g.what, pct(g.latencyMs, 0.5), pct(g.latencyMs, 1.0), pct(g.aheadKiB, 0.5),
        pct(g.aheadKiB, 1.0));
  }
  for (auto& k : counters)
    fmt::print("bytes per wave per client, {:<30} median {:10.0f}\n", k.what, pct(k.perWave, 0.5));
  return 0;
}
