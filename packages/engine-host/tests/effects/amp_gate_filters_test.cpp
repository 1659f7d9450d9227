// The amp gate (closing, opening time, a disabled gate starting open later) and the amp
// filter set (cookbook corners checked by their responses, the filter chain against
// scipy's lfilter, the presence glide and snap, refusals), both allocation-free.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "amp_filters.hpp"
#include "amp_gate.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::amp_filters::AmpFilterCoeffs;
using tarvik_engine_host::amp_filters::AmpFilterState;
using tarvik_engine_host::amp_gate::GateParams;
using tarvik_engine_host::amp_gate::GateState;
using tarvik_engine_host::eq_biquad::BiquadCoeffs;
namespace fx = tarvik_test::effect_blocks;

// Time constants become per-sample factors exp(-1 / (seconds * fs)): at 48 kHz, 50 ms is 2400
// samples and 0.5 ms is 24. The threshold becomes linear, so -40 dB is 0.01. The fields are filled
// by position, so their order must match GateParams.
GateParams gate_params(double fs, double threshold_db, bool enabled) {
  return GateParams{std::pow(10.0, threshold_db / 20.0), std::exp(-1.0 / (0.05 * fs)),
                    std::exp(-1.0 / (0.0005 * fs)), std::exp(-1.0 / (0.05 * fs)), enabled};
}

// A sine of `amplitude` at 440 Hz.
std::vector<float> sine(double fs, std::size_t n, double amplitude, std::size_t from = 0) {
  // A non-zero from continues the phase of an earlier buffer, so two calls join without a jump.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i + from) / fs));
  }
  return v;
}

// Feeds the buffer in blocks of up to 128 samples, with the state carried across them. The last
// block may be short: 2000 samples make 15 full blocks and one of 80.
void gate(GateState& s, const GateParams& p, std::vector<float>& x) {
  for (std::size_t at = 0; at < x.size(); at += 128) {
    const std::size_t n = std::min<std::size_t>(128, x.size() - at);
    GateState::process_block(s, p, std::span<float>(x).subspan(at, n), n);
  }
}

TEST(AmpGate, ClosesBelowThresholdAndAStartedOpenGateFallsBelowOneMillionthInASecond) {
  const double fs = 48000;
  GateState s;
  // Disabled first: samples pass and the gate will start open.
  std::vector<float> quiet = sine(fs, 4800, 0.001);
  const auto dry = quiet;
  gate(s, gate_params(fs, -40, false), quiet);
  EXPECT_EQ(quiet, dry);
  EXPECT_TRUE(s.start_open);
  // The envelope follows the signal even while the gate is disabled. The tolerance covers its
  // decay between the peaks of the sine.
  EXPECT_NEAR(s.envelope, 0.001, 1e-4);
  // Threshold -40 dB (0.01) never exceeded: the gain falls from 1 with the closing
  // coefficient, exp(-20) after one second.
  std::vector<float> x = sine(fs, 48000, 0.001, 4800);
  gate(s, gate_params(fs, -40, true), x);
  // A gate that had started closed would stay at zero here, since the signal never reaches the
  // threshold.
  EXPECT_GT(std::fabs(x[12]), 0.0);
  EXPECT_LT(s.gain, 1e-6);
  // 48000 samples are 20 time constants of 2400, and exp(-20) is about 2e-9.
  EXPECT_NEAR(s.gain, std::exp(-20.0), 1e-9);
  for (std::size_t i = 47000; i < x.size(); ++i) {
    ASSERT_LT(std::fabs(x[i]), 1e-6 * 0.001) << i;
  }
}

TEST(AmpGate, FreshGateOpensWithHalfMillisecondTimeConstant) {
  for (const double fs : {44100.0, 48000.0}) {
    GateState s;
    const GateParams p = gate_params(fs, -40, true);
    // With a constant input, each output divided by 0.5 is the gain itself.
    std::vector<float> dc(2000, 0.5F);
    gate(s, p, dc);
    // Gain after k samples is 1 - open^k: 1 - 1/e after 0.5 ms.
    const auto k = static_cast<std::size_t>(std::lround(0.0005 * fs));
    // Index k - 1 holds the gain after k steps, because the gain moves before it is applied; the
    // first sample already has 1 - open. k is 22 at 44.1 kHz and 24 at 48 kHz.
    EXPECT_NEAR(dc[k - 1], 0.5 * (1.0 - std::pow(p.open_coeff, static_cast<double>(k))), 1e-6);
    EXPECT_NEAR(dc[0], 0.5 * (1.0 - p.open_coeff), 1e-7);
    EXPECT_NEAR(dc.back(), 0.5, 1e-6);
  }
}

TEST(AmpGate, DisabledThenEnabledStartsOpenAndTracksTheEnvelope) {
  const double fs = 48000;
  GateState s;
  std::vector<float> loud(256, 0.5F);
  gate(s, gate_params(fs, -40, true), loud);
  const double peak = s.envelope;  // a level that merely equals the envelope lets it decay
  // The tolerance is one sample of decay: the envelope may sit at 0.5 or one step below, about
  // 0.4998.
  EXPECT_NEAR(peak, 0.5, 0.5 * (1.0 - std::exp(-1.0 / 2400.0)) + 1e-12);
  // Disable while loud, then feed silence: the envelope keeps decaying while disabled.
  std::vector<float> silence(4800, 0.0F);
  gate(s, gate_params(fs, -40, false), silence);
  // 4800 samples are two time constants, so about 13.5 % of the peak is left.
  EXPECT_NEAR(s.envelope, peak * std::pow(std::exp(-1.0 / 2400.0), 4800.0), 1e-9);
  // Disabling drops the gain, so the next enabled block has to choose a starting value.
  EXPECT_FALSE(s.has_gain);
  std::vector<float> again(1, 0.25F);
  gate(s, gate_params(fs, -40, true), again);
  // Starting from 0 would give only about 0.0102 for this first sample.
  EXPECT_NEAR(again[0], 0.25, 1e-6);  // starts open, not at 0
  EXPECT_TRUE(s.has_gain);
  // The first enabled block uses up the flag, so a gate that closes later is not thrown open
  // again.
  EXPECT_FALSE(s.start_open);
}

TEST(AmpGate, NonFiniteSampleReadsAsZeroAndBlocksDoNotAllocate) {
  GateState s;
  const GateParams p = gate_params(48000, -40, true);
  std::vector<float> x(128, 0.5F);
  x[5] = std::numeric_limits<float>::quiet_NaN();
  // Created after the buffer, so that only the two process calls are counted, one for the enabled
  // path and one for the disabled.
  tarvik_test::alloc_probe::Probe probe;
  GateState::process_block(s, p, x, x.size());
  GateState::process_block(s, gate_params(48000, -40, false), x, x.size());
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  EXPECT_EQ(x[5], 0.0F);
  // A NaN that got into the envelope or gain would stay there, since each value is computed from
  // the one before.
  EXPECT_TRUE(std::isfinite(s.envelope));
  EXPECT_TRUE(std::isfinite(s.gain));
}

// Evaluates the transfer function on the unit circle at frequency f. The denominator starts with
// 1, so the coefficients must already be divided by a0. At f = 0 this is (b0 + b1 + b2) / (1 + a1
// + a2).
double magnitude(const BiquadCoeffs& c, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
  const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  return std::abs((b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
}

TEST(AmpFilters, CornersHaveTheirQAndPassbands) {
  const double q = 1.084800807995514;
  for (const std::uint32_t rate : fx::kRates) {
    SCOPED_TRACE(rate);
    const double fs = rate;
    const auto c = AmpFilterCoeffs::new_coeffs(rate, 6);
    ASSERT_TRUE(c);
    // A cookbook low- or high-pass has |H| = Q at its corner.
    EXPECT_NEAR(magnitude(c->low_pass_15k, 15000, fs), q, 1e-4);
    EXPECT_NEAR(magnitude(c->low_pass_8k, 8000, fs), q, 1e-4);
    EXPECT_NEAR(magnitude(c->high_pass_80, 80, fs), q, 1e-4);
    // A low-pass has its passband end at 0 Hz and a high-pass at half the sample rate; the next
    // two checks expect almost nothing at the opposite ends.
    EXPECT_NEAR(magnitude(c->low_pass_8k, 0, fs), 1.0, 1e-5);
    EXPECT_NEAR(magnitude(c->high_pass_80, fs / 2, fs), 1.0, 1e-5);
    EXPECT_LT(magnitude(c->low_pass_8k, fs / 2, fs), 1e-3);
    EXPECT_LT(magnitude(c->high_pass_80, 0, fs), 1e-6);
    // The neutral presence band is flat; the target has its gain at 5 kHz.
    for (const double f : {100.0, 5000.0, 12000.0}) {
      EXPECT_NEAR(magnitude(c->presence_neutral, f, fs), 1.0, 1e-5);
    }
    EXPECT_NEAR(20.0 * std::log10(magnitude(c->presence_target, 5000, fs)), 6.0, 1e-3);
    // Compared exactly, so the target must come from the same peaking formula with the requested
    // gain, not merely have a similar response.
    EXPECT_EQ(c->presence_target, *BiquadCoeffs::peaking(rate, 5000, 6, 1));
    EXPECT_EQ(c->smoothing, static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * fs))));
    EXPECT_EQ(c->glide_limit, static_cast<std::uint32_t>(std::ceil(0.1 * fs)));
  }
  // A corner above 0.49 fs is limited there: at 16 kHz the 15 kHz corner sits at 7840 Hz.
  const auto low = AmpFilterCoeffs::new_coeffs(16000, 0);
  ASSERT_TRUE(low);
  EXPECT_NEAR(magnitude(low->low_pass_15k, 7840, 16000), q, 1e-4);
}

TEST(AmpFilters, Refusals) {
  EXPECT_FALSE(AmpFilterCoeffs::new_coeffs(0, 0));
  EXPECT_FALSE(AmpFilterCoeffs::new_coeffs(20, 0));  // 0.49 * 20 <= 10
  // The lowest accepted rate: 0.49 * 21 = 10.29 is just above the limit of 10.
  EXPECT_TRUE(AmpFilterCoeffs::new_coeffs(21, 0));
  EXPECT_FALSE(AmpFilterCoeffs::new_coeffs(48000, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(AmpFilterCoeffs::new_coeffs(48000, std::numeric_limits<double>::infinity()));
  // Presence is clamped to +/-12 dB.
  EXPECT_EQ(AmpFilterCoeffs::new_coeffs(48000, 30)->presence_target,
            AmpFilterCoeffs::new_coeffs(48000, 12)->presence_target);
}

TEST(AmpFilters, PresenceGlidesWithTenMillisecondConstantAndSnapsWithin4800Samples) {
  const auto flat = AmpFilterCoeffs::new_coeffs(48000, 0);
  const auto up = AmpFilterCoeffs::new_coeffs(48000, 12);
  ASSERT_TRUE(flat && up);
  const float s = static_cast<float>(1.0 - std::exp(-1.0 / 480.0));
  EXPECT_EQ(up->smoothing, s);
  EXPECT_EQ(up->glide_limit, 4800U);
  AmpFilterState st;
  // Leaves the state on the neutral band, the known starting point of the glide measured below.
  AmpFilterState::process_post_cab(st, *flat, 0.0F);
  EXPECT_EQ(st.current, flat->presence_neutral);
  EXPECT_EQ(st.current, flat->presence_target);  // 0 dB is the neutral band

  const BiquadCoeffs from = st.current;
  AmpFilterState::process_post_cab(st, *up, 0.0F);
  // Each sample moves a coefficient by the fraction s of the distance left. The expectation
  // repeats the arithmetic in the same order, which is what allows an exact comparison of floats.
  EXPECT_EQ(st.current.b0, from.b0 + (up->presence_target.b0 - from.b0) * s);
  EXPECT_EQ(st.current.a2, from.a2 + (up->presence_target.a2 - from.a2) * s);
  // After 480 samples (one time constant) about 1 - 1/e of the way.
  for (int i = 1; i < 480; ++i) {
    AmpFilterState::process_post_cab(st, *up, 0.0F);
  }
  const double frac = (st.current.b0 - from.b0) / (up->presence_target.b0 - from.b0);
  EXPECT_NEAR(frac, 1.0 - std::exp(-1.0), 2e-3);
  int steps = 480;
  // Moving by a fraction of the remainder need not ever land on the target, so equality depends on
  // the snap. By 4800 samples, ten time constants, only about 0.005 % of the distance remains. The
  // assertion inside keeps a missing snap from looping for ever.
  while (st.current != up->presence_target) {
    AmpFilterState::process_post_cab(st, *up, 0.0F);
    ++steps;
    ASSERT_LE(steps, 4800);
  }
  EXPECT_LE(steps, 4800);
  // The count must return to zero so that the next presence change gets its full glide.
  EXPECT_EQ(st.glide_count, 0U);
}

TEST(AmpFilters, ChainMatchesScipyLfilter) {
  const std::uint32_t rate = 44100;
  // With 0 dB presence the neutral band is also the target, so the coefficients stay fixed, as
  // lfilter needs.
  const auto c = AmpFilterCoeffs::new_coeffs(rate, 0);
  ASSERT_TRUE(c);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> in(4096);
  for (float& x : in) {
    x = d(rng);
  }
  AmpFilterState st;
  std::vector<double> out;
  for (const float x : in) {
    out.push_back(AmpFilterState::process_post_cab(st, *c, x));
  }
  std::vector<double> coeffs;
  // The filters that process_post_cab applies; low_pass_15k is not among them.
  for (const BiquadCoeffs* b : {&c->high_pass_80, &c->low_pass_8k, &c->presence_neutral}) {
    // Five values for each filter, matching the script's reshape to rows of five. The leading 1 of
    // the denominator is left out here and added by the script.
    coeffs.insert(coeffs.end(), {b->b0, b->b1, b->b2, b->a1, b->a2});
  }
  tarvik_test::TempDir dir;
  // The script opens these names relative to the directory it is run in, so they must agree with
  // the names inside it.
  fx::write_f32(dir / "in.f32", in);
  fx::write_f64(dir / "coeffs.f64", coeffs);
  fx::run_python(dir.path(), R"PY(
import numpy as np
from scipy.signal import lfilter
x = np.fromfile('in.f32', dtype=np.float32).astype(np.float64)
for b0, b1, b2, a1, a2 in np.fromfile('coeffs.f64').reshape(-1, 5):
    x = lfilter([b0, b1, b2], [1.0, a1, a2], x)
x.tofile('oracle.f64')
)PY");
  const auto oracle = fx::read_f64(dir / "oracle.f64");
  ASSERT_EQ(oracle.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], oracle[i], 1e-5) << i;
  }
}

TEST(AmpFilters, NonFiniteInputReadsAsZeroAndSamplesDoNotAllocate) {
  const auto c = AmpFilterCoeffs::new_coeffs(48000, -7);
  ASSERT_TRUE(c);
  AmpFilterState st;
  tarvik_test::alloc_probe::Probe probe;
  float last = 0.0F;
  for (int i = 0; i < 256; ++i) {
    // The NaN comes at sample 10, and the 245 calls after it show that it did not lodge in the
    // filters' memory. The checks in this loop run under the probe too, so they must not allocate
    // when they pass.
    const float x = i == 10 ? std::numeric_limits<float>::quiet_NaN() : (i % 2 ? 0.3F : -0.3F);
    last = AmpFilterState::process_post_cab(st, *c, x);
    ASSERT_TRUE(std::isfinite(last)) << i;
  }
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
