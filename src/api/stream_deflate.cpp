#include "api/stream_deflate.hpp"

#include <charconv>

#include "common/strings.hpp"

namespace corvane::api {

namespace zlib = boost::beast::zlib;

namespace {

// Level 3: most of what the stream's repetitive JSON gives up, at a fraction of the
// default's time. Memory level 5: a small hash table per client.
constexpr int kLevel = 3;
constexpr int kMemLevel = 5;
// The compressed text buffer kept between messages.
constexpr size_t kKeptBuffer = 64 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits s at every sep.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The terms for one offer ("permessage-deflate; param; param=value"), or nothing.
std::optional<DeflateTerms> agreeOne(std::string_view offer) {
  auto parts = split(offer, ';');
  if (parts.front() != "permessage-deflate") return std::nullopt;
  DeflateTerms t;
  bool seenServerBits = false, seenClientBits = false, seenServerNCT = false, seenClientNCT = false;
  std::optional<int> serverBits;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    const size_t eq = p.find('=');
    const std::string_view name = trim(p.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? "" : trim(p.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    auto bits = [&]() -> std::optional<int> {
      int v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 8 || v > 15)
        return std::nullopt;
      return v;
    };
    if (name == "server_no_context_takeover" && eq == std::string_view::npos && !seenServerNCT) {
      seenServerNCT = true;
      t.noContextTakeover = true;
    } else if (name == "client_no_context_takeover" && eq == std::string_view::npos &&
               !seenClientNCT) {
      seenClientNCT = true;  // the client's own compression: nothing for the server to do
    } else if (name == "server_max_window_bits" && !seenServerBits) {
      seenServerBits = true;
      serverBits = bits();
      if (!serverBits) return std::nullopt;
    } else if (name == "client_max_window_bits" && !seenClientBits) {
      seenClientBits = true;
      if (eq != std::string_view::npos && !bits()) return std::nullopt;
    } else {
      return std::nullopt;  // unknown, repeated or malformed: this offer is declined
    }
  }
  // The compressor's window is 9 bits or more; a client holding only 8 is declined.
  if (serverBits && *serverBits < 9) return std::nullopt;
  t.windowBits = serverBits ? std::min(*serverBits, kStreamWindowBits) : kStreamWindowBits;
  t.answer = "permessage-deflate";
  if (t.noContextTakeover) t.answer += "; server_no_context_takeover";
  if (serverBits) t.answer += "; server_max_window_bits=" + std::to_string(t.windowBits);
  return t;
}

}  // namespace

std::optional<DeflateTerms> agreeDeflate(std::string_view offers) {
  // Offers are separated by commas; a quoted parameter value never holds one here (they
  // are numbers), so a plain split is enough.
  for (auto offer : split(offers, ','))
    if (auto t = agreeOne(offer)) return t;
  return std::nullopt;
}

FrameDeflater::FrameDeflater(const DeflateTerms& t) : resetEach_(t.noContextTakeover) {
  zs_.reset(kLevel, t.windowBits, kMemLevel, zlib::Strategy::normal);
}

void FrameDeflater::appendFrame(std::string& out, const std::vector<std::string_view>& pieces) {
  body_.clear();
  size_t in = 0;
  for (auto p : pieces) in += p.size();
  // JSON this repetitive compresses to well under a quarter; more room is made as needed.
  body_.resize(in / 4 + 64);
  zlib::z_params z;
  z.next_out = body_.data();
  z.avail_out = body_.size();
  auto grow = [&] {
    const size_t used = body_.size() - z.avail_out;
    body_.resize(body_.size() * 2);
    z.next_out = body_.data() + used;
    z.avail_out = body_.size() - used;
  };
  // Room left after a write means the input is all taken and the flush, if any, done.
  auto run = [&](zlib::Flush flush) {
    for (;;) {
      boost::system::error_code ec;
      zs_.write(z, flush, ec);
      if (z.avail_out != 0) return;
      grow();
    }
  };
  for (auto p : pieces) {
    if (p.empty()) continue;
    z.next_in = p.data();
    z.avail_in = p.size();
    run(zlib::Flush::none);
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  // As the WebSocket layer does it: end the block, then sync, whose empty stored block's
  // four bytes (00 00 ff ff) the receiver puts back.
  run(zlib::Flush::block);
  run(zlib::Flush::sync);
  const size_t n = body_.size() - z.avail_out - 4;
  appendFrameHeader(out, n, true);
  out.append(body_.data(), n);
  if (resetEach_) zs_.reset();
  // A "hello" needs a large buffer once; the messages after it, a small one.
  if (body_.capacity() > kKeptBuffer) std::string().swap(body_);
}

void appendFrameHeader(std::string& out, size_t n, bool compressed) {
  out.push_back(static_cast<char>(compressed ? 0xC1 : 0x81));  // FIN, [RSV1,] text
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
}

}  // namespace corvane::api
