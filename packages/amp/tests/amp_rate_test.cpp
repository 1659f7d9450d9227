#include "amp_rate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/alloc_probe.hpp"
#include "support/oracle.hpp"

namespace {

using tarvik_amp::amp_rate::AmpRateConversion;

TEST(AmpRateConversion, AcceptsRefusesOrNeedsNone) {
  auto c = AmpRateConversion::new_conversion(44100, 128, 48000.0);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->model_block(), 140u);
  EXPECT_EQ((*c)->queue_capacity(), 128u + 129u);
  EXPECT_EQ((*c)->queue_fill(), 0u);

  const auto same = AmpRateConversion::new_conversion(48000, 128, 48000.0);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  // Lower model rates are always accepted; higher ones up to 5/4 of the device rate.
  EXPECT_TRUE(AmpRateConversion::new_conversion(48000, 128, 22050.0));
  const auto edge = AmpRateConversion::new_conversion(48000, 128, 60000.0);
  ASSERT_TRUE(edge && edge->has_value());
  EXPECT_EQ((*edge)->model_block(), 160u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::uint32_t stream;
    double model;
  } refused[] = {{32000, 48000.0}, {48000, 96000.0}, {48000, nan},          {48000, 0.0},
                 {48000, 44100.5}, {0, 48000.0},     {48000, 4294967296.0}, {48000, 44101.0}};
  for (const auto& r : refused) {
    const auto got = AmpRateConversion::new_conversion(r.stream, 128, r.model);
    EXPECT_FALSE(got) << r.stream << " " << r.model;
  }
}

// Over many blocks the queue always serves the whole block and stays within its bound.
TEST(AmpRateConversion, QueueServesEveryBlock) {
  const struct {
    std::uint32_t stream;
    double model;
    int blocks;
  } cases[] = {
      {44100, 48000.0, 20000}, {48000, 44100.0, 3000}, {48000, 60000.0, 3000}, {96000, 48000.0, 3000}};
  for (const auto& c : cases) {
    auto made = AmpRateConversion::new_conversion(c.stream, 128, c.model);
    ASSERT_TRUE(made && made->has_value());
    AmpRateConversion& conv = **made;
    const std::size_t e_prime = conv.queue_capacity() - 128;
    std::vector<float> block(128);
    std::size_t most = 0;
    std::size_t model_samples = 0;
    for (int b = 0; b < c.blocks; ++b) {
      const std::size_t n = (c.blocks < 20000 && b % 7 == 3) ? 61 : 128;  // some uneven blocks
      const bool replaced = conv.process_block(std::span<float>(block.data(), n),
                                               [&](std::span<float> s) { model_samples += s.size(); });
      ASSERT_TRUE(replaced) << c.stream << "/" << c.model << " block " << b;
      most = std::max(most, conv.queue_fill());
    }
    EXPECT_LE(most, 128 + e_prime);
    EXPECT_GT(model_samples, 0u);
  }
}

TEST(AmpRateConversion, AModelSeesTheSignalAtItsRate) {
  auto made = AmpRateConversion::new_conversion(44100, 128, 48000.0);
  AmpRateConversion& conv = **made;
  std::vector<float> block(128, 0.25f);
  std::vector<float> last;
  for (int b = 0; b < 40; ++b) {
    std::fill(block.begin(), block.end(), 0.25f);
    // A model that doubles: the constant comes back doubled once the filters are full.
    ASSERT_TRUE(conv.process_block(block, [](std::span<float> s) {
      for (float& v : s) v *= 2.0f;
    }));
  }
  for (const float v : block) {
    EXPECT_NEAR(v, 0.5f, 1e-5);
  }
}

TEST(AmpRateConversion, LongBlockIsLeftAndResetRestarts) {
  auto made = AmpRateConversion::new_conversion(44100, 128, 48000.0);
  AmpRateConversion& conv = **made;
  std::vector<float> big = tarvik_amp_test::noise(129, 1.0f, 1);
  const std::vector<float> before = big;
  EXPECT_FALSE(conv.process_block(big, [](std::span<float>) {}));
  EXPECT_EQ(big, before);

  const std::vector<float> x = tarvik_amp_test::noise(128 * 5, 1.0f, 2);
  auto run = [&](AmpRateConversion& c) {
    std::vector<float> out = x;
    for (std::size_t i = 0; i < 5; ++i) {
      c.process_block(std::span<float>(out).subspan(i * 128, 128), [](std::span<float>) {});
    }
    return out;
  };
  const std::vector<float> first = run(conv);
  conv.reset();
  EXPECT_EQ(conv.queue_fill(), 0u);
  EXPECT_EQ(run(conv), first);
}

TEST(AmpRateConversion, BlocksAndResetDoNotAllocate) {
  auto made = AmpRateConversion::new_conversion(44100, 128, 48000.0);
  AmpRateConversion& conv = **made;
  std::vector<float> block = tarvik_amp_test::noise(128, 1.0f, 4);
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 1000; ++i) {
    conv.process_block(block, [](std::span<float> s) {
      for (float& v : s) v *= 0.5f;
    });
    if (i % 250 == 0) {
      conv.reset();
    }
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

}  // namespace
