// Half-precision packing of recording peaks (ties away from zero, the clamp below 65536,
// the 2^-25 rounding, and large finite values as infinity), and the 128-frame bucket.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "peak_pack.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace pp = tarvik_engine_host::peak_pack;

struct HalfCase {
  float value;
  std::uint16_t bits;
};

TEST(PeakPack, HalfBitsFollowTheEnginesRounding) {
  const float inf = std::numeric_limits<float>::infinity();
  const HalfCase cases[] = {
      {1.0F, 0x3C00},
      {-1.0F, 0xBC00},
      {0.5F, 0x3800},
      {1.0F + 0x1p-11F, 0x3C01},           // a tie rounds up in magnitude, not to even
      {-(1.0F + 0x1p-11F), 0xBC01},
      {1.0F + 0x1p-11F - 0x1p-23F, 0x3C00},  // just below the tie
      {65504.0F, 0x7BFF},
      {65519.0F, 0x7BFF},
      {65520.0F, 0x7BFF},  // clamped to the largest finite half
      {65535.99F, 0x7BFF},
      {65536.0F, 0x7C00},
      {-65536.0F, 0xFC00},
      {FLT_MAX, 0x7C00},  // never a NaN
      {-FLT_MAX, 0xFC00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {0x1p-14F, 0x0400},  // smallest normal half
      {0x1p-24F, 0x0001},
      {0x1p-25F, 0x0001},
      {0x1p-26F, 0x0000},
      {-0x1p-26F, 0x8000},
      {3.0F * 0x1p-25F, 0x0002},  // 1.5 x 2^-24 ties away from zero
      {0.0F, 0x0000},
      {-0.0F, 0x8000},
  };
  for (const HalfCase& c : cases) {
    EXPECT_EQ(pp::half_bits(c.value), c.bits) << std::hexfloat << c.value;
  }
}

// Every half value converts back to itself; midpoints between neighbours go up in
// magnitude. Walks all finite positive halves.
TEST(PeakPack, ExactHalvesAreKeptAndMidpointsRoundAwayFromZero) {
  const auto half_value = [](std::uint32_t h) {
    const std::uint32_t e = (h >> 10) & 0x1F;
    const std::uint32_t m = h & 0x3FF;
    return e == 0 ? std::ldexp(static_cast<double>(m), -24) : std::ldexp(1024.0 + m, static_cast<int>(e) - 25);
  };
  for (std::uint32_t h = 0; h < 0x7BFF; ++h) {
    const double lo = half_value(h);
    const double hi = half_value(h + 1);
    ASSERT_EQ(pp::half_bits(static_cast<float>(lo)), h);
    ASSERT_EQ(pp::half_bits(static_cast<float>((lo + hi) / 2)), h + 1) << h;
  }
}

TEST(PeakPack, PairsPackMinimumLowAndTravelLittleEndian) {
  EXPECT_EQ(pp::pack_min_max(-0.5F, 0.25F), 0x3400B800U);
  const std::uint32_t pairs[] = {pp::pack_min_max(-0.5F, 0.25F), pp::pack_min_max(0.0F, 0.0F)};
  EXPECT_EQ(pp::packed_bytes(pairs), (std::vector<std::uint8_t>{0x00, 0xB8, 0x00, 0x34, 0, 0, 0, 0}));
}

TEST(PeakPack, BucketPacksEvery128FramesAndFlushesTheRest) {
  pp::PeakBucket bucket;
  std::vector<std::uint32_t> pairs;
  for (int f = 0; f < 300; ++f) {
    bucket.feed(-static_cast<float>(f % 128) / 256.0F - 0.25F);  // only negative values
    bucket.feed(std::numeric_limits<float>::quiet_NaN());       // ignored
    bucket.end_frame(pairs);
  }
  ASSERT_EQ(pairs.size(), 2u);
  bucket.flush(pairs);
  ASSERT_EQ(pairs.size(), 3u);
  bucket.flush(pairs);  // nothing left
  EXPECT_EQ(pairs.size(), 3u);
  // The maximum of a negative-only bucket is negative: -0.25.
  EXPECT_EQ(pairs[0] >> 16, pp::half_bits(-0.25F));
  EXPECT_EQ(pairs[0] & 0xFFFF, pp::half_bits(-127.0F / 256.0F - 0.25F));
  EXPECT_EQ(pairs[2] & 0xFFFF, pp::half_bits(-43.0F / 256.0F - 0.25F));  // frames 256..299
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
