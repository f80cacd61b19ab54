/*
 * Checks the Art-Net packets the simulator builds: nextFrame advances the sequence number, and
 * packet then returns the bytes for one universe stamped with it.
 */
#include "artdmx.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::lumisim {
namespace {

TEST(ArtDmx, PacketLayout) {
  ArtDmx a;
  a.nextFrame();
  a.nextFrame();
  const auto& p = a.packet(300);
  // The universe is stored low byte first: 300 = 1 * 256 + 44, giving 44 and 1.
  const std::vector<uint8_t> header(p.begin(), p.begin() + 18);
  EXPECT_EQ(header, (std::vector<uint8_t>{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00,
                                          14, 2, 0, 300 % 256, 1, 0x02, 0x00}));
  EXPECT_EQ(p[18], 2);         // data byte 0 = (0 + sequence) mod 256
  EXPECT_EQ(p[18 + 300], 46);  // (300 + 2) mod 256
  EXPECT_EQ(p[529], (511 + 2) % 256);

  const auto& high = a.packet(32767);
  EXPECT_EQ(high[14], 255);
  EXPECT_EQ(high[15], 127);
}

TEST(ArtDmx, SequenceRunsFromOneTo255AndSkipsZero) {
  ArtDmx a;
  std::vector<int> seen;
  for (int i = 0; i < 600; ++i) {
    a.nextFrame();
    seen.push_back(a.sequence());
    ASSERT_EQ(a.packet(0)[12], a.sequence());
  }
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[254], 255);
  // After 255 comes 1, so a cycle is 255 frames long and index 510 starts the third.
  EXPECT_EQ(seen[255], 1);
  EXPECT_EQ(seen[510], 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

}  // namespace
}  // namespace corvane::lumisim
