/*
 * Checks sample-rate conversion in three ways: against numbers worked out by hand, against files
 * written by an external script, and by comparing two runs that must agree. A ratio num:den is
 * output rate over input rate in lowest terms, called L and M in the comments below. The offline
 * tests convert whole channels in one call, while the streaming tests feed blocks to a stateful
 * object whose output depends on what it was given before. Noise inputs are seeded, so a failure
 * repeats with the same samples.
 */
#include "resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "resample_streaming.hpp"
#include "support/alloc_probe.hpp"
#include "support/oracle.hpp"

namespace {

using tarvik_amp::resample::Channel;
using tarvik_amp::resample::FilterDesign;
using tarvik_amp::resample::kOfflineDesign;
using tarvik_amp::resample::kStreamingDesign;
using tarvik_amp::resample::RateRatio;
using tarvik_amp::resample::streaming::ProcessError;
using tarvik_amp::resample::streaming::StreamingResampler;

// The ratio is the stream rate over the source rate, divided by their greatest common divisor:
// 48000 and 44100 share 300, which gives 160:147. A source rate that is fractional, not positive,
// not finite or beyond 32 bits gives nullopt, and so does a reduced term over 4096.
TEST(RateRatio, ReducesAndRefuses) {
  struct Case {
    std::uint32_t stream;
    double source;
    std::optional<RateRatio> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows 1:4096 and 1:4097 sit on either side of the term limit. 44101 is whole but shares no
  // factor with 48000, so the pair stays 48000:44101 and is refused.
  const Case cases[] = {
      {48000, 44100.0, RateRatio{160, 147}},
      {44100, 96000.0, RateRatio{147, 320}},
      {44100, 48000.0, RateRatio{147, 160}},
      {48000, 48000.0, RateRatio{1, 1}},
      {48000, 4294967295.0, std::nullopt},  // whole and in range, but terms over 4096
      {1, 4096.0, RateRatio{1, 4096}},
      {1, 4097.0, std::nullopt},
      {48000, 44100.5, std::nullopt},
      {0, 44100.0, std::nullopt},
      {48000, 0.0, std::nullopt},
      {48000, -44100.0, std::nullopt},
      {48000, nan, std::nullopt},
      {48000, std::numeric_limits<double>::infinity(), std::nullopt},
      {48000, 4294967296.0, std::nullopt},
      {48000, 44101.0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateRatio::new_ratio(c.stream, c.source), c.expected) << c.stream << " " << c.source;
  }
}

TEST(RateRatio, OutputFrames) {
  // The count rounds up: 1000 * 147 / 160 is 918.75 and gives 919, while 4410 * 160 / 147 is
  // exactly 4800.
  EXPECT_EQ(RateRatio::output_frames({147, 160}, 1000), 919u);
  EXPECT_EQ(RateRatio::output_frames({160, 147}, 4410), 4800u);
  EXPECT_EQ(RateRatio::output_frames({1, 1}, 12345), 12345u);
  EXPECT_EQ(RateRatio::output_frames({3, 1}, 0), 0u);
}

TEST(Resample, IdentityReturnsTheSameArrays) {
  const std::vector<Channel> in{std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3}),
                                std::make_shared<const std::vector<float>>(std::vector<float>{4, 5, 6})};
  const auto out = tarvik_amp::resample::resample(in, *RateRatio::new_ratio(48000, 48000.0));
  ASSERT_EQ(out.size(), 2u);
  // Comparing pointers rather than samples shows that a 1:1 ratio hands back the input arrays
  // themselves, not equal copies.
  EXPECT_EQ(out[0].get(), in[0].get());
  EXPECT_EQ(out[1].get(), in[1].get());
}

// Each polyphase branch sums to 1, so a constant stays constant away from the ends.
TEST(Resample, ConstantStaysConstantAtEveryRatio) {
  const RateRatio ratios[] = {{160, 147}, {147, 160}, {147, 320}, {3, 1}, {1, 3}, {2, 1}};
  for (const RateRatio r : ratios) {
    const std::size_t n = 4410;
    const auto in = std::make_shared<const std::vector<float>>(n, 1.0f);
    // Both channels share one array, so their outputs must match exactly, which is checked after
    // the loop.
    const std::vector<Channel> channels{in, in};
    const auto out = tarvik_amp::resample::resample(channels, r);
    ASSERT_EQ(out.size(), 2u);
    const std::size_t frames = RateRatio::output_frames(r, n);
    ASSERT_EQ(out[0]->size(), frames);
    // Full support: output f sits at M f / L input samples and the filter reaches H / L
    // input samples either side, so the ends take H / M outputs.
    const std::size_t margin = 64u * std::max(r.num, r.den) / r.den + 1;
    // For 160:147 the margin is 64 * 160 / 147 = 69 plus 1 for the dropped fraction, so 70; for
    // 3:1 it is 193. Adding the margin to f, instead of subtracting it from frames, avoids
    // unsigned wrap-around if the output were shorter than the margin.
    for (std::size_t f = margin; f + margin < frames; ++f) {
      ASSERT_NEAR((*out[0])[f], 1.0f, 1e-6) << r.num << ":" << r.den << " at " << f;
    }
    EXPECT_EQ(*out[0], *out[1]);
  }
  // The documented case: 4,410 samples at 48000:44100 give 4,800, 1.0 over 100..4,700.
  const auto in = std::make_shared<const std::vector<float>>(4410, 1.0f);
  const std::vector<Channel> channels{in};
  const auto out = tarvik_amp::resample::resample(channels, {160, 147});
  ASSERT_EQ(out[0]->size(), 4800u);
  // The margin formula above gives 70 for this ratio, so outputs 100 to 4700 of 4800 have full
  // filter support.
  for (std::size_t f = 100; f <= 4700; ++f) {
    ASSERT_NEAR((*out[0])[f], 1.0f, 1e-6) << f;
  }
}

// The design and the offline conversion against an independent numpy port of the formulas.
TEST(Resample, MatchesTheNumpyOracle) {
  struct Case {
    RateRatio ratio;
    tarvik_amp::resample::DesignParams design;
  };
  const Case cases[] = {
      {{160, 147}, kOfflineDesign}, {{147, 320}, kOfflineDesign}, {{3, 1}, kStreamingDesign}};
  for (const Case& c : cases) {
    // A new folder for each case keeps one case from reading the files of the one before. It is
    // removed at the end of the iteration, also when a failed ASSERT returns early.
    tarvik_amp_test::TempDir dir;
    const std::vector<float> x = tarvik_amp_test::noise(3000, 0.5f, 7);
    tarvik_amp_test::write_raw(dir.path() / "in.f32", x);
    // The input must be on disk before the script runs, and its two result files are read after it
    // has finished. A nonzero exit ends the test here, before those files are opened.
    ASSERT_TRUE(tarvik_amp_test::run_oracle(
        "resample_oracle.py",
        {std::to_string(c.ratio.num), std::to_string(c.ratio.den), std::to_string(c.design.taps_per_phase),
         std::to_string(c.design.attenuation_db), std::to_string(c.design.cutoff),
         (dir.path() / "in.f32").string(), (dir.path() / "taps.f64").string(),
         (dir.path() / "out.f32").string()}));
    const FilterDesign design = FilterDesign::for_ratio(c.ratio, c.design);
    const auto taps = tarvik_amp_test::read_raw<double>(dir.path() / "taps.f64");
    // The sizes are asserted first because the loop below indexes both arrays by the same j.
    ASSERT_EQ(taps.size(), design.taps.size());
    EXPECT_EQ(design.half_len, c.design.taps_per_phase * std::max(c.ratio.num, c.ratio.den));
    for (std::size_t j = 0; j < taps.size(); ++j) {
      // Taps are held to 1e-12 as doubles and the converted floats below to 1e-6, so a wrong
      // design shows up here before it can look like a conversion error.
      ASSERT_NEAR(design.taps[j], taps[j], 1e-12) << j;
    }
    const auto expected = tarvik_amp_test::read_raw<float>(dir.path() / "out.f32");
    const auto got = tarvik_amp::resample::resample_channel(x, design, c.ratio);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t f = 0; f < got.size(); ++f) {
      ASSERT_NEAR(got[f], expected[f], 1e-6) << c.ratio.num << ":" << c.ratio.den << " at " << f;
    }
  }
}

TEST(StreamingResampler, SizesAndRefusals) {
  auto r = StreamingResampler::new_resampler(48000, 128, 44100.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->up(), 160u);
  EXPECT_EQ(r->down(), 147u);
  EXPECT_EQ(r->half_len(), 32u * 160u);
  // The filter reaches 5120 / 160 = 32 input samples to either side of its centre, so with the
  // centre itself the history is 65 samples.
  EXPECT_EQ(r->history_len(), 2u * 5120u / 160u + 1u);
  // A full block of 128 gives 128 * 160 / 147 = 139.3 outputs, rounded up to 140.
  EXPECT_EQ(r->output_capacity(), 140u);
  EXPECT_FALSE(StreamingResampler::new_resampler(48000, 128, 44100.5));
  EXPECT_FALSE(StreamingResampler::new_resampler(0, 128, 44100.0));
  auto same = StreamingResampler::new_resampler(48000, 128, 48000.0);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->is_identity());
  const std::vector<float> x = tarvik_amp_test::noise(100, 1.0f, 3);
  const auto view = same->process(x, x.size());
  ASSERT_TRUE(view);
  // At 1:1 the returned view points at the caller's own samples, so x must outlive it.
  EXPECT_EQ(view->data(), x.data());
  EXPECT_EQ(view->size(), 100u);
}

// A sine comes out as the same sine, delayed by the filter's centre: output t sits at
// (t*M - H) / L input samples.
TEST(StreamingResampler, SineKeepsItsShapeAndDelay) {
  const struct {
    std::uint32_t out_rate;
    double in_rate;
  } cases[] = {{48000, 44100.0}, {44100, 48000.0}, {96000, 48000.0}, {32000, 48000.0}};
  for (const auto& c : cases) {
    auto r = StreamingResampler::new_resampler(c.out_rate, 128, c.in_rate);
    ASSERT_TRUE(r);
    const double freq = 1000.0;
    std::vector<float> in(128);
    std::vector<float> out;
    // The sample counter runs on across blocks; restarting it would put a phase jump at block
    // boundaries and spoil the comparison with one continuous sine.
    std::size_t n = 0;
    for (int block = 0; block < 60; ++block) {
      for (float& v : in) {
        v = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(n++) / c.in_rate));
      }
      const auto got = r->process(in, in.size());
      ASSERT_TRUE(got);
      out.insert(out.end(), got->begin(), got->end());
    }
    const double l = r->up();
    const double m = r->down();
    const double h = r->half_len();
    double worst = 0.0;
    // The first quarter is skipped because the earliest outputs still reach back before the first
    // input sample, where there was no sine.
    for (std::size_t t = out.size() / 4; t < out.size(); ++t) {
      // For 48000 from 44100 the delay is H / L = 5120 / 160 = 32 input samples: output 160 sits
      // at 147 - 32 = 115.
      const double pos = (static_cast<double>(t) * m - h) / l;
      const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * freq * pos / c.in_rate);
      worst = std::max(worst, std::abs(out[t] - expected));
    }
    EXPECT_LT(worst, 1e-3) << c.out_rate << " from " << c.in_rate;
    // Output count follows the ratio: 60 blocks of 128 give ceil(7680 * L / M).
    EXPECT_EQ(out.size(), RateRatio::output_frames({r->up(), r->down()}, 7680));
  }
}

// Exact equality is required, not a tolerance: the state carried between calls must make block
// boundaries invisible in the output.
TEST(StreamingResampler, BlockSplitsDoNotChangeTheResult) {
  const std::vector<float> x = tarvik_amp_test::noise(5000, 1.0f, 11);
  auto whole = StreamingResampler::new_resampler(44100, 5000, 48000.0);
  ASSERT_TRUE(whole);
  const auto all = whole->process(x, x.size());
  ASSERT_TRUE(all);
  const std::vector<float> expected(all->begin(), all->end());

  auto split = StreamingResampler::new_resampler(44100, 128, 48000.0);
  ASSERT_TRUE(split);
  std::vector<float> got;
  const std::size_t sizes[] = {1, 128, 0, 77, 13, 128, 64, 2};
  std::size_t at = 0;
  for (std::size_t i = 0; at < x.size(); ++i) {
    // One round of sizes covers 413 samples, so twelve rounds reach 4956; then come a block of 1
    // and one shortened from 128 to the last 43. The zero-length entry advances i but not at.
    const std::size_t len = std::min(sizes[i % std::size(sizes)], x.size() - at);
    const auto out = split->process(std::span<const float>(x).subspan(at, len), len);
    ASSERT_TRUE(out);
    if (len == 0) {
      EXPECT_TRUE(out->empty());
    }
    got.insert(got.end(), out->begin(), out->end());
    at += len;
  }
  EXPECT_EQ(got, expected);
}

TEST(StreamingResampler, TooLongLeavesTheHistoryAndResetRestarts) {
  const std::vector<float> x = tarvik_amp_test::noise(300, 1.0f, 5);
  auto fresh = StreamingResampler::new_resampler(48000, 128, 44100.0);
  auto r = StreamingResampler::new_resampler(48000, 128, 44100.0);
  ASSERT_TRUE(fresh && r);
  const auto a = r->process(x, 100);
  const auto b = fresh->process(x, 100);
  ASSERT_TRUE(a && b);
  // One sample over the maximum of 128 is refused. Only r sees this call, so any change it made to
  // the history or position would make r differ from fresh in the next block.
  EXPECT_EQ(r->process(x, 129).error(), ProcessError::InputTooLong);
  const auto a2 = r->process(std::span<const float>(x).subspan(100), 128);
  const std::vector<float> after_refusal(a2->begin(), a2->end());
  const auto b2 = fresh->process(std::span<const float>(x).subspan(100), 128);
  EXPECT_EQ(after_refusal, std::vector<float>(b2->begin(), b2->end()));

  // After a reset, r must match a newly made resampler given the same block, although r has
  // already processed 228 samples.
  r->reset();
  auto again = StreamingResampler::new_resampler(48000, 128, 44100.0);
  const auto c = r->process(x, 128);
  const std::vector<float> c_copy(c->begin(), c->end());
  const auto d = again->process(x, 128);
  EXPECT_EQ(c_copy, std::vector<float>(d->begin(), d->end()));
}

TEST(StreamingResampler, ProcessAndResetDoNotAllocate) {
  auto r = StreamingResampler::new_resampler(48000, 128, 44100.0);
  ASSERT_TRUE(r);
  const std::vector<float> x = tarvik_amp_test::noise(128, 1.0f, 9);
  // The probe is created after the resampler and the noise, whose own allocations are not under
  // test. The loop holds no assertions, which could allocate while building a message.
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 1000; ++i) {
    (void)r->process(x, 128);
    // Resets fall at i = 0, 100 and so on up to 900, so they are measured both on a new resampler
    // and in the middle of a stream.
    if (i % 100 == 0) {
      r->reset();
    }
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

}  // namespace
