// Equaliser bands: cookbook coefficients and gains checked by an independent numpy/scipy
// oracle, the filter bit for bit against a numpy transposed direct form II with float
// rounding of y, refusals and clamps, the NaN repair, allocation-free blocks, and runs of
// bands in each processor form bit for bit against the bands one after another.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "eq_biquad.hpp"
#include "support/alloc_probe.hpp"
#include "support/cpu_forms.hpp"
#include "support/effect_blocks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::eq_biquad::BiquadCoeffs;
using tarvik_engine_host::eq_biquad::EqState;
using tarvik_engine_host::eq_biquad::process_block;
using tarvik_engine_host::eq_biquad::repair;
namespace fx = tarvik_test::effect_blocks;

std::uint32_t bits(float v) {
  std::uint32_t u = 0;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Distance in units in the last place between two finite floats of the same sign.
std::int64_t ulps(float a, float b) {
  return std::llabs(static_cast<std::int64_t>(bits(a)) - static_cast<std::int64_t>(bits(b)));
}

enum Kind { kLowShelf = 0, kPeaking = 1, kHighShelf = 2 };

std::optional<BiquadCoeffs> design(int kind, std::uint32_t rate, double f, double gain, double q) {
  switch (kind) {
    case kLowShelf:
      return BiquadCoeffs::low_shelf(rate, f, gain);
    case kPeaking:
      return BiquadCoeffs::peaking(rate, f, gain, q);
    default:
      return BiquadCoeffs::high_shelf(rate, f, gain);
  }
}

TEST(EqBiquad, PeakingReferenceCoefficients) {
  const auto c = BiquadCoeffs::peaking(48000, 1000, 6, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->b0, 1.04395306F);
  EXPECT_EQ(c->b1, -1.89532077F);
  EXPECT_EQ(c->b2, 0.867722273F);
  EXPECT_EQ(c->a1, -1.89532077F);
  EXPECT_EQ(c->a2, 0.911675394F);
}

TEST(EqBiquad, RefusalsAndClamps) {
  for (int kind : {kLowShelf, kPeaking, kHighShelf}) {
    SCOPED_TRACE(kind);
    // 0.49 * 20 Hz = 9.8 Hz is below the 10 Hz floor: every band is refused.
    EXPECT_FALSE(design(kind, 20, 5, 6, 1));
    EXPECT_FALSE(design(kind, 0, 1000, 6, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(design(kind, 48000, nan, 6, 1));
    EXPECT_FALSE(design(kind, 48000, 1000, inf, 1));
    EXPECT_TRUE(design(kind, 21, 5, 6, 1));  // 0.49 * 21 = 10.29 Hz
    // 30 kHz at 48 kHz is designed at 0.49 * 48000 = 23,520 Hz; +80 dB as +60 dB.
    EXPECT_EQ(design(kind, 48000, 30000, 6, 1), design(kind, 48000, 23520, 6, 1));
    EXPECT_EQ(design(kind, 48000, 1000, 80, 1), design(kind, 48000, 1000, 60, 1));
    EXPECT_EQ(design(kind, 48000, 1, -80, 1), design(kind, 48000, 10, -60, 1));
  }
  EXPECT_FALSE(BiquadCoeffs::peaking(48000, 1000, 6, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(BiquadCoeffs::peaking(48000, 1000, 6, 0), BiquadCoeffs::peaking(48000, 1000, 6, 0.001));
  EXPECT_EQ(BiquadCoeffs::peaking(48000, 1000, 6, 500), BiquadCoeffs::peaking(48000, 1000, 6, 100));
  // 0 dB: b0 = a0 before normalisation, so an identity filter.
  const auto flat = BiquadCoeffs::peaking(48000, 1000, 0, 1);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->b0, 1.0F);
  EXPECT_EQ(flat->b1, flat->a1);
  EXPECT_EQ(flat->b2, flat->a2);
}

// numpy/scipy oracle: the cookbook formulas in Python's double arithmetic, and the
// magnitude response of our float coefficients at f0, DC and Nyquist (scipy freqz).
TEST(EqBiquad, CookbookAndGainsAgainstScipy) {
  struct Row {
    int kind;
    std::uint32_t rate;
    double f, gain, q;
  };
  std::vector<Row> rows;
  for (const std::uint32_t rate : fx::kRates) {
    for (const int kind : {kLowShelf, kPeaking, kHighShelf}) {
      for (const double f : {100.0, 1000.0, 5000.0}) {
        for (const double gain : {-12.0, 6.0, 15.0}) {
          rows.push_back({kind, rate, f, gain, kind == kPeaking ? 2.0 : 1.0});
        }
      }
    }
  }
  rows.push_back({kPeaking, 48000, 1000, 6, 1});
  std::vector<double> cases;
  std::vector<double> ours;
  for (const Row& r : rows) {
    cases.insert(cases.end(), {static_cast<double>(r.kind), static_cast<double>(r.rate), r.f, r.gain, r.q});
    const auto c = design(r.kind, r.rate, r.f, r.gain, r.q);
    ASSERT_TRUE(c);
    ours.insert(ours.end(), {c->b0, c->b1, c->b2, c->a1, c->a2});
  }
  tarvik_test::TempDir dir;
  fx::write_f64(dir / "cases.f64", cases);
  fx::write_f64(dir / "ours.f64", ours);
  fx::run_python(dir.path(), R"PY(
import math
import numpy as np
from scipy.signal import freqz
cases = np.fromfile('cases.f64').reshape(-1, 5)
ours = np.fromfile('ours.f64').reshape(-1, 5)
out = []
for (kind, fs, f, g, q), c in zip(cases, ours):
    f0 = min(max(f, 10.0), 0.49 * fs)
    A = 10.0 ** (max(-60.0, min(60.0, g)) / 40.0)
    w = 2.0 * math.pi * f0 / fs
    cw, sw = math.cos(w), math.sin(w)
    if kind == 1:
        al = sw / (2.0 * min(max(q, 0.001), 100.0))
        b = [1 + al * A, -2 * cw, 1 - al * A]
        a = [1 + al / A, -2 * cw, 1 - al / A]
    else:
        beta = 2.0 * math.sqrt(A) * (sw * math.sqrt(2.0) / 2.0)
        if kind == 0:
            b = [A * ((A + 1) - (A - 1) * cw + beta), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - beta)]
            a = [(A + 1) + (A - 1) * cw + beta, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - beta]
        else:
            b = [A * ((A + 1) + (A - 1) * cw + beta), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - beta)]
            a = [(A + 1) - (A - 1) * cw + beta, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - beta]
    ref = [float(np.float32(v / a[0])) for v in (b[0], b[1], b[2], a[1], a[2])]
    _, h = freqz([c[0], c[1], c[2]], [1.0, c[3], c[4]], worN=np.array([w, 0.0, math.pi]))
    out += ref + list(20.0 * np.log10(np.abs(h)))
np.array(out, dtype=np.float64).tofile('oracle.f64')
)PY");
  const auto oracle = fx::read_f64(dir / "oracle.f64");
  ASSERT_EQ(oracle.size(), rows.size() * 8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " rate " << r.rate << " f " << r.f << " gain "
                                    << r.gain);
    const double* o = &oracle[i * 8];
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_LE(ulps(static_cast<float>(ours[i * 5 + k]), static_cast<float>(o[k])), 1)
          << "coefficient " << k;
    }
    const double at_f0 = o[5], at_dc = o[6], at_nyquist = o[7];
    const double tolerance = i + 1 == rows.size() ? 0.001 : 0.01;
    // Float coefficients move the far ends of a 100 Hz band at 96 kHz by up to ~0.03 dB.
    const double ends = 0.05;
    if (r.kind == kPeaking) {
      EXPECT_NEAR(at_f0, r.gain, tolerance);
      EXPECT_NEAR(at_dc, 0.0, ends);
    } else if (r.kind == kLowShelf) {
      EXPECT_NEAR(at_dc, r.gain, ends);
      EXPECT_NEAR(at_f0, r.gain / 2.0, 0.01);  // S = 1 shelves pass half the gain at f0
      EXPECT_NEAR(at_nyquist, 0.0, ends);
    } else {
      EXPECT_NEAR(at_nyquist, r.gain, ends);
      EXPECT_NEAR(at_f0, r.gain / 2.0, 0.01);
      EXPECT_NEAR(at_dc, 0.0, ends);
    }
  }
}

// The filter against numpy, bit for bit, over rates and segment splits: 10,000 stereo
// noise frames then 4,000 silent ones, whose decaying states cross the flush floor.
class EqFilter : public testing::TestWithParam<fx::Case> {
 protected:
  static constexpr std::size_t kNoise = 10000;
  static constexpr std::size_t kFrames = kNoise + 4000;

  static void SetUpTestSuite() {
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    input_ = std::vector<float>(2 * kFrames, 0.0F);
    for (std::size_t i = 0; i < 2 * kNoise; ++i) {
      input_[i] = dist(gen);
    }
    tarvik_test::TempDir dir;
    fx::write_f32(dir / "noise.f32", input_);
    for (const std::uint32_t rate : fx::kRates) {
      const auto c = BiquadCoeffs::peaking(rate, 1000, 6, 1);
      fx::write_f32(dir / ("coef" + std::to_string(rate) + ".f32"), {c->b0, c->b1, c->b2, c->a1, c->a2});
    }
    fx::run_python(dir.path(), R"PY(
import numpy as np
FLOOR = 1.1754943508222875e-38
x = np.fromfile('noise.f32', dtype=np.float32).reshape(-1, 2)
for rate in (44100, 48000, 96000):
    b0, b1, b2, a1, a2 = [float(v) for v in np.fromfile('coef%d.f32' % rate, dtype=np.float32)]
    out = np.empty_like(x)
    for ch in (0, 1):
        z1 = z2 = 0.0
        for n in range(x.shape[0]):
            xv = float(x[n, ch])
            y = float(np.float32(b0 * xv + z1))
            z1 = b1 * xv - a1 * y + z2
            z2 = b2 * xv - a2 * y
            if abs(z1) < FLOOR: z1 = 0.0
            if abs(z2) < FLOOR: z2 = 0.0
            out[n, ch] = y
    out.tofile('out%d.f32' % rate)
)PY");
    for (const std::uint32_t rate : fx::kRates) {
      expected_.push_back(
          tarvik_engine_host::media_test::read_f32(dir / ("out" + std::to_string(rate) + ".f32")));
    }
  }

  static inline std::vector<float> input_;
  static inline std::vector<std::vector<float>> expected_;
};

TEST_P(EqFilter, BitExactAgainstNumpyTdf2) {
  const auto [rate, split] = GetParam();
  const std::size_t r = static_cast<std::size_t>(
      std::find(std::begin(fx::kRates), std::end(fx::kRates), rate) - std::begin(fx::kRates));
  const auto c = BiquadCoeffs::peaking(rate, 1000, 6, 1);
  ASSERT_TRUE(c);
  std::vector<float> signal = input_;
  EqState state;
  fx::in_segments(signal, fx::splits()[split], [&](std::span<float> seg, std::size_t count) {
    process_block(state, *c, seg, count);
    EXPECT_FALSE(repair(state));
  });
  ASSERT_EQ(expected_[r].size(), signal.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    mismatches += bits(signal[i]) != bits(expected_[r][i]) ? 1 : 0;
  }
  EXPECT_EQ(mismatches, 0U);
  // The silent tail decayed through the flush floor: states are exactly 0, never subnormal.
  for (const auto& ch : state.channels) {
    EXPECT_EQ(ch.z1, 0.0);
    EXPECT_EQ(ch.z2, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndSplits, EqFilter, testing::ValuesIn(fx::all_cases()),
                         [](const auto& info) { return fx::case_name(info.param); });

TEST(EqBiquad, NanStaysForTheSegmentThenRepairZeroes) {
  const auto c = BiquadCoeffs::peaking(48000, 1000, 6, 1);
  EqState state;
  std::vector<float> seg(256, 0.25F);
  seg[20] = std::numeric_limits<float>::quiet_NaN();  // frame 10, left
  process_block(state, *c, seg, seg.size());
  for (std::size_t f = 10; f < 128; ++f) {
    EXPECT_TRUE(std::isnan(seg[2 * f])) << f;
  }
  EXPECT_TRUE(std::isfinite(seg[255]));  // the right channel is untouched
  EXPECT_TRUE(repair(state));
  EXPECT_EQ(state.channels[0].z1, 0.0);
  EXPECT_EQ(state.channels[0].z2, 0.0);
  EXPECT_NE(state.channels[1].z1, 0.0);  // the finite channel keeps its state
  std::vector<float> next(256, 0.25F);
  process_block(state, *c, next, next.size());
  for (const float v : next) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(EqBiquad, BlocksNeverAllocate) {
  const auto c = BiquadCoeffs::high_shelf(48000, 3000, -9);
  EqState state;
  std::vector<float> seg(256, 0.5F);
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 8; ++i) {
    process_block(state, *c, seg, seg.size());
    repair(state);
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

// A run of bands (the bus runner's path) against process_block band after band, bit for
// bit in outputs and states: runs of 1 to 17 bands (odd and even counts, more than one
// run's worth), segments shorter and longer than the run, a NaN in one channel, and a
// silent tail whose states decay through the flush floor.
class EqRuns : public testing::TestWithParam<tarvik_test::cpu_forms::Form> {};

TEST_P(EqRuns, MatchBandAfterBandBitForBit) {
  namespace cf = tarvik_common::cpu_form;
  if (!cf::supported(GetParam())) {
    GTEST_SKIP() << "this processor does not run " << cf::name(GetParam());
  }
  const tarvik_test::cpu_forms::Scope form(GetParam());
  std::vector<float> input = fx::noise(2 * 3000, 5, 1.0F);
  input.resize(2 * 6000, 0.0F);
  std::vector<float> with_nan = input;
  with_nan[2 * 1000 + 1] = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t count : {1, 2, 3, 4, 5, 16, 17}) {
    std::vector<BiquadCoeffs> coeffs;
    for (std::size_t b = 0; b < count; ++b) {
      coeffs.push_back(*design(static_cast<int>(b % 3), 48000, 50.0 * std::pow(1.5, static_cast<double>(b)),
                               b % 2 == 0 ? 9.0 : -12.0, 0.7 + 0.3 * static_cast<double>(b % 4)));
    }
    for (const std::vector<float>* signal : {&input, &with_nan}) {
      for (std::size_t split = 0; split < fx::splits().size(); ++split) {
        SCOPED_TRACE(testing::Message() << count << " bands, split " << fx::splits()[split].name
                                        << (signal == &with_nan ? ", a NaN" : ""));
        std::vector<float> expected = *signal;
        std::vector<EqState> one_by_one(count);
        std::vector<float> actual = *signal;
        std::vector<EqState> runs(count);
        std::vector<tarvik_engine_host::eq_biquad::BandRef> refs;
        for (std::size_t b = 0; b < count; ++b) {
          refs.push_back({&runs[b], &coeffs[b]});
        }
        fx::in_segments(expected, fx::splits()[split], [&](std::span<float> seg, std::size_t n) {
          for (std::size_t b = 0; b < count; ++b) {
            process_block(one_by_one[b], coeffs[b], seg, n);
          }
        });
        fx::in_segments(actual, fx::splits()[split], [&](std::span<float> seg, std::size_t n) {
          tarvik_engine_host::eq_biquad::process_bands(refs, seg, n);
        });
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
          mismatches += bits(actual[i]) != bits(expected[i]) && !(std::isnan(actual[i]) && std::isnan(expected[i]));
        }
        EXPECT_EQ(mismatches, 0U);
        for (std::size_t b = 0; b < count; ++b) {
          for (std::size_t ch = 0; ch < 2; ++ch) {
            const auto& want = one_by_one[b].channels[ch];
            const auto& got = runs[b].channels[ch];
            EXPECT_TRUE(std::memcmp(&want, &got, sizeof want) == 0 || (std::isnan(want.z1) && std::isnan(got.z1)))
                << "band " << b << " channel " << ch;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, EqRuns, testing::ValuesIn(tarvik_test::cpu_forms::kForms),
                         [](const auto& info) { return tarvik_test::cpu_forms::form_name(info.param); });

}  // namespace TARVIK_UNITY_ID
}  // namespace
