// Plate reverb: buffer words and fit over rates, the full tank's loop time and the tank
// choice, crossfades to the small tank and their turn-back over rates and segment splits,
// the low band's decay slope measured by scipy, mix 0, settle and allocation-free blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "reverb.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::reverb::processor::Mode;
using tarvik_engine_host::reverb::processor::ReverbState;
using tarvik_engine_host::reverb::tuning::ReverbCoeffs;
using tarvik_engine_host::reverb::tuning::Tank;
namespace fx = tarvik_test::effect_blocks;

ReverbCoeffs plate(std::uint32_t rate, double decay, double mix = 30) {
  return *ReverbCoeffs::with_low_band(rate, decay, 0.01, 50, mix, 1, 250);
}

std::vector<float> noise(std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
  std::vector<float> out(2 * frames);
  for (float& v : out) {
    v = dist(gen);
  }
  return out;
}

TEST(Reverb, WordsNeededAndFit) {
  struct Row {
    std::uint32_t rate;
    std::uint64_t needed;
    std::uint64_t pooled;
    bool fits;
  };
  for (const Row& r : {Row{48000, 48148, 192000, true}, Row{44100, 44236, 176400, true},
                       Row{96000, 96296, 384000, true}, Row{7, 27, 28, true}, Row{6, 27, 24, false}}) {
    SCOPED_TRACE(r.rate);
    EXPECT_EQ(ReverbCoeffs::words_needed_at(r.rate), r.needed);
    EXPECT_EQ(ReverbCoeffs::pooled_words(r.rate), r.pooled);
    EXPECT_EQ(ReverbCoeffs::fits(r.rate), r.fits);
  }
  EXPECT_FALSE(ReverbCoeffs::fits(0));
  for (const std::uint32_t rate : fx::kRates) {
    EXPECT_EQ(plate(rate, 1.5).words_needed, ReverbCoeffs::words_needed_at(rate));
  }
}

TEST(Reverb, LoopTimeChoosesTheTank) {
  const ReverbCoeffs c = plate(48000, 1.5);
  EXPECT_NEAR(c.full.loop_time, 0.7253958, 5e-8);
  EXPECT_EQ(c.tank, Tank::full);
  EXPECT_EQ(plate(48000, 1.46).tank, Tank::full);
  EXPECT_EQ(plate(48000, 1.45).tank, Tank::small);
  EXPECT_EQ(c.crossfade_length, 480U);
  EXPECT_EQ(plate(44100, 1.5).crossfade_length, 441U);
  // Taps scale like the lines: the first left tap, 266 samples at 29,761 Hz, is 429 at 48 kHz.
  EXPECT_EQ(c.full.taps[0].delay, 429U);
  EXPECT_EQ(c.small.taps[0].delay, 27U);
  for (const auto* geo : {&c.full, &c.small}) {
    for (const auto& tap : geo->taps) {
      EXPECT_LT(tap.delay, tap.line_length);
    }
  }
  // The layout: predelay, then the full tank, then the small one, end to end.
  EXPECT_EQ(c.predelay.length, 9601U);
  EXPECT_EQ(c.full.first_word, 9601U);
  EXPECT_EQ(c.small.first_word, c.full.end_word);
  EXPECT_EQ(c.small.end_word, c.words_needed);
}

TEST(Reverb, ClampsAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ReverbCoeffs::with_low_band(0, 1.5, 0, 50, 30, 1, 250));
  for (int i = 0; i < 6; ++i) {
    double a[6] = {1.5, 0, 50, 30, 1, 250};
    a[i] = nan;
    EXPECT_FALSE(ReverbCoeffs::with_low_band(48000, a[0], a[1], a[2], a[3], a[4], a[5])) << i;
  }
  // At 100 Hz the small tank's taps are not shorter than its lines; 7 Hz fits the buffer
  // but its geometry is refused too.
  EXPECT_FALSE(ReverbCoeffs::with_low_band(100, 1.5, 0, 50, 30, 1, 250));
  EXPECT_FALSE(ReverbCoeffs::with_low_band(7, 1.5, 0, 50, 30, 1, 250));
  EXPECT_TRUE(ReverbCoeffs::with_low_band(8000, 1.5, 0, 50, 30, 1, 250));

  const auto wild = ReverbCoeffs::with_low_band(48000, 99, 3, 400, 250, 9, 5000);
  const auto edge = ReverbCoeffs::with_low_band(48000, 10, 0.2, 100, 100, 4, 1000);
  ASSERT_TRUE(wild && edge);
  EXPECT_EQ(wild->full.g, edge->full.g);
  EXPECT_EQ(wild->full.g_low, edge->full.g_low);
  EXPECT_EQ(wild->predelay_target, 9600.0);
  EXPECT_EQ(wild->mix, 1.0);
  EXPECT_EQ(wild->crossover_frequency, 1000.0);
  EXPECT_DOUBLE_EQ(wild->damping_cutoff, 500.0);  // damping 100 %
  EXPECT_EQ(plate(48000, 1.5).predelay_target, 480.0);
  EXPECT_DOUBLE_EQ(ReverbCoeffs::with_low_band(48000, 1.5, 0, 0, 30, 1, 250)->damping_cutoff, 20000.0);
}

// Runs `frames` frames of noise through the reverb in the split's segments.
void run(ReverbState& state, const ReverbCoeffs& c, std::vector<float>& buffer, std::size_t frames,
         const fx::Split& split, unsigned seed) {
  std::vector<float> signal = noise(frames, seed);
  fx::in_segments(signal, split, [&](std::span<float> seg, std::size_t count) {
    state.process_block(c, buffer, seg, count);
    EXPECT_FALSE(state.settle());
  });
}

class ReverbCrossfade : public testing::TestWithParam<fx::Case> {};

TEST_P(ReverbCrossfade, ReachesTheSmallTankAndTurnsBack) {
  const auto [rate, s] = GetParam();
  const fx::Split& split = fx::splits()[s];
  const ReverbCoeffs full = plate(rate, 1.5);
  const ReverbCoeffs small = plate(rate, 1.0);
  ASSERT_EQ(full.tank, Tank::full);
  ASSERT_EQ(small.tank, Tank::small);
  const std::uint32_t big_c = full.crossfade_length;
  std::vector<float> buffer(ReverbCoeffs::pooled_words(rate), 0.0F);

  ReverbState state;
  run(state, full, buffer, 1000, split, 1);
  EXPECT_EQ(state.mode, Mode::running);
  EXPECT_EQ(state.current, Tank::full);

  // Exactly C crossfade frames reach the small tank.
  run(state, small, buffer, big_c - 1, split, 2);
  EXPECT_EQ(state.mode, Mode::crossfading);
  EXPECT_EQ(state.position, big_c - 1);
  run(state, small, buffer, 1, split, 3);
  EXPECT_EQ(state.mode, Mode::running);
  EXPECT_EQ(state.current, Tank::small);

  // Back to the full tank, turned around after k frames: it resumes from C - k and
  // finishes after k more.
  const std::uint32_t k = big_c / 4 + 3;
  run(state, full, buffer, k, split, 4);
  EXPECT_EQ(state.mode, Mode::crossfading);
  EXPECT_EQ(state.target, Tank::full);
  EXPECT_EQ(state.position, k);
  run(state, small, buffer, 1, split, 5);
  EXPECT_EQ(state.target, Tank::small);
  EXPECT_EQ(state.current, Tank::full);
  EXPECT_EQ(state.position, big_c - k + 1);
  run(state, small, buffer, k - 2, split, 6);
  EXPECT_EQ(state.mode, Mode::crossfading);
  run(state, small, buffer, 1, split, 7);
  EXPECT_EQ(state.mode, Mode::running);
  EXPECT_EQ(state.current, Tank::small);
}

INSTANTIATE_TEST_SUITE_P(RatesAndSplits, ReverbCrossfade, testing::ValuesIn(fx::all_cases()),
                         [](const auto& info) { return fx::case_name(info.param); });

TEST(Reverb, CrossfadeTurnedBackAtZeroKeepsTheOutgoingTank) {
  const ReverbCoeffs full = plate(48000, 1.5);
  const ReverbCoeffs small = plate(48000, 1.0);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
  ReverbState state;
  run(state, full, buffer, 100, fx::splits()[0], 1);
  state.process_block(small, buffer, std::span<float>(), 0);  // no frame: nothing happens
  EXPECT_EQ(state.mode, Mode::running);
  state.mode = Mode::crossfading;  // a crossfade that has not advanced yet
  state.target = Tank::small;
  state.position = 0;
  run(state, full, buffer, 1, fx::splits()[0], 2);
  EXPECT_EQ(state.mode, Mode::running);
  EXPECT_EQ(state.current, Tank::full);
}

// A crossfade starts from the outgoing tank's own output (weight 0 on the incoming tank), so
// switching tanks never jumps.
TEST(Reverb, CrossfadeStartsFromTheOutgoingTank) {
  const ReverbCoeffs full = plate(48000, 1.5, 100);
  const ReverbCoeffs small = plate(48000, 1.0, 100);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
  ReverbState state;
  run(state, full, buffer, 48000, fx::splits()[0], 11);
  std::vector<float> kept_buffer = buffer;
  ReverbState kept = state;
  const std::vector<float> input = noise(1, 12);
  std::vector<float> switched = input;
  std::vector<float> continued = input;
  state.process_block(small, buffer, switched, switched.size());
  kept.process_block(full, kept_buffer, continued, continued.size());
  EXPECT_EQ(state.mode, Mode::crossfading);
  EXPECT_NE(continued[0], 0.0F);
  EXPECT_EQ(switched, continued);
}

// The low band: below the crossover the tail decays lowDecay times slower. scipy measures
// the decay slopes (dB/s) of the tail around 60 Hz and around 2 kHz.
TEST(Reverb, LowBandDecaysSlower) {
  const std::uint32_t rate = 48000;
  const auto c = ReverbCoeffs::with_low_band(rate, 2.0, 0, 0, 100, 2, 250);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->tank, Tank::full);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(rate), 0.0F);
  const std::size_t burst = rate / 2;
  std::vector<float> signal(2 * (burst + 2 * rate), 0.0F);
  const std::vector<float> excitation = noise(burst, 9);
  std::copy(excitation.begin(), excitation.end(), signal.begin());
  ReverbState state;
  fx::in_segments(signal, fx::splits()[0], [&](std::span<float> seg, std::size_t count) {
    state.process_block(*c, buffer, seg, count);
  });
  tarvik_test::TempDir dir;
  fx::write_f32(dir / "tail.f32", std::vector<float>(signal.begin() + 2 * burst, signal.end()));
  fx::run_python(dir.path(), R"PY(
import numpy as np
from scipy.signal import stft
x = np.fromfile('tail.f32', dtype=np.float32).reshape(-1, 2).astype(np.float64)
fs = 48000
f, t, z = stft(x.T, fs=fs, nperseg=8192, noverlap=6144)
p = (np.abs(z) ** 2).sum(axis=0)
sel = (t >= 0.2) & (t <= 1.4)
def slope(lo, hi):
    band = p[(f >= lo) & (f <= hi)].sum(axis=0)
    db = 10 * np.log10(band[sel])
    return np.polyfit(t[sel], db, 1)[0]
np.array([slope(40, 80), slope(1500, 2500)]).tofile('slopes.f64')
)PY");
  const auto slopes = fx::read_f64(dir / "slopes.f64");
  ASSERT_EQ(slopes.size(), 2U);
  EXPECT_LT(slopes[0], 0.0);
  EXPECT_NEAR(slopes[1] / slopes[0], 2.0, 0.4)
      << "low " << slopes[0] << " dB/s, high " << slopes[1] << " dB/s";
  // 60 dB over the 2 s decay above the crossover (the decay diffusers' dispersion keeps
  // some modes ringing longer: about -27 dB/s is measured).
  EXPECT_NEAR(slopes[1], -30.0, 6.0);
}

TEST(Reverb, MixZeroLeavesSamplesWhileTheTankRuns) {
  const ReverbCoeffs c = plate(48000, 1.5, 0);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
  const std::vector<float> input = noise(4800, 4);
  std::vector<float> signal = input;
  ReverbState state;
  fx::in_segments(signal, fx::splits()[1], [&](std::span<float> seg, std::size_t count) {
    state.process_block(c, buffer, seg, count);
  });
  EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(float)), 0);
  EXPECT_EQ(state.t, 4800U);
  EXPECT_NE(state.last_output[0], 0.0F);
}

// The reverb sums its input to mono: left-only and right-only input give the same output.
TEST(Reverb, InputIsSummedToMono) {
  const ReverbCoeffs c = plate(48000, 1.5, 100);
  std::vector<float> a(2 * 2048, 0.0F);
  std::vector<float> b(2 * 2048, 0.0F);
  a[0] = 1.0F;
  b[1] = 1.0F;
  for (auto* sig : {&a, &b}) {
    std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
    ReverbState state;
    state.process_block(c, buffer, *sig, sig->size());
  }
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  EXPECT_NE(std::count(a.begin(), a.end(), 0.0F), static_cast<std::ptrdiff_t>(a.size()));
}

TEST(Reverb, SettleResetsANonFiniteState) {
  const ReverbCoeffs c = plate(48000, 1.5, 50);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
  ReverbState state;
  std::vector<float> seg = noise(128, 5);
  seg[6] = std::numeric_limits<float>::quiet_NaN();  // never written into the buffer
  state.process_block(c, buffer, seg, seg.size());
  EXPECT_FALSE(state.settle());
  for (const float v : buffer) {
    ASSERT_TRUE(std::isfinite(v));
  }
  state.tanks[1].in_tank_low[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(state.settle());
  EXPECT_EQ(state.mode, Mode::fresh);
  EXPECT_EQ(state.t, 0U);
  EXPECT_FALSE(state.predelay_set);
  EXPECT_EQ(state.tanks[1].in_tank_low[1], 0.0);
  // A buffer smaller than the words needed: nothing happens.
  std::vector<float> short_buffer(c.words_needed - 1, 0.0F);
  seg = noise(128, 6);
  const std::vector<float> before = seg;
  state.process_block(c, short_buffer, seg, seg.size());
  EXPECT_EQ(state.mode, Mode::fresh);
  EXPECT_EQ(seg, before);
}

TEST(Reverb, BlocksNeverAllocate) {
  const ReverbCoeffs full = plate(48000, 1.5);
  const ReverbCoeffs small = plate(48000, 1.0);
  std::vector<float> buffer(ReverbCoeffs::pooled_words(48000), 0.0F);
  std::vector<float> seg = noise(128, 8);
  ReverbState state;
  tarvik_test::alloc_probe::Probe probe;
  for (int i = 0; i < 12; ++i) {
    state.process_block(i < 4 || i > 8 ? full : small, buffer, seg, seg.size());  // two crossfades
    state.settle();
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
