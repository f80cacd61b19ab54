// Measures a running manager at fleet size from outside, over loopback, next to anchors
// measured in the same run on the same machine:
//
//   fleet_bench anchors                 raw loopback UDP receive rate; a minimal Beast server
//                                       answering a fixed 1.6 MB body (1 and 4 connections);
//                                       a minimal Beast WebSocket server sending one 1.6 MB
//                                       text message on connect (the "hello" with nothing
//                                       but the transport and this client)
//   fleet_bench wave PORT               devices, online and replies dropped, from /api/system
//   fleet_bench api PORT                GET /api/devices median and p99, 1 and 4 connections
//   fleet_bench hello PORT              stream "hello" for 1 client and for 50 at once
//   fleet_bench rename PORT WAVES       a rename reaching 50 open streams during a wave
//   fleet_bench rss PID                 resident memory and its peak
//
// bench/fleet.sh runs it against `corvane serve` and `lumisim -n N` in a private network
// namespace. Every run is bounded in count and time.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::ms;
using bench::pct;

// Timed GETs of target on `conns` kept-alive connections, `each` per connection.
struct Timings {
  std::vector<double> ms;
  size_t bytes = 0;
};

Timings timeGets(uint16_t port, const std::string& target, int conns, int each) {
  Timings t;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      beast::flat_buffer buf;
      std::vector<double> mine;
      size_t bytes = 0;
      for (int i = 0; i < each; ++i) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
        req.keep_alive(true);
        auto start = Clock::now();
        http::write(s, req);
        http::response_parser<http::string_body> p;
        p.body_limit(64 << 20);
        http::read(s, buf, p);
        mine.push_back(ms(Clock::now() - start));
        bytes = p.get().body().size();
      }
      std::lock_guard lock(mu);
      t.ms.insert(t.ms.end(), mine.begin(), mine.end());
      t.bytes = bytes;
    });
  }
  for (auto& th : threads) th.join();
  return t;
}

void printGets(const char* what, const Timings& t) {
  fmt::print("{:<44} median {:7.2f} ms   p99 {:7.2f} ms   {:.2f} MB\n", what, pct(t.ms, 0.5),
             pct(t.ms, 0.99), static_cast<double>(t.bytes) / 1e6);
}

// A stream client: blocking, one message at a time.
struct Ws {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  explicit Ws(uint16_t port) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(256 << 20);
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/api/stream");
    buf.reserve(2 << 20);  // a whole "hello" without growing on the way
  }
  std::string next() {
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

// ---- anchors ----

void udpAnchor() {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  constexpr int kSend = 200000;
  const std::string reply =
      R"({"id":"SXK0001","mac":"02:00:00:00:00:01","ip":"127.0.0.3","fixture":"Kardel","fw":"2.24.1",)"
      R"("fw_base":"kardel","mode":"eth","temp":41.5,"rssi":-60,"fps":44,"uptime_sec":1000,)"
      R"("total_hours":12,"cfg_rev":3,"cfg_hash":123456,"mdns":"kardel-0001"})";
  std::thread tx([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < kSend; ++i)
      ::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  });
  char buf[2048];
  int got = 0;
  Clock::time_point first{}, last{};
  for (;;) {
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    if (n < 0) break;
    if (got++ == 0) first = Clock::now();
    last = Clock::now();
  }
  tx.join();
  ::close(rx);
  double secs = std::chrono::duration<double>(last - first).count();
  fmt::print("{:<44} {:8.0f} /s ({} of {} received)\n", "anchor: raw loopback UDP receive",
             secs > 0 ? got / secs : 0, got, kSend);
}

// A loopback listener for an anchor: a thread accepts and hands each connection to
// serve, one thread per connection, until the listener goes out of scope.
class AnchorServer {
 public:
  explicit AnchorServer(std::function<void(tcp::socket)> serve)
      : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    accepting_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) break;
        conns_.emplace_back([this, s = std::move(s)]() mutable { serve_(std::move(s)); });
      }
    });
  }
  ~AnchorServer() {
    stop_ = true;
    {
      tcp::socket poke(io_);
      poke.connect(acc_.local_endpoint());
    }
    accepting_.join();
    for (auto& t : conns_) t.join();
  }
  [[nodiscard]] uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::function<void(tcp::socket)> serve_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> conns_;
  std::thread accepting_;
};

// A minimal Beast server answering every GET with the same 1.6 MB body: what serving the
// device list costs with nothing but the transport.
void beastAnchor() {
  const std::string body(1'600'000, 'x');
  AnchorServer server([&body](tcp::socket s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec) break;
    }
  });
  printGets("anchor: Beast, fixed 1.6 MB body, 1 conn", timeGets(server.port(), "/", 1, 200));
  printGets("anchor: Beast, fixed 1.6 MB body, 4 conns", timeGets(server.port(), "/", 4, 100));
}

// A minimal Beast WebSocket server that sends one 1.6 MB text message to each client on
// connect: what a "hello" costs with nothing but the transport and this client.
void wsAnchor() {
  const std::string body(1'600'000, 'x');
  AnchorServer server([&body](tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    ws.write(asio::buffer(body), ec);
    beast::flat_buffer ignored;
    ws.read(ignored, ec);  // until the client goes
  });
  const uint16_t port = server.port();
  std::vector<double> one;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    {
      Ws c(port);
      (void)c.next();
      one.push_back(ms(Clock::now() - start));
      boost::system::error_code ec;
      c.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  fmt::print("{:<44} median {:7.2f} ms   p99 {:7.2f} ms   {:.2f} MB\n",
             "anchor: Beast WebSocket, 1.6 MB message", pct(one, 0.5), pct(one, 0.99),
             static_cast<double>(body.size()) / 1e6);
}

// ---- the manager ----

std::string get(uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  http::read(s, buf, p);
  return p.get().body();
}

int patchName(uint16_t port, const std::string& mac, const std::string& name) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::patch, "/api/devices/" + mac, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.body() = fmt::format(R"({{"name":"{}"}})", name);
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res.result_int();
}

// The number after "key": in a flat JSON text.
long field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stol(json.substr(at + key.size() + 3));
}

void wave(uint16_t port) {
  auto sys = get(port, "/api/system");
  fmt::print("devices {}  online {}  replies_dropped {}\n", field(sys, "devices"),
             field(sys, "online"), field(sys, "replies_dropped"));
}

void api(uint16_t port) {
  printGets("GET /api/devices, 1 conn", timeGets(port, "/api/devices", 1, 100));
  printGets("GET /api/devices, 4 conns", timeGets(port, "/api/devices", 4, 50));
}

void hello(uint16_t port) {
  std::vector<double> one;
  size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    Ws c(port);
    bytes = c.next().size();
    one.push_back(ms(Clock::now() - start));
    std::this_thread::sleep_for(300ms);  // past the moment a "hello" is shared
  }
  fmt::print("{:<44} median {:7.2f} ms   p99 {:7.2f} ms   {:.2f} MB\n", "stream hello, 1 client",
             pct(one, 0.5), pct(one, 0.99), static_cast<double>(bytes) / 1e6);
  std::vector<double> all;
  for (int round = 0; round < 5; ++round) {
    constexpr int kClients = 50;
    std::barrier go(kClients + 1);
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i) {
      ts.emplace_back([&] {
        go.arrive_and_wait();
        try {
          Ws c(port);
          if (c.next().starts_with(R"({"t":"hello")")) ++ok;
        } catch (const std::exception&) {
        }
      });
    }
    auto start = Clock::now();
    go.arrive_and_wait();
    for (auto& t : ts) t.join();
    all.push_back(ms(Clock::now() - start));
    if (ok != kClients) fmt::print("  only {} of {} clients got a hello\n", ok.load(), kClients);
    std::this_thread::sleep_for(500ms);
  }
  fmt::print("{:<44} median {:7.2f} ms   worst {:7.2f} ms\n",
             "stream hello, 50 clients at once (all done)", pct(all, 0.5), pct(all, 1.0));
}

// 50 streams read continuously. At each of `waves` discovery waves (seen as a burst of
// messages on the streams) a device is renamed; the time is until every stream has the
// new name. Also counts the messages each stream received.
void rename(uint16_t port, int waves) {
  constexpr int kClients = 50;
  auto list = get(port, "/api/devices");
  auto at = list.find("\"mac\":\"");
  if (at == std::string::npos) {
    fmt::print("rename: no devices\n");
    return;
  }
  const std::string mac = list.substr(at + 7, list.find('"', at + 7) - at - 7);
  std::atomic<bool> stop{false};
  std::atomic<long> messages{0};
  std::mutex mu;
  std::string wanted;
  std::atomic<int> generation{0};  // bumped with each new name: readers lock only then
  std::vector<Clock::time_point> seenAt(kClients);
  long behind = 0;  // messages stream 0 received between the PATCH and the new name
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Ws>(port));
    (void)clients.back()->next();  // the hello
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      try {
        int seenGeneration = 0;
        std::string mine;  // this reader's copy of the name looked for; "" once seen
        while (!stop) {
          auto m = clients[i]->next();
          if (i == 0) ++messages;
          if (const int g = generation.load(); g != seenGeneration) {
            std::lock_guard lock(mu);
            seenGeneration = g;
            mine = wanted;
          }
          if (!mine.empty() && m.find(mine) != std::string::npos) {
            mine.clear();
            std::lock_guard lock(mu);
            seenAt[i] = Clock::now();
            if (i == 0) behind = messages - behind;
          }
        }
      } catch (const std::exception&) {
      }
    });
  }
  std::vector<double> lat;
  int done = 0;
  const auto limit = Clock::now() + std::chrono::seconds(20 * waves + 20);
  while (done < waves && Clock::now() < limit) {
    // A wave: 100 or more messages within 100 ms on one stream.
    long before = messages;
    std::this_thread::sleep_for(100ms);
    if (messages - before < 100) continue;
    const std::string name = fmt::format("bench-{}-{}", ::getpid(), done);
    Clock::time_point sent;
    {
      std::lock_guard lock(mu);
      wanted = fmt::format(R"("name":"{}")", name);
      std::fill(seenAt.begin(), seenAt.end(), Clock::time_point{});
      behind = messages;
      ++generation;
      sent = Clock::now();
    }
    int status = patchName(port, mac, name);
    const double answered = ms(Clock::now() - sent);
    Clock::time_point lastSeen{};
    bool all = false;
    const auto until = Clock::now() + 5s;
    while (!all && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      all = std::all_of(seenAt.begin(), seenAt.end(),
                        [](auto t) { return t != Clock::time_point{}; });
      if (all) lastSeen = *std::max_element(seenAt.begin(), seenAt.end());
    }
    if (all) {
      lat.push_back(ms(lastSeen - sent));
      fmt::print(
          "  wave {}: PATCH {} -> all 50 streams in {:.1f} ms (answered in {:.1f} ms, first {:.1f} "
          "ms, {} messages ahead of it on one)\n",
          done + 1, status, lat.back(), answered,
          ms(*std::min_element(seenAt.begin(), seenAt.end()) - sent), behind);
    } else {
      fmt::print("  wave {}: PATCH {} -> NOT on every stream within 5 s\n", done + 1, status);
    }
    ++done;
    std::this_thread::sleep_for(3s);  // past this wave
  }
  stop = true;
  for (auto& c : clients) {
    boost::system::error_code ec;
    c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : readers) t.join();
  fmt::print("{:<44} median {:7.2f} ms   worst {:7.2f} ms   ({} waves)\n",
             "rename to 50 streams during a wave", pct(lat, 0.5), pct(lat, 1.0), lat.size());
}

void rss(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line, rss, hwm;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = line.substr(6);
    if (line.starts_with("VmHWM:")) hwm = line.substr(6);
  }
  auto trim = [](std::string s) { return s.erase(0, s.find_first_not_of(" \t")); };
  fmt::print("{:<44} {}   peak {}\n", "resident memory", trim(rss), trim(hwm));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    std::cerr << "usage: fleet_bench anchors | wave PORT | api PORT | hello PORT | rename PORT "
                 "WAVES | rss PID\n";
    return 2;
  }
  try {
    auto port = [&] { return static_cast<uint16_t>(std::stoi(a.at(1))); };
    if (a[0] == "anchors") {
      udpAnchor();
      beastAnchor();
      wsAnchor();
    } else if (a[0] == "wave") {
      wave(port());
    } else if (a[0] == "api") {
      api(port());
    } else if (a[0] == "hello") {
      hello(port());
    } else if (a[0] == "rename") {
      rename(port(), a.size() > 2 ? std::stoi(a[2]) : 2);
    } else if (a[0] == "rss") {
      rss(a.at(1));
    } else {
      std::cerr << "unknown command " << a[0] << "\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "fleet_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
