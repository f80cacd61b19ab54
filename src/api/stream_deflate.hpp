// permessage-deflate for the stream's own frames (RFC 7692).
//
// The stream writes its data frames itself, many per write (http_server.cpp), so the
// extension is agreed and applied here rather than by the WebSocket layer: the agreement
// is made from the client's offers and sent in the upgrade's answer, and each message is
// compressed into one frame with RSV1 set. Only the server's side compresses: the answer
// names no client parameter, and a stream client sends nothing but control frames, which
// are never compressed.
//
// The server's window is at most kStreamWindowBits, so a client's inflater (15 bits unless
// it asked for less) always holds it; the compression context runs from message to
// message unless the client asked for server_no_context_takeover.
#pragma once

#include <boost/beast/zlib/deflate_stream.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

inline constexpr int kStreamWindowBits = 12;

struct DeflateTerms {
  int windowBits = kStreamWindowBits;
  bool noContextTakeover = false;
  std::string answer;  // the Sec-WebSocket-Extensions value of the upgrade's answer
};

// The terms for the first offer in `offers` (the request's Sec-WebSocket-Extensions
// values, joined with ","), or nothing when none is one this server can take.
[[nodiscard]] std::optional<DeflateTerms> agreeDeflate(std::string_view offers);

// One client's compressor.
class FrameDeflater {
 public:
  explicit FrameDeflater(const DeflateTerms& t);

  // Appends one compressed text frame whose message is the pieces side by side.
  void appendFrame(std::string& out, const std::vector<std::string_view>& pieces);

 private:
  boost::beast::zlib::deflate_stream zs_;
  bool resetEach_;
  std::string body_;  // reused between messages
};

// The header of one unmasked final text frame (a server never masks) with a payload of n
// bytes; compressed sets RSV1.
void appendFrameHeader(std::string& out, size_t n, bool compressed = false);

}  // namespace corvane::api
