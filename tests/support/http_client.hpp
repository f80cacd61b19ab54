// A minimal HTTP/1.1 and WebSocket client over plain sockets, enough for tests to talk to
// the manager the way a browser or a script would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline int connectTo(uint16_t port, const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool readSome(int fd, std::string& into, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Parses a response head; returns the offset of the body or npos when incomplete.
inline size_t parseHead(const std::string& raw, HttpReply& r) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  return end + 4;
}

// One request on a fresh connection (Connection: close).
// waitMs bounds each wait for more of the answer.
inline HttpReply request(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         std::map<std::string, std::string> headers = {}, int waitMs = 15000) {
  HttpReply r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  // A "Host" among the headers replaces the usual one.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.contains("Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  while (readSome(fd, raw, waitMs)) {
  }
  ::close(fd);
  size_t bodyAt = parseHead(raw, r);
  if (bodyAt != std::string::npos) r.body = raw.substr(bodyAt);
  return r;
}

// A WebSocket client: the opening handshake, then text frames from the server. With
// `deflate` it offers permessage-deflate as a browser does and inflates compressed frames.
class WsClient {
 public:
  // Connects to /api/stream (with ?since= when given); status() is 101 on success.
  WsClient(uint16_t port, const std::string& target,
           std::optional<std::string> origin = std::nullopt,
           std::optional<std::string> host = std::nullopt, bool deflate = false) {
    fd_ = connectTo(port);
    if (fd_ < 0) return;
    std::string req =
        "GET " + target +
        " HTTP/1.1\r\nHost: " + host.value_or("127.0.0.1:" + std::to_string(port)) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    if (deflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    req += "\r\n";
    inflater_.reset(15);
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    while (readSome(fd_, buf_, 5000)) {
      size_t at = parseHead(buf_, head_);
      if (at != std::string::npos) {
        buf_.erase(0, at);
        break;
      }
    }
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int status() const { return head_.status; }
  [[nodiscard]] const HttpReply& head() const { return head_; }

  // The next text frame's payload, answering pings; empty when none came in time.
  std::optional<std::string> next(int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto f = frame()) {
        if (f->first == 0x1) return f->second;
        if (f->first == 0x41) return inflate(f->second);
        if (f->first == 0x8) return std::nullopt;
        if (f->first == 0x9) sendFrame(0xA, f->second);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(fd_, buf_, static_cast<int>(left.count())))
        return std::nullopt;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::optional<std::pair<int, std::string>> frame() {
    if (buf_.size() < 2) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(buf_.data());
    int op = b[0] & 0x4F;  // RSV1 (compressed) and the opcode
    uint64_t len = b[1] & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    if (buf_.size() < at + len) return std::nullopt;
    std::string payload = buf_.substr(at, len);
    buf_.erase(0, at + len);
    return std::make_pair(op, payload);
  }

  void sendFrame(int op, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    f += static_cast<char>(0x80 | payload.size());  // control payloads are short
    f += std::string(4, '\0');                      // a zero mask leaves the payload as is
    f += payload;
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }

  std::string inflate(std::string payload) {
    namespace zlib = boost::beast::zlib;
    payload += std::string("\x00\x00\xff\xff", 4);
    std::string text(payload.size() * 20 + 4096, '\0');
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
  std::string buf_;
  HttpReply head_;
  boost::beast::zlib::inflate_stream inflater_;
};

}  // namespace corvane::testing
