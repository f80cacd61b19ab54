// Art-Net and sACN datagrams built byte by byte, for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::testing {

using Packet = std::vector<uint8_t>;

// Writes in place: the packet must already reach at + s.size(), as memcpy does not grow it. No
// terminator is added, so a text shorter than its field ends at the zero fill.
inline void putText(Packet& p, size_t at, const std::string& s) {
  std::memcpy(p.data() + at, s.data(), s.size());
}

inline Packet artHeader(uint16_t op, size_t size) {
  Packet p(size, 0);
  // The explicit length 8 keeps the zero byte after the name, which a plain C string would lose.
  putText(p, 0, std::string("Art-Net\0", 8));
  // The opcode goes low byte first: 0x2100 becomes 00 21.
  p[8] = op & 0xFF;
  p[9] = op >> 8;
  p[11] = 14;
  return p;
}

// ArtDmx with 512 channels of data (530 bytes).
inline Packet artDmx(uint8_t net, uint8_t subUni, uint8_t seq = 0) {
  Packet p = artHeader(0x5000, 18 + 512);
  p[12] = seq;
  p[14] = subUni;
  p[15] = net;
  p[16] = 0x02;  // length 512, big-endian
  return p;
}

inline Packet artSync() {
  return artHeader(0x5200, 14);
}

struct ReplyPort {
  uint8_t type = 0x80;  // output
  uint8_t goodIn = 0, goodOut = 0, swIn = 0, swOut = 0;
};

struct ReplyFields {
  std::string shortName = "Node", longName = "Test Node", report = "#0001 [0001] ok";
  uint16_t version = 0x0102, oem = 0x1234, esta = 0x7FF0;
  uint8_t status1 = 0x02, netSwitch = 0, subSwitch = 0, style = 0, status2 = 0x0F;
  std::vector<ReplyPort> ports;
  uint16_t numPorts = 0xFFFF;  // the number of ports when left so
  uint8_t mac[6] = {0x24, 0x0A, 0xC4, 0x12, 0x34, 0x56};
  uint8_t uid[6] = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x01};
  size_t size = 239;
};

inline Packet pollReply(const ReplyFields& f) {
  // Built at no less than 239 bytes so that the fixed offsets below fit, then cut to f.size at the
  // end. A size of 150 thus loses the port count and everything after it.
  Packet p = artHeader(0x2100, std::max<size_t>(f.size, 239));
  p[16] = f.version >> 8;
  p[17] = f.version & 0xFF;
  p[18] = f.netSwitch;
  p[19] = f.subSwitch;
  p[20] = f.oem >> 8;
  p[21] = f.oem & 0xFF;
  p[23] = f.status1;
  // Low byte first, unlike version and oem above: 0x7FF0 is sent as F0 7F.
  p[24] = f.esta & 0xFF;
  p[25] = f.esta >> 8;
  putText(p, 26, f.shortName);
  putText(p, 44, f.longName);
  putText(p, 108, f.report);
  // A test may announce a count that differs from the ports it fills in, such as 6 with four
  // entries.
  uint16_t n = f.numPorts == 0xFFFF ? static_cast<uint16_t>(f.ports.size()) : f.numPorts;
  p[172] = n >> 8;
  p[173] = n & 0xFF;
  // The bytes are grouped by property, four to a group, not by port: port 1 has its type at 175
  // and its goodOut at 183.
  for (size_t i = 0; i < f.ports.size() && i < 4; ++i) {
    p[174 + i] = f.ports[i].type;
    p[178 + i] = f.ports[i].goodIn;
    p[182 + i] = f.ports[i].goodOut;
    p[186 + i] = f.ports[i].swIn;
    p[190 + i] = f.ports[i].swOut;
  }
  p[200] = f.style;
  std::memcpy(p.data() + 201, f.mac, 6);
  p[212] = f.status2;
  std::memcpy(p.data() + 218, f.uid, 6);
  p.resize(f.size);
  return p;
}

// An E1.31 data packet for a universe with 512 slots (638 bytes).
inline Packet sacnData(uint16_t universe, const std::string& source,
                       uint32_t framing = 0x00000002) {
  Packet p(638, 0);
  p[1] = 0x10;
  putText(p, 4, std::string("ASC-E1.17\0\0\0", 12));
  p[21] = 0x04;  // VECTOR_ROOT_E131_DATA
  p[40] = framing >> 24;
  p[41] = (framing >> 16) & 0xFF;
  p[42] = (framing >> 8) & 0xFF;
  p[43] = framing & 0xFF;
  putText(p, 44, source);
  p[108] = 100;  // priority
  p[113] = universe >> 8;
  p[114] = universe & 0xFF;
  return p;
}

// An E1.31 synchronization packet (49 bytes) or, with a universe list, a discovery packet.
inline Packet sacnExtended(uint32_t framing = 0x00000001, size_t size = 49) {
  // size must be at least 44, since byte 43 is written below.
  Packet p(size, 0);
  putText(p, 4, std::string("ASC-E1.17\0\0\0", 12));
  p[21] = 0x08;  // VECTOR_ROOT_E131_EXTENDED
  p[43] = framing & 0xFF;
  return p;
}

}  // namespace corvane::testing
