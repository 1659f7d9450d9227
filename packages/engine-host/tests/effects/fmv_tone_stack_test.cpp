// FMV tone stack: the design against scipy's bilinear transform and freqz, the neutral peak
// and makeup figures, the crossfade on a knob change (length, weights, a change waiting
// for the running crossfade), the equaliser switch, repair and allocation-free blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "fmv_tone_stack.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host::fmv_tone_stack;
namespace fx = tarvik_test::effect_blocks;

// The tests exercise two stages: a designer made for one sample rate turns knob positions into
// coefficients, and process_block applies them to a state that lives from block to block. The
// helpers below supply repeatable noise, coefficients for given knobs, and a block-wise run over a
// whole signal. Since run changes the state it is given, successive runs in one test continue a
// single signal history, and their order and lengths decide what the later checks see. Copying a
// state forks that history, which is how a test compares two continuations from the same point.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> v(n);
  for (float& x : v) {
    x = d(rng);
  }
  return v;
}

// Takes the knobs as bass, mid, treble, the reverse of compute_normalized. When resolve refuses,
// the expectation records the failure and value_or hands back default coefficients, so the caller
// still receives an object.
FmvToneStackCoeffs resolved(std::uint32_t rate, double bass, double mid, double treble) {
  const auto designer = FmvToneStackDesigner::for_rate(rate);
  EXPECT_TRUE(designer);
  const auto c = FmvToneStackDesigner::resolve(*designer, ToneKnobs{bass, mid, treble, true});
  EXPECT_TRUE(c);
  return c.value_or(FmvToneStackCoeffs{});
}

TEST(FmvToneStack, NeutralPeakAndMakeup) {
  for (const std::uint32_t rate : {48000U, 44100U}) {
    const auto d = FmvToneStackDesigner::for_rate(rate);
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->neutral_peak, 0.6706067, 1e-6) << rate;
    // The crossfade lasts 5 ms, rounded up to whole samples: 48000 / 200 = 240, and 44100 / 200 =
    // 220.5 gives 221.
    EXPECT_EQ(d->crossfade_len, static_cast<std::uint32_t>(std::ceil(rate / 200.0)));
    // One-pole step for a 5 ms time constant. At 48 kHz that is 240 samples, so each sample covers
    // about 0.00416 of the remaining distance.
    EXPECT_FLOAT_EQ(d->smoothing, static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate))));
  }
  struct Row {
    double treble, mid, bass, makeup;
  };
  // Knobs arrive as (bass, mid, treble); the table is (treble, mid, bass).
  for (const Row& r : {Row{0, 0, 0, 1.909483}, Row{1, 0, 1, 0.678126}, Row{0, 1, 0, 1.516310},
                       Row{0.5, 0.5, 0.5, 1.0}}) {
    EXPECT_NEAR(resolved(48000, r.bass, r.mid, r.treble).makeup, r.makeup, 1e-5)
        << r.treble << " " << r.mid << " " << r.bass;
  }
  // Knob order matters: treble up and bass down is not bass up and treble down.
  EXPECT_NE(resolved(48000, 0, 0.5, 1).b1, resolved(48000, 1, 0.5, 0).b1);
}

TEST(FmvToneStack, DesignMatchesScipyBilinearAndFreqz) {
  struct Row {
    std::uint32_t rate;
    double treble, mid, bass;
  };
  // The rows include both ends of the knob range and values outside it. The script limits every
  // knob to 0.01..0.99, so -3 must design like 0.01 and 7 like 0.99; a different limit on either
  // side shows up as a mismatch.
  const std::vector<Row> rows{{48000, 0.5, 0.5, 0.5}, {44100, 0, 0, 0},  {96000, 1, 1, 1},
                              {48000, 0.2, 0.9, 0.7}, {22050, 0.8, 0.1, 0.3}, {8000, -3, 7, 0.4}};
  std::vector<double> cases;
  std::vector<double> ours;
  for (const Row& r : rows) {
    cases.insert(cases.end(), {static_cast<double>(r.rate), r.treble, r.mid, r.bass});
    const auto c = coefficients::compute_normalized(r.rate, r.treble, r.mid, r.bass);
    ASSERT_TRUE(c);
    // Each row adds eight numbers: four numerator terms, three denominator terms (the leading one
    // is divided out to 1) and the peak. The script must write them in the same order.
    ours.insert(ours.end(), c->begin(), c->end());
    ours.push_back(coefficients::peak_magnitude(*c, r.rate));
  }
  tarvik_test::TempDir dir;
  fx::write_f64(dir / "cases.f64", cases);
  // The reference peak is the largest magnitude on 129 logarithmically spaced points, not a
  // searched maximum. The grid starts at 20 Hz and ends at 20 kHz or 0.499 of the rate, whichever
  // is lower, so the 8000 Hz row ends at 3992 Hz. Bass goes through an exponential taper first:
  // 0.5 becomes exp(-1.7), about 0.183.
  fx::run_python(dir.path(), R"PY(
import math
import numpy as np
from scipy.signal import bilinear, freqz
R1, R2, R3, R4 = 250e3, 1e6, 25e3, 56e3
C1, C2, C3 = 250e-12, 20e-9, 20e-9
out = []
for fs, t, m, b in np.fromfile('cases.f64').reshape(-1, 4):
    t, m, b = (min(max(v, 0.01), 0.99) for v in (t, m, b))
    l = math.exp((b - 1) * 3.4)
    # Yeh and Smith, DAFx-06, the 5F6-A tone stack in s.
    b1 = t*C1*R1 + m*C3*R3 + l*(C1*R2 + C2*R2) + (C1*R3 + C2*R3)
    b2 = (t*(C1*C2*R1*R4 + C1*C3*R1*R4) - m*m*(C1*C3*R3*R3 + C2*C3*R3*R3)
          + m*(C1*C3*R1*R3 + C1*C3*R3*R3 + C2*C3*R3*R3) + l*(C1*C2*R1*R2 + C1*C2*R2*R4 + C1*C3*R2*R4)
          + l*m*(C1*C3*R2*R3 + C2*C3*R2*R3) + (C1*C2*R1*R3 + C1*C2*R3*R4 + C1*C3*R3*R4))
    b3 = (l*m*(C1*C2*C3*R1*R2*R3 + C1*C2*C3*R2*R3*R4) - m*m*(C1*C2*C3*R1*R3*R3 + C1*C2*C3*R3*R3*R4)
          + m*(C1*C2*C3*R1*R3*R3 + C1*C2*C3*R3*R3*R4) + t*C1*C2*C3*R1*R3*R4 - t*m*C1*C2*C3*R1*R3*R4
          + t*l*C1*C2*C3*R1*R2*R4)
    a1 = (C1*R1 + C1*R3 + C2*R3 + C2*R4 + C3*R4) + m*C3*R3 + l*(C1*R2 + C2*R2)
    a2 = (m*(C1*C3*R1*R3 - C2*C3*R3*R4 + C1*C3*R3*R3 + C2*C3*R3*R3) + l*m*(C1*C3*R2*R3 + C2*C3*R2*R3)
          - m*m*(C1*C3*R3*R3 + C2*C3*R3*R3) + l*(C1*C2*R2*R4 + C1*C2*R1*R2 + C1*C3*R2*R4 + C2*C3*R2*R4)
          + (C1*C2*R1*R4 + C1*C3*R1*R4 + C1*C2*R3*R4 + C1*C2*R1*R3 + C1*C3*R3*R4 + C2*C3*R3*R4))
    a3 = (l*m*(C1*C2*C3*R1*R2*R3 + C1*C2*C3*R2*R3*R4) - m*m*(C1*C2*C3*R1*R3*R3 + C1*C2*C3*R3*R3*R4)
          + m*(C1*C2*C3*R3*R3*R4 + C1*C2*C3*R1*R3*R3 - C1*C2*C3*R1*R3*R4) + l*C1*C2*C3*R1*R2*R4
          + C1*C2*C3*R1*R3*R4)
    bz, az = bilinear([b3, b2, b1, 0.0], [a3, a2, a1, 1.0], fs)
    fmax = min(0.499 * fs, 20000.0)
    f = 20.0 * (fmax / 20.0) ** (np.arange(129) / 128.0)
    _, h = freqz(bz, az, worN=2 * np.pi * f / fs)
    out += list(bz / az[0]) + list(az[1:] / az[0]) + [np.max(np.abs(h))]
np.array(out, dtype=np.float64).tofile('oracle.f64')
)PY");
  const auto oracle = fx::read_f64(dir / "oracle.f64");
  ASSERT_EQ(oracle.size(), ours.size());
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    // The tolerance is absolute for terms up to 1 in size and relative above that. Dividing the
    // index by eight gives the row, and the remainder gives the term within it.
    EXPECT_NEAR(ours[i], oracle[i], 1e-9 * std::max(1.0, std::fabs(oracle[i]))) << "row " << i / 8 << " term " << i % 8;
  }
}

TEST(FmvToneStack, Refusals) {
  EXPECT_FALSE(coefficients::compute_normalized(0, 0.5, 0.5, 0.5));
  EXPECT_FALSE(FmvToneStackDesigner::for_rate(0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(coefficients::compute_normalized(48000, nan, 0.5, 0.5));
  const auto d = FmvToneStackDesigner::for_rate(48000);
  ASSERT_TRUE(d);
  // Infinity is refused instead of being clamped like other values beyond the range.
  EXPECT_FALSE(FmvToneStackDesigner::resolve(*d, ToneKnobs{0.5, inf, 0.5, true}));
  // A switched-off equaliser yields no coefficients even when the knobs are valid.
  EXPECT_FALSE(FmvToneStackDesigner::resolve(*d, ToneKnobs{0.5, 0.5, 0.5, false}));
  // Knobs outside 0..1 are clamped.
  EXPECT_EQ(FmvToneStackDesigner::resolve(*d, ToneKnobs{-4, 9, 0.3, true}),
            FmvToneStackDesigner::resolve(*d, ToneKnobs{0, 1, 0.3, true}));
}

// Runs `state` over `x` in blocks of `block` with coefficients `c` (nullptr: none).
std::vector<float> run(FmvToneStackState& state, const FmvToneStackCoeffs* c, std::vector<float> x,
                       std::size_t block = 128) {
  // The last block may be shorter: 1000 samples in blocks of 128 make seven full blocks and one of
  // 104. The signal is a copy, so the caller's input stays available for comparison.
  for (std::size_t at = 0; at < x.size(); at += block) {
    const std::size_t n = std::min(block, x.size() - at);
    FmvToneStackState::process_block(state, c, std::span<float>(x).subspan(at, n), n);
  }
  return x;
}

TEST(FmvToneStack, KnobChangeCrossfadesOver240SamplesWithRisingWeights) {
  const FmvToneStackCoeffs a = resolved(48000, 0.5, 0.5, 0.5);
  const FmvToneStackCoeffs b = resolved(48000, 0.9, 0.1, 0.8);
  ASSERT_EQ(b.crossfade_len, 240U);
  const auto in = noise(2000, 1);
  const std::vector<float> warm(in.begin(), in.begin() + 1000);
  const std::vector<float> tail(in.begin() + 1000, in.end());

  FmvToneStackState state;
  // Gives the filter memory and makeup gain a real history, so a crossfade that started the new
  // filter from silence would not match.
  run(state, &a, warm);
  // The two filters on their own, from the same states: the old one kept, the new one
  // switched without a crossfade.
  FmvToneStackState old_only = state;
  FmvToneStackState new_only = state;
  // Writing the coefficients straight into the state means the next block sees no change and
  // starts no crossfade, while the filter memory is kept.
  new_only.current_coeffs = b;
  const auto old_out = run(old_only, &a, tail);
  const auto new_out = run(new_only, &b, tail);
  // Blocks of 37 make the crossfade span several calls. Six blocks cover 222 samples, so it ends
  // 18 samples into the seventh and the rest of that block must already be the new filter alone.
  const auto out = run(state, &b, tail, 37);

  double progress = 0.0;
  for (std::size_t k = 0; k < 240; ++k) {
    // The weight rises before it is used, so the first sample already has 1/240 of the new filter.
    // The last weight is set to exactly 1, which keeps accumulated rounding out of the end point.
    progress = k == 239 ? 1.0 : std::min(progress + static_cast<double>(b.crossfade_step), 1.0);
    const double expect = old_out[k] + (static_cast<double>(new_out[k]) - old_out[k]) * progress;
    ASSERT_NEAR(out[k], expect, 1e-6) << k;
    if (k == 0) {
      EXPECT_NEAR(progress, 1.0 / 240.0, 1e-7);
    }
  }
  // From here on equality is exact: the incoming filter must have run on the same input throughout
  // the crossfade, so that its memory matches the filter that ran alone.
  EXPECT_EQ(out[239], new_out[239]);
  for (std::size_t k = 240; k < tail.size(); ++k) {
    ASSERT_EQ(out[k], new_out[k]) << k;
  }
}

TEST(FmvToneStack, SecondChangeWaitsForTheRunningCrossfade) {
  const FmvToneStackCoeffs a = resolved(48000, 0.5, 0.5, 0.5);
  const FmvToneStackCoeffs b = resolved(48000, 0.1, 0.5, 0.5);
  const FmvToneStackCoeffs c = resolved(48000, 0.1, 0.9, 0.2);
  FmvToneStackState state;
  run(state, &a, noise(256, 2));
  // One call of 100 samples uses up part of the 240-sample crossfade and leaves 140.
  run(state, &b, noise(100, 3), 100);
  EXPECT_TRUE(state.crossfading);
  EXPECT_EQ(state.remaining, 140U);
  run(state, &c, noise(139, 4), 139);  // one sample short of the end: c waits
  EXPECT_TRUE(state.pending_valid);
  // The current set is the one being faded in, so it is already b while the crossfade runs; c is
  // held apart as pending.
  EXPECT_EQ(state.current_coeffs, b);
  run(state, &c, noise(1, 5), 1);  // the first crossfade ends, the second starts
  EXPECT_TRUE(state.crossfading);
  EXPECT_FALSE(state.pending_valid);
  EXPECT_EQ(state.current_coeffs, c);
  EXPECT_EQ(state.outgoing_coeffs, b);
  // The waiting change starts in the same call that ends the first crossfade, but no sample is
  // left for it, so its full length remains.
  EXPECT_EQ(state.remaining, 240U);
  run(state, &c, noise(240, 6), 120);
  EXPECT_FALSE(state.crossfading);
  // The same set again changes nothing.
  const FmvToneStackState before = state;
  run(state, &c, std::vector<float>(0));
  EXPECT_FALSE(state.crossfading);
  EXPECT_EQ(state.current_coeffs, before.current_coeffs);
}

TEST(FmvToneStack, EqualiserOffPassesAtOnceAndStartsFresh) {
  const FmvToneStackCoeffs a = resolved(48000, 0.2, 0.7, 0.9);
  const auto in = noise(512, 7);
  FmvToneStackState state;
  const auto first = run(state, &a, in);
  EXPECT_EQ(run(state, nullptr, in), in);  // no crossfade out
  EXPECT_FALSE(state.current_valid);
  // Exact equality requires the filter memory and the makeup gain to start over, with nothing kept
  // from before the switch-off.
  EXPECT_EQ(run(state, &a, in), first);  // fresh: same output as the first time
}

TEST(FmvToneStack, MakeupGainGlidesAndLevelsTheOutput) {
  // Bass, mid and treble at 0: quiet and levelled by about 1.91; the makeup gain starts
  // at 1 and reaches it with a 5 ms time constant.
  const FmvToneStackCoeffs c = resolved(48000, 0, 0, 0);
  FmvToneStackState state;
  run(state, &c, noise(1, 8));
  // One smoothing step from 1: 1 + 0.9095 * 0.00416 is about 1.0038.
  EXPECT_NEAR(state.current.makeup, 1.0 + (c.makeup - 1.0) * c.smoothing, 1e-7);
  // One second is 200 time constants, enough for the remaining distance to fall far below the
  // tolerance.
  run(state, &c, noise(48000, 9));
  EXPECT_NEAR(state.current.makeup, c.makeup, 1e-6);
}

TEST(FmvToneStack, RepairsNonFiniteStateAndInput) {
  const FmvToneStackCoeffs a = resolved(48000, 0.5, 0.5, 0.5);
  FmvToneStackState state;
  std::vector<float> in = noise(64, 10);
  in[3] = std::numeric_limits<float>::quiet_NaN();
  in[9] = std::numeric_limits<float>::infinity();
  // All 64 outputs are checked, so a bad sample must neither reach the output nor linger in the
  // filter memory and spoil later ones.
  for (const float y : run(state, &a, in)) {
    EXPECT_TRUE(std::isfinite(y));
  }
  state.current.s[1] = std::numeric_limits<double>::quiet_NaN();
  FmvToneStackState fresh;
  const auto again = noise(64, 11);
  // A damaged state must behave like a new one, not merely return to finite numbers.
  EXPECT_EQ(run(state, &a, again), run(fresh, &a, again));
}

TEST(FmvToneStack, BlocksDoNotAllocate) {
  const FmvToneStackCoeffs a = resolved(48000, 0.5, 0.5, 0.5);
  const FmvToneStackCoeffs b = resolved(48000, 0.1, 0.2, 0.3);
  FmvToneStackState state;
  std::vector<float> x = noise(128, 12);
  // The signal is created before the probe so that its own allocation is not counted.
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 8; ++i) {
    // A crossfade outlasts one 128-sample block, so the switch back to a at i = 4 arrives with 112
    // samples of the previous crossfade left. The waiting path is therefore covered as well.
    FmvToneStackState::process_block(state, i % 3 == 0 ? &b : &a, x, x.size());
  }
  FmvToneStackState::process_block(state, nullptr, x, x.size());
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
