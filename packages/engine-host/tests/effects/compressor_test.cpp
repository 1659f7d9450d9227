// Compressor: settled reduction and output level on DC-like squares over rates and segment
// splits, soft and hard knee, ratio 1 and NaN, mix 0 with telemetry, the crest-factor
// release adaptation, the runner's repairs, allocation-free blocks, and each processor form
// of the block kernels against the per-frame formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "compressor.hpp"
#include "support/alloc_probe.hpp"
#include "support/cpu_forms.hpp"
#include "support/effect_blocks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::compressor::CompressorCoeffs;
using tarvik_engine_host::compressor::CompressorState;
namespace fx = tarvik_test::effect_blocks;

// A stereo square of `amplitude` (its level is constant: |x| never changes), flipping
// sign every 100 frames, left and right in opposite phase.
std::vector<float> square(std::uint32_t rate, double seconds, float amplitude) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(2 * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = (f / 100) % 2 == 0 ? amplitude : -amplitude;
    out[2 * f] = v;
    out[2 * f + 1] = -v;
  }
  return out;
}

CompressorCoeffs standard(std::uint32_t rate, double mix = 100) {
  return *CompressorCoeffs::new_coeffs(rate, -24, 4, 8, 0.003, 0.25, 0, mix);
}

constexpr float kMinus12 = 0.2511886F;  // -12 dBFS
constexpr float kMinus24 = 0.0630957F;  // -24 dBFS

class CompressorSquare : public testing::TestWithParam<fx::Case> {};

TEST_P(CompressorSquare, SettlesAtTheKneeFormula) {
  const auto [rate, split] = GetParam();
  const CompressorCoeffs c = standard(rate);
  struct Level {
    float amplitude;
    double reduction;
  };
  // -12 dBFS is 12 dB over the threshold: 0.75 * 12 = 9 dB. -24 dBFS sits mid-knee:
  // 0.75 * 4^2 / 16 = 0.75 dB.
  for (const Level level : {Level{kMinus12, 9.0}, Level{kMinus24, 0.75}}) {
    SCOPED_TRACE(level.amplitude);
    std::vector<float> signal = square(rate, 1.0, level.amplitude);
    CompressorState state;
    float reported = 0.0F;
    fx::in_segments(signal, fx::splits()[split], [&](std::span<float> seg, std::size_t count) {
      reported = state.process_block(c, seg, count, true);
      EXPECT_FALSE(state.repair());
    });
    EXPECT_NEAR(state.reduction, level.reduction, 0.001);
    EXPECT_NEAR(reported, level.reduction, 0.001);
    const double expected = level.amplitude * std::pow(10.0, -level.reduction / 20.0);
    EXPECT_NEAR(std::fabs(signal[signal.size() - 2]), expected, 1e-5);
    EXPECT_NEAR(std::fabs(signal[signal.size() - 1]), expected, 1e-5);
    if (level.reduction == 9.0) {
      EXPECT_NEAR(std::fabs(signal[signal.size() - 1]), 0.0891251, 1e-5);
    }
    // Crest factor about 1: the release stays the set one.
    EXPECT_EQ(state.adaptive_release, c.release_coeff);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndSplits, CompressorSquare, testing::ValuesIn(fx::all_cases()),
                         [](const auto& info) { return fx::case_name(info.param); });

TEST(Compressor, MixZeroLeavesSamplesButReportsReduction) {
  const CompressorCoeffs c = standard(48000, 0);
  const std::vector<float> input = square(48000, 1.0, kMinus12);
  std::vector<float> signal = input;
  CompressorState state;
  float reported = 0.0F;
  fx::in_segments(signal, fx::splits()[1], [&](std::span<float> seg, std::size_t count) {
    reported = state.process_block(c, seg, count, true);
  });
  EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(float)), 0);
  EXPECT_NEAR(reported, 9.0, 0.001);
  // Unwatched blocks report 0 but still advance.
  EXPECT_EQ(state.process_block(c, std::span<float>(signal).first(256), 256, false), 0.0F);
}

TEST(Compressor, RatioOneOrNanNeverReduces) {
  for (const double ratio : {1.0, 0.5, std::numeric_limits<double>::quiet_NaN()}) {
    const auto c = CompressorCoeffs::new_coeffs(48000, -40, ratio, 0, 0.001, 0.1, 0, 100);
    ASSERT_TRUE(c) << ratio;
    EXPECT_EQ(c->slope, 1.0);
    for (const float amplitude : {0.001F, kMinus24, kMinus12, 1.0F, 2.0F}) {
      const std::vector<float> input = square(48000, 0.1, amplitude);
      std::vector<float> signal = input;
      CompressorState state;
      fx::in_segments(signal, fx::splits()[0], [&](std::span<float> seg, std::size_t count) {
        EXPECT_EQ(state.process_block(*c, seg, count, true), 0.0F);
      });
      EXPECT_EQ(state.reduction, 0.0);
      EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(float)), 0);
    }
  }
}

TEST(Compressor, HardKneeReducesTheWholeOvershoot) {
  const auto c = CompressorCoeffs::new_coeffs(48000, -24, 4, 0, 0.001, 0.1, 0, 100);
  for (const auto& [amplitude, reduction] : {std::pair{kMinus12, 9.0}, std::pair{0.0316228F, 0.0}}) {
    std::vector<float> signal = square(48000, 0.5, amplitude);
    CompressorState state;
    state.process_block(*c, signal, signal.size(), false);
    EXPECT_NEAR(state.reduction, reduction, 0.001) << amplitude;
  }
}

// A click every 50 ms: high crest factor, so the release shortens (never below 1 ms);
// a set release under 1 ms is left alone.
TEST(Compressor, ClickTrainShortensTheRelease) {
  const std::uint32_t rate = 48000;
  std::vector<float> clicks(2 * rate, 0.0F);
  for (std::size_t f = 0; f < rate; f += 2400) {
    clicks[2 * f] = 0.9F;
    clicks[2 * f + 1] = 0.9F;
  }
  const CompressorCoeffs c = standard(rate);
  std::vector<float> signal = clicks;
  CompressorState state;
  state.process_block(c, signal, signal.size(), false);
  EXPECT_LT(state.adaptive_release, c.release_coeff);
  EXPECT_GE(state.adaptive_release, std::exp(-1.0 / (0.001 * rate)));

  const auto fast = CompressorCoeffs::new_coeffs(rate, -24, 4, 8, 0.003, 0.0005, 0, 100);
  signal = clicks;
  CompressorState fast_state;
  fast_state.process_block(*fast, signal, signal.size(), false);
  EXPECT_EQ(fast_state.adaptive_release, fast->release_coeff);
}

TEST(Compressor, RefusalsAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(CompressorCoeffs::new_coeffs(0, -24, 4, 8, 0.003, 0.25, 0, 100));
  EXPECT_FALSE(CompressorCoeffs::new_coeffs(48000, nan, 4, 8, 0.003, 0.25, 0, 100));
  EXPECT_FALSE(CompressorCoeffs::new_coeffs(48000, -24, 4, 8, 0.003, 0.25, 0,
                                            std::numeric_limits<double>::infinity()));
  const auto inf_ratio = CompressorCoeffs::new_coeffs(48000, -24, std::numeric_limits<double>::infinity(), 8,
                                                      0.003, 0.25, 0, 100);
  ASSERT_TRUE(inf_ratio);
  EXPECT_EQ(inf_ratio->slope, 0.0);
  const auto clamped = CompressorCoeffs::new_coeffs(48000, -100, 4, 99, 5, 7, 50, 200);
  const auto limits = CompressorCoeffs::new_coeffs(48000, -60, 4, 40, 1, 1, 30, 100);
  ASSERT_TRUE(clamped && limits);
  EXPECT_EQ(clamped->threshold, limits->threshold);
  EXPECT_EQ(clamped->knee, limits->knee);
  EXPECT_EQ(clamped->attack_coeff, limits->attack_coeff);
  EXPECT_EQ(clamped->release_time, 1.0);
  EXPECT_EQ(clamped->makeup, limits->makeup);
  EXPECT_EQ(clamped->mix, 1.0);
  EXPECT_EQ(standard(48000).control_interval, 24U);
  EXPECT_EQ(standard(44100).control_interval, 22U);
  EXPECT_EQ(standard(1000).control_interval, 1U);
}

TEST(Compressor, RepairsAfterNonFiniteInput) {
  const CompressorCoeffs c = standard(48000);
  CompressorState state;
  std::vector<float> seg = square(48000, 128.0 / 48000, kMinus12);
  seg[10] = std::numeric_limits<float>::quiet_NaN();
  state.process_block(c, seg, seg.size(), true);
  ASSERT_TRUE(state.non_finite_input);
  const double kept = state.reduction;
  EXPECT_TRUE(state.repair());  // clears all but the reduction
  EXPECT_EQ(state.reduction, kept);
  EXPECT_FALSE(state.initialised);
  EXPECT_FALSE(state.non_finite_input);

  seg = square(48000, 128.0 / 48000, kMinus12);
  seg[0] = std::numeric_limits<float>::infinity();
  state.process_block(c, seg, seg.size(), true);
  EXPECT_FALSE(std::isfinite(state.reduction) && std::isfinite(state.peak) && std::isfinite(state.mean));
  EXPECT_TRUE(state.repair());  // clears everything
  EXPECT_EQ(state.reduction, 0.0);
  EXPECT_EQ(state.peak, 0.0);
  seg = square(48000, 128.0 / 48000, kMinus12);
  state.process_block(c, seg, seg.size(), true);
  EXPECT_FALSE(state.repair());
  for (const float v : seg) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(Compressor, BlocksNeverAllocate) {
  const CompressorCoeffs c = standard(48000);
  CompressorState state;
  std::vector<float> seg = square(48000, 128.0 / 48000, kMinus12);
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 8; ++i) {
    state.process_block(c, seg, seg.size(), i % 2 == 0);
    state.repair();
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

// The block kernels (levels, targets and gains a chunk at a time, in each processor form)
// against CompressorState::advance frame by frame, which uses the library's log10 and pow:
// over soft and hard knees, mix and makeup, segments that end mid-chunk and mid-vector,
// level ramps from silence to well over full scale, and a non-finite sample.
class CompressorForms : public testing::TestWithParam<tarvik_test::cpu_forms::Form> {};

TEST_P(CompressorForms, BlocksFollowTheFrameByFrameFormulas) {
  namespace cf = tarvik_common::cpu_form;
  if (!cf::supported(GetParam())) {
    GTEST_SKIP() << "this processor does not run " << cf::name(GetParam());
  }
  const tarvik_test::cpu_forms::Scope form(GetParam());
  struct Setting {
    double threshold, ratio, knee, makeup, mix;
  };
  const Setting settings[] = {
      {-24, 4, 8, 0, 100}, {-30, 20, 0, 6, 100}, {-12, 2, 40, 3, 50}, {-40, 1e9, 12, 0, 0}};
  // Noise whose amplitude sweeps from 1e-7 (below the detector's floor) to 4 (12 dB over
  // full scale) and back, so the level crosses every part of the curve.
  std::vector<float> input = fx::noise(2 * 9000, 7, 1.0F);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double phase = static_cast<double>(i) / static_cast<double>(input.size());
    input[i] *= static_cast<float>(std::pow(10.0, -7.0 + 7.6 * (1.0 - std::fabs(2.0 * phase - 1.0))));
  }
  std::vector<float> with_nan = input;
  with_nan[2 * 4000 + 1] = std::numeric_limits<float>::quiet_NaN();
  for (const Setting& set : settings) {
    for (const std::vector<float>* signal : {&input, &with_nan}) {
      SCOPED_TRACE(testing::Message() << "threshold " << set.threshold << " knee " << set.knee << " mix "
                                      << set.mix << (signal == &with_nan ? " with a NaN" : ""));
      const auto c = CompressorCoeffs::new_coeffs(44100, set.threshold, set.ratio, set.knee, 0.002, 0.1,
                                                  set.makeup, set.mix);
      ASSERT_TRUE(c);
      std::vector<float> expected = *signal;
      CompressorState reference;
      std::vector<double> reductions;
      for (std::size_t f = 0; f < expected.size() / 2; ++f) {
        const double gain = reference.advance(*c, expected[2 * f], expected[2 * f + 1]);
        if (c->mix != 0.0) {
          expected[2 * f] = static_cast<float>(static_cast<double>(expected[2 * f]) * gain);
          expected[2 * f + 1] = static_cast<float>(static_cast<double>(expected[2 * f + 1]) * gain);
        }
        reductions.push_back(reference.reduction);
      }
      std::vector<float> actual = *signal;
      CompressorState state;
      std::size_t done = 0;
      fx::in_segments(actual, fx::splits()[1], [&](std::span<float> seg, std::size_t count) {
        const float largest = state.process_block(*c, seg, count, true);
        const std::size_t frames = count / 2;
        const auto first = reductions.begin() + static_cast<std::ptrdiff_t>(done);
        const double most = std::max(0.0, *std::max_element(first, first + static_cast<std::ptrdiff_t>(frames)));
        done += frames;
        EXPECT_NEAR(state.reduction, reductions[done - 1], 1e-9);
        if (std::isfinite(most)) {
          EXPECT_NEAR(largest, most, 1e-4 * std::max(1.0, most));
        }
      });
      EXPECT_EQ(state.non_finite_input, reference.non_finite_input);
      EXPECT_EQ(state.adaptive_release, reference.adaptive_release);
      for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
          ASSERT_TRUE(std::isnan(actual[i])) << i;
          continue;
        }
        // A float's last place, twice: the gains differ from the library's by a few
        // units in a double's last place.
        ASSERT_NEAR(actual[i], expected[i], 2.5e-7F * std::fabs(expected[i]) + 1e-30F) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CompressorForms, testing::ValuesIn(tarvik_test::cpu_forms::kForms),
                         [](const auto& info) { return tarvik_test::cpu_forms::form_name(info.param); });

}  // namespace TARVIK_UNITY_ID
}  // namespace
