#include "artdmx.hpp"

#include <cstring>

namespace corvane::lumisim {
namespace {

constexpr size_t kSequence = 12;
constexpr size_t kSubUni = 14;
constexpr size_t kNet = 15;
constexpr size_t kData = 18;

}  // namespace

ArtDmx::ArtDmx() {
  std::memcpy(packet_.data(), "Art-Net", 8);  // with its terminating zero byte
  packet_[8] = 0x00;                          // OpDmx 0x5000, little-endian
  packet_[9] = 0x50;
  packet_[10] = 0x00;  // protocol version 14, big-endian
  packet_[11] = 14;
  packet_[13] = 0;     // physical port
  packet_[16] = 0x02;  // 512 data bytes, big-endian
  packet_[17] = 0x00;
}

void ArtDmx::nextFrame() {
  sequence_ = sequence_ == 255 ? 1 : static_cast<uint8_t>(sequence_ + 1);
  packet_[kSequence] = sequence_;
  // The data depends only on the sequence, so it is the same for every universe of a frame.
  for (size_t k = 0; k < 512; ++k) packet_[kData + k] = static_cast<uint8_t>(k + sequence_);
}

const std::array<uint8_t, kArtDmxSize>& ArtDmx::packet(int u) {
  packet_[kSubUni] = static_cast<uint8_t>(u % 256);
  packet_[kNet] = static_cast<uint8_t>((u / 256) & 0x7F);
  return packet_;
}

}  // namespace corvane::lumisim
