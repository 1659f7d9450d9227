// Delay: the longest delay reads F - 1 frames back over rates and segment splits,
// ping-pong alternation, the 10 ms glide, echo filters checked by scipy, clamps and
// refusals, the repairs and allocation-free blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "delay.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::delay::buffer_frames;
using tarvik_engine_host::delay::DelayCoeffs;
using tarvik_engine_host::delay::DelayState;
namespace fx = tarvik_test::effect_blocks;

std::size_t first_nonzero(const std::vector<float>& interleaved, std::size_t channel) {
  for (std::size_t f = 0; f < interleaved.size() / 2; ++f) {
    if (interleaved[2 * f + channel] != 0.0F) {
      return f;
    }
  }
  return std::numeric_limits<std::size_t>::max();
}

class DelayImpulse : public testing::TestWithParam<fx::Case> {};

// 2 s at rate fs: the buffer holds F = ceil(2 fs) frames, so the echo is F - 1 frames late.
TEST_P(DelayImpulse, TwoSecondsReadsFMinusOneBack) {
  const auto [rate, split] = GetParam();
  const auto c = DelayCoeffs::new_coeffs(rate, false, 2, 0, 20000, 20, 100);
  ASSERT_TRUE(c);
  const std::uint64_t big_f = buffer_frames(rate);
  std::vector<float> buffer(2 * big_f, 0.0F);
  std::vector<float> signal(2 * (big_f + 16), 0.0F);
  signal[0] = 1.0F;
  signal[1] = 1.0F;
  DelayState state;
  fx::in_segments(signal, fx::splits()[split], [&](std::span<float> seg, std::size_t count) {
    state.process_block(*c, buffer, seg, count);
    EXPECT_FALSE(state.repair(buffer));
  });
  EXPECT_EQ(first_nonzero(signal, 0), big_f - 1);
  EXPECT_EQ(first_nonzero(signal, 1), big_f - 1);
  if (rate == 48000) {
    EXPECT_EQ(big_f - 1, 95999U);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndSplits, DelayImpulse, testing::ValuesIn(fx::all_cases()),
                         [](const auto& info) { return fx::case_name(info.param); });

// Whichever side the impulse enters, the first echo sounds on the left, the second on the
// right.
TEST(Delay, PingPongAlternatesStartingLeft) {
  for (const std::size_t side : {0U, 1U}) {
    SCOPED_TRACE(side);
    const auto c = DelayCoeffs::new_coeffs(48000, true, 0.1, 50, 20000, 20, 100);
    std::vector<float> buffer(2 * buffer_frames(48000), 0.0F);
    std::vector<float> signal(2 * 12000, 0.0F);
    signal[side] = 1.0F;
    DelayState state;
    fx::in_segments(signal, fx::splits()[1], [&](std::span<float> seg, std::size_t count) {
      state.process_block(*c, buffer, seg, count);
    });
    EXPECT_EQ(first_nonzero(signal, 0), 4800U);
    EXPECT_EQ(first_nonzero(signal, 1), 9600U);
  }
}

TEST(Delay, LengthGlidesOverTenMilliseconds) {
  const auto short_delay = DelayCoeffs::new_coeffs(48000, false, 0.25, 30, 20000, 20, 50);
  const auto long_delay = DelayCoeffs::new_coeffs(48000, false, 0.5, 30, 20000, 20, 50);
  std::vector<float> buffer(2 * buffer_frames(48000), 0.0F);
  std::vector<float> seg(2 * 100, 0.1F);
  DelayState state;
  for (int i = 0; i < 10; ++i) {
    state.process_block(*short_delay, buffer, seg, seg.size());
  }
  EXPECT_EQ(state.length, 12000.0);  // the first frame took the target as it is
  double previous = state.length;
  std::vector<float> one(2, 0.1F);
  for (int f = 0; f < 480; ++f) {
    state.process_block(*long_delay, buffer, one, one.size());
    EXPECT_LT(state.length - previous, 12000.0 / 400);  // no jump
    previous = state.length;
  }
  // 480 frames is one time constant at 48 kHz: 1 - 1/e of the 12,000-frame step.
  EXPECT_NEAR((state.length - 12000.0) / 12000.0, 1.0 - std::exp(-1.0), 1e-9);
}

TEST(Delay, ClampsAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(DelayCoeffs::new_coeffs(0, false, 0.5, 30, 8000, 100, 50));
  EXPECT_FALSE(DelayCoeffs::new_coeffs(20, false, 0.5, 30, 8000, 100, 50));
  for (int i = 0; i < 5; ++i) {
    double a[5] = {0.5, 30, 8000, 100, 50};
    a[i] = nan;
    EXPECT_FALSE(DelayCoeffs::new_coeffs(48000, false, a[0], a[1], a[2], a[3], a[4])) << i;
  }
  const auto c = DelayCoeffs::new_coeffs(48000, true, 5, 100, 30000, 5, 150);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->length, 96000.0);
  EXPECT_DOUBLE_EQ(c->feedback, 0.912);
  EXPECT_EQ(c->mix, 1.0);
  EXPECT_TRUE(c->ping_pong);
  EXPECT_EQ(c->high_pass, DelayCoeffs::new_coeffs(48000, true, 1, 0, 20000, 20, 0)->high_pass);
  EXPECT_EQ(c->low_pass, DelayCoeffs::new_coeffs(48000, true, 1, 0, 20000, 20, 0)->low_pass);
  EXPECT_EQ(DelayCoeffs::new_coeffs(48000, false, 0, 0, 8000, 100, 50)->length, 48.0);
  // A low cut above the high cut is allowed.
  EXPECT_TRUE(DelayCoeffs::new_coeffs(48000, false, 0.5, 30, 1000, 2000, 50));

  // 0 s is one frame at most 1 ms: the read delay is never shorter than one frame.
  const auto tiny = DelayCoeffs::new_coeffs(100, false, 0, 0, 20000, 20, 100);
  std::vector<float> buffer(2 * buffer_frames(100), 0.0F);
  std::vector<float> signal(8, 0.0F);
  signal[0] = 1.0F;
  DelayState state;
  state.process_block(*tiny, buffer, signal, signal.size());
  EXPECT_EQ(signal[0], 0.0F);
  EXPECT_NE(signal[2], 0.0F);
}

// scipy: the echo filters are second-order Butterworth sections (-3.01 dB at the cutoff),
// the high-pass flat at Nyquist and the low-pass flat at DC.
TEST(Delay, EchoFiltersAgainstScipy) {
  std::vector<double> rows;
  for (const std::uint32_t rate : fx::kRates) {
    for (const auto& [low_cut, high_cut] :
         {std::pair{20.0, 20000.0}, std::pair{500.0, 8000.0}, std::pair{2000.0, 1000.0}}) {
      const auto c = DelayCoeffs::new_coeffs(rate, false, 0.5, 30, high_cut, low_cut, 50);
      ASSERT_TRUE(c);
      rows.insert(rows.end(), {static_cast<double>(rate), low_cut, high_cut});
      rows.insert(rows.end(), c->high_pass.begin(), c->high_pass.end());
      rows.insert(rows.end(), c->low_pass.begin(), c->low_pass.end());
    }
  }
  tarvik_test::TempDir dir;
  fx::write_f64(dir / "rows.f64", rows);
  fx::run_python(dir.path(), R"PY(
import math
import numpy as np
from scipy.signal import freqz
rows = np.fromfile('rows.f64').reshape(-1, 13)
out = []
for r in rows:
    fs, lo, hi = r[0], r[1], r[2]
    hp, lp = r[3:8], r[8:13]
    _, h = freqz(hp[:3], [1.0, hp[3], hp[4]], worN=np.array([2 * math.pi * lo / fs, math.pi]))
    _, l = freqz(lp[:3], [1.0, lp[3], lp[4]], worN=np.array([2 * math.pi * hi / fs, 0.0]))
    out += list(20 * np.log10(np.abs(h))) + list(20 * np.log10(np.abs(l)))
np.array(out).tofile('gains.f64')
)PY");
  const auto gains = fx::read_f64(dir / "gains.f64");
  ASSERT_EQ(gains.size(), rows.size() / 13 * 4);
  for (std::size_t i = 0; i < gains.size() / 4; ++i) {
    SCOPED_TRACE(testing::Message() << "rate " << rows[i * 13] << " low " << rows[i * 13 + 1] << " high "
                                    << rows[i * 13 + 2]);
    EXPECT_NEAR(gains[i * 4 + 0], -3.0103, 0.02);  // high-pass at the low cut
    EXPECT_NEAR(gains[i * 4 + 1], 0.0, 0.01);      // high-pass at Nyquist
    EXPECT_NEAR(gains[i * 4 + 2], -3.0103, 0.02);  // low-pass at the high cut
    EXPECT_NEAR(gains[i * 4 + 3], 0.0, 0.01);      // low-pass at DC
  }
}

TEST(Delay, NonFiniteInputNeverEntersTheLineAndStatesAreRepaired) {
  const auto c = DelayCoeffs::new_coeffs(48000, false, 0.001, 50, 20000, 20, 100);
  std::vector<float> buffer(2 * buffer_frames(48000), 0.0F);
  std::vector<float> seg(256, 0.0F);
  seg[0] = std::numeric_limits<float>::quiet_NaN();
  seg[1] = std::numeric_limits<float>::infinity();
  DelayState state;
  state.process_block(*c, buffer, seg, seg.size());
  for (std::size_t i = 2; i < seg.size(); ++i) {
    EXPECT_EQ(seg[i], 0.0F) << i;  // the echo of the bad frame is silence
  }
  EXPECT_FALSE(state.repair(buffer));

  std::fill(seg.begin(), seg.end(), 0.5F);
  state.process_block(*c, buffer, seg, seg.size());
  state.low_pass[1].z2 = std::numeric_limits<double>::quiet_NaN();
  state.length = std::numeric_limits<double>::quiet_NaN();
  state.process_block(*c, buffer, seg, seg.size());  // runs without undefined behaviour
  EXPECT_TRUE(state.repair(buffer));
  EXPECT_FALSE(state.length_set);
  EXPECT_EQ(state.write_position, 0U);
  for (const float v : buffer) {
    ASSERT_EQ(v, 0.0F);
  }
}

TEST(Delay, NothingHappensWithoutABufferOrAFrame) {
  const auto c = DelayCoeffs::new_coeffs(48000, false, 0.001, 50, 20000, 20, 100);
  std::vector<float> small(3, 0.0F);
  std::vector<float> seg(256, 0.5F);
  DelayState state;
  state.process_block(*c, small, seg, seg.size());
  state.process_block(*c, std::span<float>(seg).first(4), seg, 1);
  EXPECT_FALSE(state.length_set);
  for (const float v : seg) {
    EXPECT_EQ(v, 0.5F);
  }
}

TEST(Delay, BlocksNeverAllocate) {
  const auto c = DelayCoeffs::new_coeffs(48000, true, 0.3, 60, 8000, 100, 40);
  std::vector<float> buffer(2 * buffer_frames(48000), 0.0F);
  std::vector<float> seg(256, 0.5F);
  DelayState state;
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 8; ++i) {
    state.process_block(*c, buffer, seg, seg.size());
    state.repair(buffer);
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
