// The "ora" voice core: unison layout, the cutoff table and filter, oscillator pitch,
// envelopes, and a table of every parameter at its extremes that must never leave a
// non-finite or subnormal value in a buffer, with or without FTZ/DAZ.
#include "ora_voice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ora_filter.hpp"
#include "ora_params.hpp"
#include "ora_synth.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using ora_filter::OraFilter;
using ora_filter::OraFilterSettings;
using ora_voice::OraEnvelope;
using ora_voice::OraUnisonChain;
using ora_voice::OraVoiceParams;
using ora_voice::OraVoiceScratch;
using ora_voice::Stage;

// Returns a new snapshot by value, so a test can overwrite slots without carrying the change into
// its next case.
ora_params::OraSnapshot defaults() {
  return ora_params::OraSnapshot{ora_params::manifest::parsed()->defaults};
}

OraVoiceParams default_params() { return ora_synth::voice_params(defaults(), 0.0F); }

// Works on the 8 exponent bits: 0 means zero or subnormal, 0xFF means infinity or NaN. For example
// 1e-40F has exponent 0 but is not zero, so it is rejected. The zero comparison itself would
// accept a subnormal while DAZ is on, so this must be called in the normal floating-point mode.
bool clean(float v) {
  const std::uint32_t e = (std::bit_cast<std::uint32_t>(v) >> 23) & 0xFFU;
  return v == 0.0F || (e != 0 && e != 0xFFU);
}

TEST(OraUnison, LayoutPlacesAndDetunesVoices) {
  OraUnisonChain chain(48000.0);
  OraVoiceParams p = default_params();
  p.unison_count = 1.0F;
  chain.lay_out(p, false, 60.0, 1.0);
  EXPECT_EQ(chain.voice_count(), 1U);
  // A lone voice sits in the centre at equal power: each gain is sqrt(1/2), so the squares add up
  // to 1.
  EXPECT_EQ(chain.voice(0).left_gain, 0.7071067811865476);
  EXPECT_EQ(chain.voice(0).right_gain, 0.7071067811865475);
  EXPECT_EQ(chain.voice(0).detune, 0.0);

  // Full spread puts the two voices hard left and hard right, and the detune amount is applied
  // symmetrically, as -15 and +15.
  p.unison_count = 2.0F;
  p.unison_spread = 1.0F;
  p.unison_detune = 15.0F;
  chain.lay_out(p, false, 60.0, 1.0);
  ASSERT_EQ(chain.voice_count(), 2U);
  EXPECT_NEAR(chain.voice(0).left_gain, 1.0, 1e-12);
  EXPECT_NEAR(chain.voice(0).right_gain, 0.0, 1e-12);
  EXPECT_NEAR(chain.voice(1).left_gain, 0.0, 1e-12);
  EXPECT_NEAR(chain.voice(1).right_gain, 1.0, 1e-12);
  EXPECT_EQ(chain.voice(0).detune, -15.0);
  EXPECT_EQ(chain.voice(1).detune, 15.0);

  // A fractional count goes to the nearest whole voice, with the half going up: 2.5 gives 3 and
  // 1.4 gives 1. Going from 3 voices down to 1 also proves that voices used by the earlier layout
  // are switched off again.
  for (const auto& [count, voices] : {std::pair{2.5F, 3U}, std::pair{1.4F, 1U}, std::pair{7.0F, 7U}}) {
    p.unison_count = count;
    chain.lay_out(p, false, 60.0, 1.0);
    EXPECT_EQ(chain.voice_count(), voices) << count;
    for (std::size_t i = 0; i < OraUnisonChain::kVoices; ++i) {
      EXPECT_EQ(chain.voice(i).active(), i < voices) << count << " voice " << i;
    }
  }
}

TEST(OraFilter, CutoffTableAndQ) {
  OraFilter filter(48000.0);
  // Compared exactly, so even a change in the last bit of the table's arithmetic shows up here.
  EXPECT_EQ(filter.table(0), 19.999999999999996);
  // The top entry is 0.4999 of the sample rate, 0.4999 * 48000 = 23995.2, which stays just below
  // the Nyquist limit of 24000 Hz.
  EXPECT_NEAR(filter.table(511), 23995.2, 1e-9);
  // A rate of zero or NaN falls back to 48000, so the table never holds NaN from a bad device
  // rate.
  EXPECT_EQ(OraFilter(0.0).sample_rate(), 48000.0);
  EXPECT_NEAR(OraFilter(std::nan("")).table(511), 23995.2, 1e-9);

  // The coefficients at step 0 reveal the Q the filter designed with.
  const auto alpha_for = [](double resonance, std::uint32_t stages) {
    OraFilter f(48000.0);
    const std::vector<float> in(4, 0.0F);
    std::vector<float> out(4);
    const std::vector<float> cutoff(4, 0.0F);
    f.process(in, out, cutoff, OraFilterSettings{resonance, stages, 0});
    const double a2 = f.coefficients().a2;  // (1 - alpha) / (1 + alpha)
    // Inverts the a2 formula to get alpha back. With alpha 0.25, a2 is 0.75 / 1.25 = 0.6, and 0.4
    // / 1.6 gives 0.25 again.
    return (1.0 - a2) / (1.0 + a2);
  };
  const double w = 2.0 * std::numbers::pi * 19.999999999999996 / 48000.0;
  // In this design alpha = sin(w) / (2Q), so the same expression solved for Q reads it back. Full
  // resonance over four stages comes out as 1 / (4 * sqrt(2)), about 0.1768 per stage.
  const double q_slope4 = std::sin(w) / (2.0 * alpha_for(1.0, 4));
  EXPECT_NEAR(q_slope4, 0.17677669529663687, 1e-12);
  // Zero resonance becomes a Q of 0.0001 and not 0, which keeps the division by Q finite.
  EXPECT_NEAR(std::sin(w) / (2.0 * alpha_for(0.0, 1)), 0.0001, 1e-12);
}

TEST(OraFilter, LowPassGainAtItsTableFrequencyIsQ) {
  for (const double q : {0.5, 0.7071, 2.0}) {
    OraFilter filter(48000.0);
    const std::size_t step = 330;
    const double f = filter.table(step);
    const std::size_t n = 96000;
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 48000.0));
    }
    std::vector<float> out(n);
    // The half step aims at the middle of table cell 330: 330.5 / 511 scaled back by 511 truncates
    // to 330, and float rounding cannot push it into a neighbouring cell.
    const std::vector<float> cutoff(n, static_cast<float>((static_cast<double>(step) + 0.5) / 511.0));
    filter.process(in, out, cutoff, OraFilterSettings{q, 1, 0});
    double sum = 0.0;
    // Only the second half is measured, after the filter's start-up transient has died away.
    for (std::size_t i = n / 2; i < n; ++i) {
      sum += static_cast<double>(out[i]) * out[i];
    }
    // A sine of amplitude A has a mean square of A * A / 2, hence the factor 2. At Q 2 the 0.5
    // input should come out with amplitude 1.0.
    const double amplitude = std::sqrt(2.0 * sum / static_cast<double>(n / 2));
    EXPECT_NEAR(amplitude / 0.5, q, q * 0.001) << "Q " << q << " at " << f << " Hz";
  }
}

TEST(OraFilter, BlowUpClearsTheStagesAndShrinkingZeroesUnusedOnes) {
  OraFilter filter(48000.0);
  const std::vector<float> cutoff(1, 0.5F);
  std::vector<float> out(1);
  bool seen = false;
  // One-sample blocks let the stage state be read after each sample, so the exact sample of the
  // reset can be caught. The loop limit only ends the test if no reset comes.
  for (int i = 0; i < 20000 && !seen; ++i) {
    const std::vector<float> in(1, 20.0F);  // DC gain 1: the output climbs past 10
    filter.process(in, out, cutoff, OraFilterSettings{0.5, 2, 0});
    // With a constant input of 20, exact zeros in both stages can only come from a reset. The
    // output of that same sample must be zero too, so the oversized value never leaves the filter.
    if (filter.stage_state(0)[0] == 0.0 && filter.stage_state(1)[0] == 0.0 && i > 0) {
      seen = true;
      EXPECT_EQ(out[0], 0.0F);
      EXPECT_EQ(filter.stage_state(0), (std::array<double, 2>{0.0, 0.0}));
      EXPECT_EQ(filter.stage_state(1), (std::array<double, 2>{0.0, 0.0}));
    }
  }
  EXPECT_TRUE(seen);

  OraFilter shrink(48000.0);
  const std::vector<float> ones(64, 1.0F);
  const std::vector<float> cut(64, 0.3F);
  std::vector<float> o(64);
  // Run four stages first so that the last one holds state. Dropping to two must zero stages 2 and
  // 3, or old state would sound when they are used again, while stage 1 stays in use and keeps its
  // own.
  shrink.process(ones, o, cut, OraFilterSettings{0.5, 4, 0});
  EXPECT_NE(shrink.stage_state(3)[0], 0.0);
  shrink.process(ones, o, cut, OraFilterSettings{0.5, 2, 0});
  EXPECT_EQ(shrink.stage_state(2), (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(shrink.stage_state(3), (std::array<double, 2>{0.0, 0.0}));
  EXPECT_NE(shrink.stage_state(1)[0], 0.0);
}

TEST(OraVoice, PitchAndIncrementCap) {
  OraVoiceParams p = default_params();
  p.osc_a_waveform = 2.0F;  // sine
  p.osc_a_level = 1.0F;
  p.osc_b_level = 0.0F;
  p.filter_type = 4.0F;  // all-pass keeps the frequency
  // A short attack and full sustain keep the tone sounding for the whole second, so that its zero
  // crossings can be counted.
  p.amp_attack = 0.001F;
  p.amp_sustain = 1.0F;
  OraUnisonChain chain(48000.0);
  chain.lay_out(p, false, 69.0, 1.0);
  OraVoiceScratch scratch(128);
  std::vector<float> left(128);
  std::vector<float> right(128);
  std::uint32_t crossings = 0;
  // Zero matches neither sign test below, so the start from silence is not counted as a crossing.
  float previous = 0.0F;
  for (int block = 0; block < 375; ++block) {  // one second
    std::fill(left.begin(), left.end(), 0.0F);
    std::fill(right.begin(), right.end(), 0.0F);
    chain.process(left, right, 128, p, scratch);
    for (const float v : left) {
      if ((previous < 0.0F && v >= 0.0F) || (previous > 0.0F && v <= 0.0F)) {
        ++crossings;
      }
      if (v != 0.0F) {
        previous = v;
      }
    }
  }
  EXPECT_NEAR(chain.voice(0).osc_a.increment, 440.0 / 48000.0, 1e-15);
  // 375 blocks of 128 frames are 48000 samples, one second, and a 440 Hz sine crosses zero twice
  // per cycle. The slack of one covers a crossing at either end.
  EXPECT_NEAR(crossings, 880, 1);

  p.osc_a_octave = 3.0F;
  // Note 127 is about 12544 Hz, and three octaves up make it about 100351 Hz, or 2.09 cycles per
  // sample. The increment must stop at 0.49, just under half a cycle.
  chain.lay_out(p, false, 127.0, 1.0);
  chain.process(left, right, 128, p, scratch);
  EXPECT_EQ(chain.voice(0).osc_a.increment, 0.49);

  // Unlike the filter, which falls back to 48000, the oscillator at rate zero gets an increment of
  // 0, and the chain leaves the buffer silent.
  OraUnisonChain invalid(0.0);
  invalid.lay_out(p, false, 60.0, 1.0);
  std::fill(left.begin(), left.end(), 0.0F);
  invalid.process(left, right, 128, p, scratch);
  EXPECT_EQ(invalid.voice(0).osc_a.increment, 0.0);
  EXPECT_EQ(std::count(left.begin(), left.end(), 0.0F), 128);
}

TEST(OraEnvelope, AttackDecayAndRelease) {
  const double rate = 48000.0;
  OraEnvelope env;
  env.refresh(0.01, 0.1, 0.25, 0.05, rate);
  // The peak and stage are set by hand because no chain lays this envelope out.
  env.peak = 1.0;
  env.stage = Stage::Attack;
  std::vector<float> out(1);
  std::size_t samples = 0;
  while (env.stage == Stage::Attack) {
    env.process(out, 1);
    ++samples;
  }
  // A 0.01 s attack at 48000 Hz is 480 samples, give or take one, and it must end on exactly 1.
  EXPECT_NEAR(static_cast<double>(samples), 0.01 * rate, 1.0);
  EXPECT_EQ(out[0], 1.0F);
  const double s = 0.25;
  for (int i = 0; i < 4800; ++i) {
    env.process(out, 1);
  }
  // 4800 samples are the 0.1 s decay time, which acts as one time constant: the distance above
  // sustain shrinks from 0.75 to 0.75 / e, about 0.276, leaving the value near 0.526.
  EXPECT_NEAR(env.value - s, (1.0 - s) / std::numbers::e, (1.0 - s) / std::numbers::e * 0.001);
  env.stage = Stage::Release;
  float last = 1.0F;
  std::size_t release_samples = 0;
  // The sample limit keeps a release that never ends from hanging the test.
  while (env.stage != Stage::Idle && release_samples < 100000) {
    env.process(out, 1);
    last = out[0];
    ++release_samples;
  }
  EXPECT_EQ(env.stage, Stage::Idle);
  EXPECT_EQ(last, 0.0F);
  // The offset makes the curve reach the threshold in a finite time: about
  // release * ln(1 / 0.0001 * ...) samples, well within 20 time constants.
  EXPECT_LT(release_samples, static_cast<std::size_t>(20 * 0.05 * rate));
}

TEST(OraUnison, SilentVelocityAndKeepLayout) {
  OraVoiceParams p = default_params();
  OraVoiceScratch scratch(128);
  std::vector<float> left(128, 0.0F);
  std::vector<float> right(128, 0.0F);

  OraUnisonChain quiet(48000.0);
  // At this velocity the chain puts out nothing but zeros and is already inactive after one block.
  quiet.lay_out(p, false, 60.0, 0.0001);
  quiet.process(left, right, 128, p, scratch);
  EXPECT_EQ(std::count(left.begin(), left.end(), 0.0F), 128);
  EXPECT_FALSE(quiet.active());

  OraUnisonChain chain(48000.0);
  chain.lay_out(p, false, 60.0, 0.5);
  // 40 blocks, about 107 ms, move the phase, filter and envelope away from their starting values,
  // so that keeping them can be told from resetting them.
  for (int i = 0; i < 40; ++i) {
    chain.process(left, right, 128, p, scratch);
  }
  // A reference, so the checks below see what each new layout did to the same voice.
  const auto& v = chain.voice(0);
  const double phase = v.osc_a.phase;
  const double level = v.amp_env.value;
  const auto filter_state = v.filter.stage_state(0);
  ASSERT_GT(level, 0.0);
  chain.lay_out(p, true, 64.0, 0.9);
  EXPECT_EQ(v.osc_a.phase, phase);
  EXPECT_EQ(v.filter.stage_state(0), filter_state);
  EXPECT_EQ(v.amp_env.value, level);
  EXPECT_EQ(v.amp_env.stage, Stage::Attack);
  // The stage follows from the level already reached: a new peak above it starts an attack, one
  // below it goes straight to decay.
  chain.lay_out(p, true, 64.0, level / 2.0);
  EXPECT_EQ(v.amp_env.stage, Stage::Decay);
  chain.lay_out(p, false, 64.0, 0.9);
  EXPECT_EQ(v.osc_a.phase, 0.0);
  EXPECT_EQ(v.amp_env.value, level);  // envelope levels survive any layout
}

// Every parameter at its min and max at rates 0, 1, 44,100 and 768,000: every sample of the
// synthesiser's output and of a chain's scratch is finite and never subnormal, and FTZ/DAZ
// changes nothing.
std::vector<float> run_case(const ora_params::OraSnapshot& s, double rate,
                            std::vector<float>* scratch_values) {
  ora_synth::OraSynth synth(128, s, rate);
  std::vector<float> left(128);
  std::vector<float> right(128);
  std::vector<float> all;
  const std::uint8_t keys[] = {0, 60, 127};
  for (const std::uint8_t k : keys) {
    synth.note_on(k, s, 1.0);
  }
  // Six blocks with the keys held and six after note-off, so the release is covered as well.
  for (int block = 0; block < 12; ++block) {
    if (block == 6) {
      for (const std::uint8_t k : keys) {
        synth.note_off(k, s);
      }
    }
    synth.process(left, right, 128, s);
    all.insert(all.end(), left.begin(), left.end());
    all.insert(all.end(), right.begin(), right.end());
  }
  OraUnisonChain chain(rate);
  OraVoiceScratch scratch(128);
  const OraVoiceParams p = ora_synth::voice_params(s, 1.0F);
  chain.lay_out(p, false, 127.0, 1.0);
  for (int block = 0; block < 4; ++block) {
    chain.process(left, right, 128, p, scratch);
    // The scratch is copied after every block, so bad intermediate values are caught even where
    // the final mix would hide them.
    for (std::size_t b = 0; b < OraVoiceScratch::kBuffers; ++b) {
      const auto buffer = scratch.buffer(b);
      scratch_values->insert(scratch_values->end(), buffer.begin(), buffer.end());
    }
    all.insert(all.end(), left.begin(), left.end());
  }
  return all;
}

TEST(OraVoice, EveryParameterExtremeStaysClean) {
  const auto& manifest = *ora_params::manifest::parsed();
  for (const double rate : {0.0, 1.0, 44100.0, 768000.0}) {
    for (std::size_t i = 0; i < manifest.parameters.size(); ++i) {
      for (const bool at_max : {false, true}) {
        ora_params::OraSnapshot s = defaults();
        const auto& param = manifest.parameters[i];
        // One parameter at a time goes to its limit while the rest keep their defaults. The slots
        // table maps the manifest index to the position in the snapshot.
        s.values[manifest.slots[i]] = at_max ? param.max : param.min;
        std::vector<float> scratch_plain;
        const std::vector<float> plain = run_case(s, rate, &scratch_plain);
        for (const float v : plain) {
          ASSERT_TRUE(clean(v)) << param.id << (at_max ? " max" : " min") << " at " << rate << ": " << v;
        }
        for (const float v : scratch_plain) {
          ASSERT_TRUE(clean(v)) << param.id << (at_max ? " max" : " min") << " at " << rate << " (scratch)";
        }
#if defined(__SSE__)
        const unsigned int csr = _mm_getcsr();
        _mm_setcsr(csr | 0x8040U);  // FTZ and DAZ
        std::vector<float> scratch_ftz;
        const std::vector<float> ftz = run_case(s, rate, &scratch_ftz);
        // Restored before any assertion, because a failing ASSERT returns at once and would leave
        // FTZ and DAZ on for the tests that follow.
        _mm_setcsr(csr);
        ASSERT_EQ(ftz.size(), plain.size());
        // Compares bits, so even a zero that changes its sign counts as a difference.
        ASSERT_EQ(std::memcmp(ftz.data(), plain.data(), plain.size() * sizeof(float)), 0)
            << param.id << (at_max ? " max" : " min") << " at " << rate << " differs under FTZ/DAZ";
#endif
      }
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
