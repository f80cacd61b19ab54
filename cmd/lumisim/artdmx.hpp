// The ArtDmx packet of the Art-Net source: one 530-byte frame rewritten in place for each
// universe, so sending many universes allocates nothing per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::lumisim {

inline constexpr uint16_t kArtNetPort = 6454;
inline constexpr size_t kArtDmxSize = 530;

class ArtDmx {
 public:
  ArtDmx();

  // Starts the next frame: the sequence runs 1, 2, ..., 255, 1, ... and is never 0, which
  // would tell receivers that the source does not number its frames.
  void nextFrame();
  [[nodiscard]] uint8_t sequence() const { return sequence_; }

  // The packet for universe u of the current frame (SubUni u mod 256, Net (u / 256) & 0x7F,
  // data byte k = (k + sequence) mod 256). Valid until the next call.
  [[nodiscard]] const std::array<uint8_t, kArtDmxSize>& packet(int u);

 private:
  std::array<uint8_t, kArtDmxSize> packet_{};
  uint8_t sequence_ = 0;
};

}  // namespace corvane::lumisim
