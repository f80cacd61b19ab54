/*
 * Checks the server's side of WebSocket compression: which of a client's offers is agreed, and
 * whether the frames written can be read back. The frame test collects FrameDeflater's output in
 * one string and passes it to inflateFrames, which acts as the client. That helper keeps a single
 * inflater for the whole string, so frames have to be read in the order they were written.
 */
#include "api/stream_deflate.hpp"

#include <gtest/gtest.h>

#include <boost/beast/zlib/inflate_stream.hpp>

namespace corvane::api {
namespace {

namespace zlib = boost::beast::zlib;

// With no server window asked for, 12 bits are used; a request for 10 is honoured and one for 15
// is lowered to 12. A size of 8 or 16, a missing value, a repeated parameter or an unknown one
// rules an offer out. The client's own parameters are accepted but not echoed in the answer.
TEST(StreamDeflate, TheFirstOfferTheServerCanTakeIsAgreed) {
  struct Case {
    const char* offers;
    const char* answer;  // nullptr: declined
    int bits;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits", "permessage-deflate", 12},  // Chromium
      {"permessage-deflate", "permessage-deflate", 12},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover", 12},
      {"permessage-deflate; server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=10", 10},
      {"permessage-deflate; server_max_window_bits=\"15\"",
       "permessage-deflate; server_max_window_bits=12", 12},
      {"permessage-deflate; client_max_window_bits=9", "permessage-deflate", 12},
      // A window the compressor cannot keep to, then a plain offer: the plain one.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate", "permessage-deflate",
       12},
      {"permessage-deflate; server_max_window_bits=8", nullptr, 0},
      {"permessage-deflate; server_max_window_bits", nullptr, 0},
      {"permessage-deflate; server_max_window_bits=16", nullptr, 0},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", nullptr, 0},
      {"permessage-deflate; x-webkit-thing", nullptr, 0},
      {"x-webkit-deflate-frame", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto t = agreeDeflate(c.offers);
    if (c.answer == nullptr) {
      EXPECT_FALSE(t) << c.offers;
      continue;
    }
    ASSERT_TRUE(t) << c.offers;
    EXPECT_EQ(t->answer, c.answer) << c.offers;
    EXPECT_EQ(t->windowBits, c.bits) << c.offers;
  }
}

// What a client's inflater makes of the frames: the messages as written, in order, with
// the context carried from one to the next (or not, when the client asked so).
std::vector<std::string> inflateFrames(const std::string& bytes) {
  zlib::inflate_stream in;
  // 15 bits is the largest deflate window, so it can read frames made with a smaller one. The
  // reset happens once, outside the loop, because later frames may refer back to earlier text.
  in.reset(15);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    EXPECT_EQ(b[0], 0xC1);  // final, compressed, text
    // The low seven bits are the length itself up to 125; 126 means two more bytes follow and 127
    // means eight, high byte first. Bytes 0x01 0x2C, for example, give 300.
    uint64_t len = b[1] & 0x7F;
    size_t head = 2;
    if (len == 126) {
      len = (uint64_t{b[2]} << 8) | b[3];
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      head = 10;
    }
    std::string payload = bytes.substr(at + head, len);
    // The extension strips these four bytes from the end of each message, and the inflater needs
    // them to finish the block. The explicit length is required because the literal starts with a
    // zero byte.
    payload += std::string("\x00\x00\xff\xff", 4);
    at += head + len;
    // The buffer must hold a whole message, since write is called once per frame; the largest here
    // stays under 200 KB.
    std::string text(1 << 20, '\0');
    zlib::z_params z;
    z.next_in = payload.data();
    z.avail_in = payload.size();
    z.next_out = text.data();
    z.avail_out = text.size();
    boost::system::error_code ec;
    in.write(z, zlib::Flush::sync, ec);
    EXPECT_TRUE(!ec || ec == zlib::error::end_of_stream) << ec.message();
    EXPECT_EQ(z.avail_in, 0u);
    text.resize(text.size() - z.avail_out);
    out.push_back(std::move(text));
  }
  return out;
}

TEST(StreamDeflate, FramesInflateToTheMessagesInOrder) {
  std::string big;
  for (int i = 0; i < 4000; ++i)
    big += R"({"mac":"02:00:00:00:)" + std::to_string(i) + R"(","state":"online"},)";
  // Each message is a list of pieces sent as one frame. The pieces are views, so big must stay
  // alive and unchanged while they are used.
  const std::vector<std::vector<std::string_view>> messages = {
      {R"({"t":"hello","snapshot":{"devices":[)", big, "]}}"},
      {R"({"t":"device.telemetry","seq":7,"d":{"mac":"02:00:00:00:00:01","fps":44}})"},
      {R"({"t":"device.telemetry","seq":8,"d":{"mac":"02:00:00:00:00:02","fps":44}})"},
      {""},
  };
  // The same inflater serves both modes, as frames made without context simply never refer back.
  for (bool reset : {false, true}) {
    DeflateTerms t;
    t.noContextTakeover = reset;
    FrameDeflater d(t);
    std::string bytes;
    for (const auto& m : messages) d.appendFrame(bytes, m);
    auto got = inflateFrames(bytes);
    ASSERT_EQ(got.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      std::string want;
      for (auto p : messages[i]) want += p;
      EXPECT_EQ(got[i], want) << i << (reset ? " without context" : "");
    }
    EXPECT_LT(bytes.size(), big.size() / 5);
  }
}

}  // namespace
}  // namespace corvane::api
