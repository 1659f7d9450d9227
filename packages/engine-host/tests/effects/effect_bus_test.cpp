// The effect bus pool and its runner over derived programs: planned buses sound like the
// plain mix, stages against independent oracles, state that follows keys and ids across
// adoptions, segment modes, the one-channel fold, non-finite contributions, telemetry and
// the no-allocation guarantee of adopt, reset and run_segment.
#include "effect_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "program.hpp"
#include "render_share.hpp"
#include "support/alloc_probe.hpp"
#include "support/effect_blocks.hpp"
#include "support/program_fixtures.hpp"

namespace tarvik_engine_host::effect_bus {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;
using test_support::DiagCapture;
using test_support::TestSources;
using tarvik_test::effect_blocks::noise;

// The expected frame counts below are worked out for this rate: a 0.5 s delay is 24000 frames, and
// a square with a 48-frame period is 1 kHz.
constexpr std::uint32_t kRate = 48000;
const mix_graph::NoLiveValues kNoOverlay;

// A session that fails to decode records a non-fatal failure and yields an empty payload, so the
// calling test runs on and may report later failures that stem from the first one.
Payload json(const std::string& text) {
  auto value = payload::decode_payload(payload::Json::parse(text), {});
  EXPECT_TRUE(value);
  return value ? std::move(*value) : Payload();
}

mixer::RenderProgram derive(const std::string& session, const TestSources& sources) {
  return program::derive_in_window(json(session), sources, kNoOverlay, {}, kRate, true, std::nullopt).program;
}

// Plays `frames` frames from `start` the way the render block does: the direct clip lane
// into the device chunk, then the buses, in chunks of at most 128 frames.
std::vector<float> play(EffectBusPool& pool, const mixer::RenderProgram& program, std::uint64_t start,
                        std::size_t frames, std::size_t channels = 2) {
  // The chunk starts at zero because the direct clips and the buses both go into the same samples,
  // with the buses mixed on top of what the clips left there.
  std::vector<float> out(frames * channels, 0.0F);
  for (std::size_t done = 0; done < frames;) {
    // The last chunk may be shorter than the rest: 1500 frames run as eleven chunks of 128 and one
    // of 92. The offset into `out` counts samples, so it is `done` times the channel count.
    const std::size_t n = std::min<std::size_t>(kSegmentFrames, frames - done);
    const std::span<float> chunk(out.data() + done * channels, n * channels);
    program.clips.render_into(start + done, channels, chunk, n * channels);
    SegmentTarget target;
    target.channels = channels;
    target.output = chunk;
    target.samples = n * channels;
    // The pool keeps its stage state between calls, so a second play that starts where the first
    // one ended continues the same delay tails and envelopes. The program passed here must be the
    // one adopted last.
    pool.run_segment(program, nullptr, start + done, target, nullptr, 0, SegmentMode::Rolling);
    done += n;
  }
  return out;
}

// Each call builds its own pool, so no echo, filter memory or envelope from an earlier program can
// reach the result. The adopt has to come before the first segment, since it sets up the slots
// that the segment runs on.
std::vector<float> play_fresh(const mixer::RenderProgram& program, std::size_t frames) {
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  return play(*pool, program, 0, frames);
}

// The size check is fatal only to this helper: a mismatch returns from here and the calling test
// carries on.
void expect_all_near(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The comparison is negated so that a NaN counts as a mismatch: a NaN difference is not `<=`
    // the tolerance, and the negation turns that into a failure. The counter moves only on
    // mismatches and caps the output at five messages, however many samples differ.
    if (!(std::fabs(static_cast<double>(got[i]) - want[i]) <= tolerance) && bad++ < 5) {
      ADD_FAILURE() << "sample " << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

std::string clip(const std::string& track, const std::string& source, int start, int count) {
  return R"({"trackId":")" + track + R"(","sourceId":")" + source + R"(","startFrame":)" + std::to_string(start) +
         R"(,"frameCount":)" + std::to_string(count) + "}";
}

// Transparent chains of every buffered and unbuffered kind, all disabled.
const std::string kDisabledChain =
    R"([{"type":"parametric-eq","effectId":"e","enabled":false,"params":{"bands":[{"type":"peaking","frequency":1000,"gain":6,"q":1}]}},
        {"type":"compressor","effectId":"c","enabled":false},
        {"type":"delay","effectId":"d","enabled":false,"params":{"delayTime":0.01}}])";

// Only chains spelled exactly like kDisabledChain are replaced, so a session must be built from
// that constant for this to have an effect. The search restarts at the beginning after each
// replacement and ends because the inserted empty list cannot contain the chain.
std::string strip_effects(std::string session) {
  for (std::size_t at; (at = session.find(kDisabledChain)) != std::string::npos;) {
    session.replace(at, kDisabledChain.size(), "[]");
  }
  return session;
}

// One plane makes a mono source and two planes a stereo one. Every plane holds different noise, so
// swapped, dropped or doubled channels change the output instead of cancelling out in the
// comparison.
TestSources noise_sources() {
  TestSources sources;
  sources.add_planes("mono", {noise(1500, 1)});
  sources.add_planes("stereo", {noise(1500, 2), noise(1500, 3)});
  return sources;
}

// Each session is rendered twice, once with the disabled chains and once with them stripped. A
// disabled chain must not change the sound, so the plain mix serves as the reference for panning,
// gain, mute, solo, sends and the master on the bus path.
TEST(EffectBusRun, PlannedBusesSoundLikeThePlainMix) {
  const TestSources sources = noise_sources();
  const std::string fx = kDisabledChain;
  // The clips start at frames 0, 100, 300 and 50 and end at 1500, 1500, 1300 and 1250. Apart from
  // frame 0, none of these is a multiple of 128, so clips begin and end inside a segment and the
  // offset handling is compared too.
  const std::string clips = "[" + clip("t1", "mono", 0, 1500) + "," + clip("t2", "stereo", 100, 1400) + "," +
                            clip("t3", "stereo", 300, 1000) + "," + clip("t4", "mono", 50, 1200) + "]";
  const std::vector<std::string> sessions = {
      // Flat: pans, gains, a mono and a stereo clip on one track, mute and solo.
      R"({"tracks":[{"id":"t1","kind":"audio","pan":-1,"gain":0.7,"effects":)" + fx +
          R"(},{"id":"t2","kind":"audio","pan":0.4,"effects":)" + fx +
          R"(},{"id":"t3","kind":"audio","muted":true,"effects":)" + fx +
          R"(},{"id":"t4","kind":"audio","pan":0.2}],"clips":)" + clips + "}",
      R"({"tracks":[{"id":"t1","kind":"audio","soloed":true,"effects":)" + fx +
          R"(},{"id":"t2","kind":"audio","effects":)" + fx + R"(},{"id":"t3","kind":"audio","soloed":true},)" +
          R"({"id":"t4","kind":"audio"}],"clips":)" + clips + "}",
      // Routed: master and a bus with chains, post-fader sends, mute.
      R"({"tracks":[{"id":"m","kind":"master","gain":0.8,"effects":)" + fx +
          R"(},{"id":"b1","kind":"bus","pan":0.3,"effects":)" + fx +
          R"(},{"id":"t1","kind":"audio","gain":0.5,"pan":-0.5,"effects":)" + fx +
          R"(,"sends":[{"busId":"b1","enabled":true,"preFader":false,"level":0.5}]},)" +
          R"({"id":"t2","kind":"audio","sends":[{"busId":"b1","enabled":true,"preFader":false,"level":0.7}]},)" +
          R"({"id":"t3","kind":"audio","muted":true,"effects":)" + fx + R"(},{"id":"t4","kind":"audio","pan":1}],"clips":)" +
          clips + "}",
  };
  for (const std::string& session : sessions) {
    SCOPED_TRACE(session.substr(0, 120));
    const auto with = derive(session, sources);
    const auto without = derive(strip_effects(session), sources);
    // Without these two checks the comparison could pass for the wrong reason, with both programs
    // taking the same path. The first must plan buses and the second must plan none.
    ASSERT_TRUE(with.has_effect_buses());
    EXPECT_FALSE(without.has_effect_buses());
    // 1600 frames run 100 past the end of the last clip, so the silence after the material is
    // compared as well. The small tolerance leaves room for float sums that are formed in a
    // different order.
    expect_all_near(play_fresh(with, 1600), play_fresh(without, 1600), 1e-6);
  }
}

// A float TDF-II biquad with the cookbook peaking coefficients, output rounded to float.
std::vector<float> peaking_oracle(const std::vector<float>& x, double f0, double gain_db, double q) {
  // The square root of the linear gain, so the response at the centre frequency is a * a. For 6
  // dB, a is about 1.4125 and a * a about 1.995. At 1000 Hz and q 1, alpha is about 0.0653, a0
  // about 1.0462 and b0 about 1.044.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w0 = 2.0 * std::numbers::pi * f0 / kRate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha / a;
  const auto b0 = static_cast<float>((1.0 + alpha * a) / a0);
  const auto b1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
  const auto b2 = static_cast<float>((1.0 - alpha * a) / a0);
  const auto a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
  const auto a2 = static_cast<float>((1.0 - alpha / a) / a0);
  std::vector<float> y(x.size());
  double z1 = 0.0;
  double z2 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The state stays in double, but the output is rounded to float first and that rounded value
    // is fed back through a1 and a2. Feeding back the unrounded value would let the recursion
    // drift away from a filter that works this way.
    const auto out = static_cast<float>(b0 * static_cast<double>(x[i]) + z1);
    // z1 takes the old z2, so it must be updated before z2 is overwritten on the next line.
    z1 = b1 * static_cast<double>(x[i]) - a1 * static_cast<double>(out) + z2;
    z2 = b2 * static_cast<double>(x[i]) - a2 * static_cast<double>(out);
    y[i] = out;
  }
  return y;
}

// The same band is checked in two places. On the track it filters the clip at full level. On the
// bus it filters a pre-fader send of 0.5, while the track's gain of 0 silences the direct path, so
// the output is the filtered send alone and also shows that the send ignores the fader.
TEST(EffectBusRun, EqBandMatchesTheCookbookBiquadOnATrackAndOnAPreFaderBus) {
  const std::vector<float> left = noise(1500, 7);
  const std::vector<float> right = noise(1500, 8);
  TestSources sources;
  sources.add_planes("n", {left, right});
  const std::string band =
      R"([{"type":"parametric-eq","effectId":"e","params":{"bands":[{"type":"peaking","frequency":1000,"gain":6,"q":1}]}}])";
  struct Case {
    std::string session;
    float scale;
  };
  const std::vector<Case> cases = {
      {R"({"tracks":[{"id":"t1","kind":"audio","effects":)" + band + R"(}],"clips":[)" + clip("t1", "n", 0, 1500) + "]}",
       1.0F},
      {R"({"tracks":[{"id":"b1","kind":"bus","effects":)" + band +
           R"(},{"id":"t1","kind":"audio","gain":0,"sends":[{"busId":"b1","enabled":true,"preFader":true,"level":0.5}]}],"clips":[)" +
           clip("t1", "n", 0, 1500) + "]}",
       0.5F},
  };
  for (const Case& c : cases) {
    const auto out = play_fresh(derive(c.session, sources), 1500);
    std::vector<float> l(1500);
    std::vector<float> r(1500);
    for (std::size_t i = 0; i < 1500; ++i) {
      // The scale is applied before the oracle runs, because the send level acts ahead of the bus
      // equaliser. The oracle then rounds the same small values as the stage does.
      l[i] = c.scale * left[i];
      r[i] = c.scale * right[i];
    }
    const auto want_l = peaking_oracle(l, 1000, 6, 1);
    const auto want_r = peaking_oracle(r, 1000, 6, 1);
    std::vector<float> got_l(1500);
    std::vector<float> got_r(1500);
    for (std::size_t i = 0; i < 1500; ++i) {
      got_l[i] = out[2 * i];
      got_r[i] = out[2 * i + 1];
    }
    expect_all_near(got_l, want_l, 1e-6);
    expect_all_near(got_r, want_r, 1e-6);
  }
}

// Bands in a row run as one: a disabled band between two, and a second equaliser right
// after, sound like the enabled bands' biquads in turn.
TEST(EffectBusRun, EqBandsInARowMatchTheEnabledBiquadsInTurn) {
  const std::vector<float> left = noise(1500, 9);
  const std::vector<float> right = noise(1500, 10);
  TestSources sources;
  sources.add_planes("n", {left, right});
  // The disabled band sits between two enabled ones and would add 12 dB at 500 Hz, so running it
  // by mistake would miss the tolerance by far. The second equaliser has its own effect id and
  // follows directly, which puts three enabled bands in a row.
  const std::string chain =
      R"([{"type":"parametric-eq","effectId":"e","params":{"bands":[{"type":"peaking","frequency":1000,"gain":6,"q":1},)"
      R"({"enabled":false,"type":"peaking","frequency":500,"gain":12,"q":1},)"
      R"({"type":"peaking","frequency":3000,"gain":-4,"q":2}]}},)"
      R"({"type":"parametric-eq","effectId":"f","params":{"bands":[{"type":"peaking","frequency":200,"gain":3,"q":0.7}]}}])";
  const auto out = play_fresh(
      derive(R"({"tracks":[{"id":"t1","kind":"audio","effects":)" + chain + R"(}],"clips":[)" + clip("t1", "n", 0, 1500) +
                 "]}",
             sources),
      1500);
  // The innermost call runs first, which gives the chain order 1000 Hz, 3000 Hz, 200 Hz. Every
  // call rounds its output to float before the next one reads it.
  const auto in_turn = [](const std::vector<float>& x) {
    return peaking_oracle(peaking_oracle(peaking_oracle(x, 1000, 6, 1), 3000, -4, 2), 200, 3, 0.7);
  };
  const std::vector<float> want_l = in_turn(left);
  const std::vector<float> want_r = in_turn(right);
  std::vector<float> got_l(1500);
  std::vector<float> got_r(1500);
  for (std::size_t i = 0; i < 1500; ++i) {
    got_l[i] = out[2 * i];
    got_r[i] = out[2 * i + 1];
  }
  expect_all_near(got_l, want_l, 1e-6);
  expect_all_near(got_r, want_r, 1e-6);
}

// The level 0.2511886 is -12 dB, which is 12 dB over the threshold of -24 and beyond the 8 dB
// knee. At ratio 4 the excess shrinks to 3 dB, so the output settles at -21 dB, or 0.0891251, a
// reduction of 9 dB.
TEST(EffectBusRun, CompressorSettlesASquareAtItsStaticCurve) {
  std::vector<float> square(kRate * 2);
  // The sign flips every 24 frames but the magnitude never changes, so the peak and the
  // mean-square level of the signal agree and the settled gain has no ripple of its own to follow.
  for (std::size_t i = 0; i < square.size(); ++i) {
    square[i] = (i / 24) % 2 == 0 ? 0.2511886F : -0.2511886F;
  }
  TestSources sources;
  sources.add_planes("sq", {square, square});
  const auto program = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"compressor","effectId":"fx1","params":{"threshold":-24,"ratio":4,"knee":8,"attack":0.003,"release":0.25,"makeupGain":0,"mix":100}}]}],"clips":[)" +
          clip("t1", "sq", 0, static_cast<int>(square.size())) + "]}",
      sources);
  const auto out = play_fresh(program, square.size());
  float lo = 1.0F;
  float hi = 0.0F;
  // `out` is interleaved stereo, so its last 48000 samples are the final half second. The first
  // one and a half seconds are left for the envelope to settle. Tracking both the lowest and the
  // highest magnitude proves that the gain is steady, which an average would not.
  for (std::size_t i = out.size() - kRate; i < out.size(); ++i) {
    lo = std::min(lo, std::fabs(out[i]));
    hi = std::max(hi, std::fabs(out[i]));
  }
  EXPECT_NEAR(lo, 0.0891251, 1e-5);
  EXPECT_NEAR(hi, 0.0891251, 1e-5);
}

// With feedback at 0 an impulse gives a single echo. Only the mix varies between calls; the track
// id and the effect id stay the same, and the tests that swap programs rely on this to find the
// same bus and stage again.
std::string delay_session(double mix) {
  return R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"delay","effectId":"d1","params":{"delayTime":0.5,"feedback":0,"mix":)" +
         std::to_string(mix) + R"(,"lowCut":20,"highCut":20000}}]}],"clips":[)" + clip("t1", "imp", 0, 100) + "]}";
}

TestSources impulse_source() {
  std::vector<float> impulse(100, 0.0F);
  impulse[0] = 1.0F;
  TestSources sources;
  sources.add_planes("imp", {impulse});
  return sources;
}

// Cookbook high-pass (`high`) or low-pass at Q = 1/sqrt(2), float coefficients, as a
// TDF-II in double precision.
std::vector<double> butterworth(const std::vector<double>& x, double f0, bool high) {
  const double w = 2.0 * std::numbers::pi * f0 / kRate;
  const double cw = std::cos(w);
  // The cookbook alpha is sin(w) / (2Q). With Q = 1/sqrt(2) the divisor 2Q equals sqrt(2).
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  // Both filter types have b2 equal to b0, so this one value serves for both, and the z2 update
  // below uses b0 where the general form has b2. For the low-pass at 20000 Hz it is about 0.933,
  // which gives a b0 of about 0.689.
  const double edge = high ? (1.0 + cw) / 2.0 : (1.0 - cw) / 2.0;
  const auto b0 = static_cast<float>(edge / a0);
  const auto b1 = static_cast<float>((high ? -(1.0 + cw) : 1.0 - cw) / a0);
  const auto a1 = static_cast<float>(-2.0 * cw / a0);
  const auto a2 = static_cast<float>((1.0 - alpha) / a0);
  std::vector<double> y(x.size());
  double z1 = 0.0;
  double z2 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = b0 * x[i] + z1;
    z1 = b1 * x[i] - a1 * y[i] + z2;
    z2 = b0 * x[i] - a2 * y[i];
  }
  return y;
}

// The echo is compared with the impulse run through a high-pass at 20 Hz and a low-pass at 20000
// Hz, the session's lowCut and highCut. The render covers 24000 frames of waiting and 256 frames
// of echo.
TEST(EffectBusRun, DelayEchoesAMonoImpulseOnBothChannelsAfterHalfASecond) {
  const auto out = play_fresh(derive(delay_session(100), impulse_source()), 24256);
  // At a mix of 100 no dry signal remains, so every sample on both channels must be exactly zero
  // until the echo is due at frame 24000. The assert stops at the first stray sample instead of
  // reporting thousands.
  for (std::size_t i = 0; i < 2 * 24000; ++i) {
    ASSERT_EQ(out[i], 0.0F) << "sample " << i;
  }
  std::vector<double> impulse(256, 0.0);
  impulse[0] = 1.0;
  const auto want = butterworth(butterworth(impulse, 20, true), 20000, false);
  for (std::size_t i = 0; i < 256; ++i) {
    // The factor is 1/sqrt(2), the level at which the mono impulse arrives on each channel. The
    // next check is exact, because both channels must carry the very same echo.
    ASSERT_NEAR(out[2 * (24000 + i)], 0.70710678 * want[i], 1e-6) << i;
    ASSERT_EQ(out[2 * (24000 + i)], out[2 * (24000 + i) + 1]) << i;
  }
}

// The impulse enters the delay line under the first program and its echo falls due under the
// second. If adopt cleared the line on a parameter change the echo would be lost; with a reset in
// between it has to be lost.
TEST(EffectBusPool, AParameterChangeKeepsTheEchoAndAResetSilencesIt) {
  const TestSources sources = impulse_source();
  const auto first = derive(delay_session(100), sources);
  const auto second = derive(delay_session(50), sources);
  // The pool recognises a running stage by its bus key and stage id. If a different mix changed
  // either one, the second adopt would meet a new stage and the check for a kept echo would test
  // nothing.
  ASSERT_EQ(first.effect_buses->buses[0].bus_key, second.effect_buses->buses[0].bus_key);
  ASSERT_EQ(first.effect_buses->buses[0].stages[0].stage_id, second.effect_buses->buses[0].stages[0].stage_id);
  for (const bool reset : {false, true}) {
    auto pool = EffectBusPool::create(kRate);
    pool->adopt(first);
    (void)play(*pool, first, 0, 12000);
    pool->adopt(second);
    if (reset) {
      pool->reset();
    }
    // Playback resumes at frame 12000, so index 2 * 12000 of the result is the left sample of
    // absolute frame 24000, where the echo is due. At full mix its first sample is about 0.707 *
    // 0.998 * 0.689 = 0.486, and half of that, 0.243, clears the limit of 0.2.
    const auto tail = play(*pool, second, 12000, 12100);
    const float echo = tail[2 * 12000];
    if (reset) {
      EXPECT_EQ(echo, 0.0F);
    } else {
      EXPECT_GT(std::fabs(echo), 0.2F);  // half the wet level of the first program
    }
  }
}

// A reset clears the pooled buffers by their watermarks: it writes none of their samples,
// and what the delay and the plate play after it is, bit for bit, what a new pool plays
// from there.
TEST(EffectBusPool, AResetClearsTheBuffersByTheirWatermarksAndSoundsLikeANewPool) {
  TestSources sources;
  // Five seconds of noise keep the clip sounding through both renders. The first three seconds
  // fill the buffers, including the line of the 1.9 s delay.
  sources.add_planes("n", {noise(5 * kRate, 8), noise(5 * kRate, 9)});
  const auto program = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[
          {"type":"delay","effectId":"d","params":{"delayTime":0.5,"feedback":60,"mix":50}},
          {"type":"reverb","effectId":"r","params":{"decay":2.5,"mix":50}},
          {"type":"delay","effectId":"p","params":{"pingPong":true,"delayTime":1.9,"feedback":40}}]}],"clips":[)" +
          clip("t1", "n", 0, 5 * kRate) + "]}",
      sources);
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  (void)play(*pool, program, 0, 3 * kRate);
  // The probe starts right before the reset, so its counts cover the reset alone.
  tarvik_test::alloc_probe::Probe probe;
  pool->reset();
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  std::size_t owned = 0;
  for (const BufferEntry& entry : pool->buffers().entries()) {
    // An entry whose owner key and owner stage are both zero is free and is left out of the count.
    // The three entries that remain belong to the delay, the reverb and the ping-pong delay.
    if (entry.owner_key == 0 && entry.owner_stage == 0) continue;
    ++owned;
    EXPECT_EQ(entry.written, 0U);
    // Old samples must still be in the buffer, which shows that the reset did not spend time on
    // zeroing it. With the written mark at 0 they count as unwritten, and the render below would
    // differ from a new pool's if any stage read them.
    EXPECT_TRUE(std::ranges::any_of(entry.samples, [](float v) { return v != 0.0F; }))
        << "the reset wrote the buffer of stage " << entry.owner_stage;
  }
  EXPECT_EQ(owned, 3U);
  // Both pools start at the same frame, inside the clip. Over the next two seconds the 1.9 s delay
  // reaches back before the new start for most of the time, which is where leftover samples would
  // be heard.
  const std::uint64_t from = kRate / 2;
  const auto after_reset = play(*pool, program, from, 2 * kRate);
  auto fresh = EffectBusPool::create(kRate);
  fresh->adopt(program);
  const auto from_new = play(*fresh, program, from, 2 * kRate);
  ASSERT_EQ(after_reset.size(), from_new.size());
  // Comparing bytes is stricter than comparing floats: it also tells 0.0 from -0.0. The check
  // after it rules out that the two renders agree only because both are silent.
  EXPECT_EQ(std::memcmp(after_reset.data(), from_new.data(), after_reset.size() * sizeof(float)), 0);
  EXPECT_TRUE(std::ranges::any_of(after_reset, [](float v) { return v != 0.0F; }));
}

// The compressor and the equaliser swap places between the two programs. State must travel with
// the stage id: kept by position, it would leave each stage with the other one's kind of state.
TEST(EffectBusPool, ReorderingStagesKeepsEachStageState) {
  TestSources sources;
  sources.add_planes("n", {noise(1500, 4)});
  const std::string c1 = R"({"type":"compressor","effectId":"c1"})";
  const std::string e1 =
      R"({"type":"parametric-eq","effectId":"e1","params":{"bands":[{"type":"peaking","frequency":1000,"gain":6,"q":1}]}})";
  const auto session = [&](const std::string& chain) {
    return R"({"tracks":[{"id":"t1","kind":"audio","effects":[)" + chain + R"(]}],"clips":[)" + clip("t1", "n", 0, 1500) +
           "]}";
  };
  const auto ab = derive(session(c1 + "," + e1), sources);
  const auto ba = derive(session(e1 + "," + c1), sources);
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(ab);
  (void)play(*pool, ab, 0, 512);
  const auto& before = pool->slot(0).stages;
  ASSERT_TRUE(std::get<compressor::CompressorState>(before[0].kind).initialised);
  // The value is copied out before the second adopt, which rearranges the slot's stages. It must
  // also be non-zero, because a freshly cleared filter would otherwise pass the comparison
  // afterwards.
  const auto eq_state = std::get<eq_biquad::EqState>(before[1].kind).channels[0].z1;
  ASSERT_NE(eq_state, 0.0);
  pool->adopt(ba);
  const auto& after = pool->slot(0).stages;
  EXPECT_EQ(after[0].stage_id, ba.effect_buses->buses[0].stages[0].stage_id);
  EXPECT_EQ(std::get<eq_biquad::EqState>(after[0].kind).channels[0].z1, eq_state);
  EXPECT_TRUE(std::get<compressor::CompressorState>(after[1].kind).initialised);
  EXPECT_EQ(pool->slot(0).stage_count, 2U);
}

// A bus opened ahead of a running one moves that one to a later position: its slot, and
// the state of its stages, go with it.
TEST(EffectBusPool, ABusOpenedAheadKeepsTheLaterBusState) {
  TestSources sources;
  sources.add_planes("n", {noise(1500, 5)});
  // Both tracks give their compressor the same effect id, so that id alone cannot tell the two
  // apart. The bus key decides which envelope belongs to which bus.
  const std::string c1 = R"({"type":"compressor","effectId":"c1"})";
  const std::string t1 = R"({"id":"t1","kind":"audio","effects":[)" + c1 + "]}";
  const std::string t0 = R"({"id":"t0","kind":"audio","effects":[)" + c1 + "]}";
  const auto alone = derive(R"({"tracks":[)" + t1 + R"(],"clips":[)" + clip("t1", "n", 0, 1500) + "]}", sources);
  const auto behind = derive(R"({"tracks":[)" + t0 + "," + t1 + R"(],"clips":[)" + clip("t0", "n", 0, 1500) + "," +
                                 clip("t1", "n", 0, 1500) + "]}",
                             sources);
  const std::uint64_t key = alone.effect_buses->buses[0].bus_key;
  ASSERT_EQ(behind.effect_buses->buses[1].bus_key, key);
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(alone);
  (void)play(*pool, alone, 0, 512);
  // A copy taken while the bus is at position 0. The checks that it is initialised and has a
  // positive peak make sure there is a real envelope to lose.
  const auto envelope = std::get<compressor::CompressorState>(pool->slot(0).stages[0].kind);
  ASSERT_TRUE(envelope.initialised);
  ASSERT_GT(envelope.peak, 0.0);
  pool->adopt(behind);
  EXPECT_EQ(pool->slot(1).bus_key, key);
  const auto kept = std::get<compressor::CompressorState>(pool->slot(1).stages[0].kind);
  EXPECT_TRUE(kept.initialised);
  EXPECT_EQ(kept.peak, envelope.peak);
  EXPECT_EQ(kept.mean, envelope.mean);
  EXPECT_EQ(kept.reduction, envelope.reduction);
  // The new bus now holds position 0, where the running compressor used to be, and must start
  // fresh instead of inheriting that envelope.
  EXPECT_FALSE(std::get<compressor::CompressorState>(pool->slot(0).stages[0].kind).initialised);
}

// A buffered stage holds an entry only while it is enabled. Adopting the program with the delay
// switched off gives the entry back, and the later program with nine delays needs that entry to
// fill all eight.
TEST(EffectBusPool, BufferEntriesFollowEnabledBufferedStages) {
  const TestSources sources = impulse_source();
  auto pool = EffectBusPool::create(kRate);
  const auto on = derive(delay_session(100), sources);
  pool->adopt(on);
  const auto& bus = on.effect_buses->buses[0];
  EXPECT_FALSE(pool->buffers().owned(bus.bus_key, bus.stages[0].stage_id).empty());
  const auto off = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"delay","effectId":"d1","enabled":false}]}],"clips":[)" +
          clip("t1", "imp", 0, 100) + "]}",
      sources);
  pool->adopt(off);
  EXPECT_TRUE(pool->buffers().owned(bus.bus_key, bus.stages[0].stage_id).empty());

  // Nine buffered stages against eight entries: the ninth is passed by.
  effect_bus_spec::EffectBusList nine;
  // The copies share one stage id and differ only in their bus keys, 101 to 109, so an entry has
  // to be matched by key and stage together. Entries go out in program order, which leaves bus 109
  // without one.
  for (std::uint64_t i = 1; i <= 9; ++i) {
    effect_bus_spec::EffectBus b = bus;
    b.bus_key = 100 + i;
    nine.buses.push_back(std::move(b));
  }
  mixer::RenderProgram program;
  program.effect_buses = std::make_shared<effect_bus_spec::EffectBusList>(std::move(nine));
  pool->adopt(program);
  std::size_t owned = 0;
  for (std::uint64_t i = 1; i <= 9; ++i) {
    owned += pool->buffers().owned(100 + i, bus.stages[0].stage_id).empty() ? 0 : 1;
  }
  EXPECT_EQ(owned, 8U);
  EXPECT_TRUE(pool->buffers().owned(109, bus.stages[0].stage_id).empty());
}

// A test instrument: each sounding instance adds a sine of its own frequency.
class SineInstruments final : public BusInstruments {
 public:
  std::vector<bool> voices;
  std::size_t count() const noexcept override { return voices.size(); }
  // The index is not checked, so it must be below count().
  bool sounding(std::size_t index) const noexcept override { return voices[index]; }
  void render_into(std::size_t index, const mixer::RenderProgram&, std::uint64_t start, std::span<float> scratch,
                   std::size_t samples) noexcept override {
    add(index, start, scratch, samples);
  }
  // A preview call carries no song position, so the sine starts at frame 0. The test can then
  // expect value(index, f) for frame f of the segment.
  void render_preview_into(std::size_t index, std::span<float> scratch, std::size_t samples) noexcept override {
    add(index, 0, scratch, samples);
  }
  static float value(std::size_t index, std::uint64_t frame) {
    return 0.25F * static_cast<float>(std::sin(0.01 * static_cast<double>(index + 1) * static_cast<double>(frame)));
  }

 private:
  static void add(std::size_t index, std::uint64_t start, std::span<float> scratch, std::size_t samples) {
    // `samples` counts interleaved values, two for each frame, so 128 samples are 64 frames. The
    // condition needs room for both channels and skips a trailing odd sample.
    for (std::size_t f = 0; 2 * f + 1 < samples; ++f) {
      scratch[2 * f] += value(index, start + f);
      scratch[2 * f + 1] += value(index, start + f);
    }
  }
};

// A monitored input of constant value.
class ConstantMonitor final : public BusMonitor {
 public:
  float level = 1.0F;
  void fold_segment_into(const effect_bus_spec::MonitorFold&, std::size_t, std::size_t frames, std::span<float> scratch,
                         std::size_t length) const noexcept override {
    // The frame count and the given length both bound the loop, so it writes no more than the
    // smaller of the two allows. The level is added to the scratch, which keeps whatever other
    // sources have put there.
    for (std::size_t i = 0; i < std::min(2 * frames, length); ++i) {
      scratch[i] += level;
    }
  }
};

// A bus without stages or sources. A direct level of 0 keeps it out of the device output, so it
// can be heard only through the buses listed in its outputs.
effect_bus_spec::EffectBus plain_bus(std::uint64_t key, float direct_level) {
  effect_bus_spec::EffectBus bus;
  bus.bus_key = key;
  bus.direct = {mix_matrix::MixMatrix::identity(), direct_level};
  return bus;
}

// The order of the vector matters: an output names its target by position in this list, not by bus
// key. In the preview test, target 2 is the third bus, whose key is 3.
mixer::RenderProgram program_of(std::vector<effect_bus_spec::EffectBus> buses) {
  mixer::RenderProgram program;
  program.effect_buses = std::make_shared<effect_bus_spec::EffectBusList>(
      effect_bus_spec::EffectBusList{std::move(buses)});
  return program;
}

// Renders one segment from frame 0 and does not adopt, so the caller must have adopted the same
// program first. Stage state carries over between calls on one pool, although the position starts
// again at 0.
std::vector<float> segment(EffectBusPool& pool, const mixer::RenderProgram& program, BusInstruments* instruments,
                           const BusMonitor* monitor, SegmentMode mode, std::size_t channels = 2,
                           std::size_t frames = 64) {
  std::vector<float> out(frames * channels, 0.0F);
  SegmentTarget target;
  target.channels = channels;
  target.output = out;
  target.samples = out.size();
  pool.run_segment(program, instruments, 0, target, monitor, 0, mode);
  return out;
}

// The first bus carries the sounding instrument but has a direct level of 0, and it feeds the
// third bus, which has no source of its own. The sine can reach the output only if the preview
// also runs the third bus. The second bus carries a silent instrument and must add nothing.
TEST(EffectBusRun, PreviewSegmentsActivateCarriersAndTheBusesTheyFeed) {
  auto b0 = plain_bus(1, 0.0F);
  b0.instrument_slots = {0};
  b0.outputs = {{2, mix_matrix::MixMatrix::identity(), 1.0F}};
  auto b1 = plain_bus(2, 1.0F);
  b1.instrument_slots = {1};
  const auto b2 = plain_bus(3, 1.0F);
  const auto program = program_of({b0, b1, b2});
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  SineInstruments instruments;
  instruments.voices = {true, false};
  const auto out = segment(*pool, program, &instruments, nullptr, SegmentMode::Previewing);
  for (std::size_t f = 0; f < 64; ++f) {
    ASSERT_FLOAT_EQ(out[2 * f], SineInstruments::value(0, f)) << f;
  }
  // Monitoring mode mixes no instrument; a carried monitor reaches the output.
  auto m = plain_bus(4, 1.0F);
  m.monitor = effect_bus_spec::MonitorFold{};
  const auto monitored = program_of({b0, m});
  pool->adopt(monitored);
  const ConstantMonitor monitor;
  const auto quiet = segment(*pool, monitored, &instruments, &monitor, SegmentMode::Monitoring);
  EXPECT_EQ(quiet[0], 1.0F);
}

// Every bus adds a constant 1.0, so the first sample counts the buses that ran: 32 of the 40. Keys
// start at 1 and slots at 0, so the last slot in use, 31, holds key 32.
TEST(EffectBusRun, FortyBusesRunThirtyTwoAndAMonoDeviceGetsHalfTheSum) {
  std::vector<effect_bus_spec::EffectBus> buses;
  for (std::uint64_t i = 0; i < 40; ++i) {
    auto bus = plain_bus(i + 1, 1.0F);
    bus.monitor = effect_bus_spec::MonitorFold{};
    buses.push_back(bus);
  }
  const auto program = program_of(buses);
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  const ConstantMonitor monitor;
  EXPECT_EQ(segment(*pool, program, nullptr, &monitor, SegmentMode::Rolling)[0], 32.0F);
  EXPECT_EQ(pool->slot(31).bus_key, 32U);

  auto panned = plain_bus(1, 1.0F);
  panned.monitor = effect_bus_spec::MonitorFold{};
  panned.direct.matrix = {1.0F, 0.0F, 0.0F, 0.5F};  // right at half
  const auto one = program_of({panned});
  pool->adopt(one);
  // With the right channel at half level the pair is 1.0 and 0.5, and a one-channel device gets
  // (1.0 + 0.5) / 2 = 0.75.
  EXPECT_EQ(segment(*pool, one, nullptr, &monitor, SegmentMode::Rolling, 1)[0], 0.75F);
  EXPECT_EQ(pool->slot(1).bus_key, 0U);  // slots past the program are cleared
}

// The NaN enters through the monitor and could reach the device in two ways, directly and through
// the second bus. Both must contribute exactly zero.
TEST(EffectBusRun, NonFiniteContributionsAddNothingAndTheEqualiserRecovers) {
  auto bus = plain_bus(1, 1.0F);
  bus.monitor = effect_bus_spec::MonitorFold{};
  effect_chain::EffectStage band;
  band.kind = effect_chain::StageKind::EqBand;
  band.coeffs = *eq_biquad::BiquadCoeffs::peaking(kRate, 1000, 6, 1);
  band.stage_id = 77;
  bus.stages = {band};
  auto later = plain_bus(2, 1.0F);
  bus.outputs = {{1, mix_matrix::MixMatrix::identity(), 1.0F}};
  const auto program = program_of({bus, later});
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  ConstantMonitor monitor;
  monitor.level = std::numeric_limits<float>::quiet_NaN();
  for (const float v : segment(*pool, program, nullptr, &monitor, SegmentMode::Rolling)) {
    EXPECT_EQ(v, 0.0F);
  }
  // The same pool goes on with a finite input. A NaN left in the filter memory would feed back
  // into every later output, so a finite and non-zero sample shows that the band dropped it and
  // passes signal again.
  monitor.level = 0.5F;
  const auto next = segment(*pool, program, nullptr, &monitor, SegmentMode::Rolling);
  EXPECT_TRUE(std::isfinite(next[0]));
  EXPECT_NE(next[0], 0.0F);
}

// The amp case feeds 1.0 on the left and 0.5 on the right and expects their mean, 0.75, on both
// channels. The fold has to happen even though the amp is disabled, so bypassing an amp does not
// change the width of the bus.
TEST(EffectBusRun, WidthFoldsBeforeAnAmpAndSpreadsBeforeAReverb) {
  // A stereo bus with a disabled neural amp becomes (L + R) / 2.
  class Stereo final : public BusMonitor {
   public:
    void fold_segment_into(const effect_bus_spec::MonitorFold&, std::size_t, std::size_t frames,
                           std::span<float> scratch, std::size_t) const noexcept override {
      for (std::size_t f = 0; f < frames; ++f) {
        scratch[2 * f] += 1.0F;
        scratch[2 * f + 1] += 0.5F;
      }
    }
  } stereo;
  auto amp = plain_bus(1, 1.0F);
  amp.monitor = effect_bus_spec::MonitorFold{};
  effect_chain::EffectStage off;
  off.kind = effect_chain::StageKind::NeuralAmp;
  off.stage_id = 9;
  amp.stages = {off};
  auto pool = EffectBusPool::create(kRate);
  const auto program = program_of({amp});
  pool->adopt(program);
  const auto out = segment(*pool, program, nullptr, &stereo, SegmentMode::Rolling);
  EXPECT_EQ(out[0], 0.75F);
  EXPECT_EQ(out[1], 0.75F);

  // A mono bus (left only) whose reverb sees left copied to right: the wet output is
  // stereo and the right channel is not silent.
  TestSources sources;
  sources.add_planes("m", {noise(4800, 9)});
  const auto rv = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"compressor","effectId":"c"},{"type":"reverb","effectId":"r","params":{"preDelay":0.01,"mix":100}}]}],"clips":[)" +
          clip("t1", "m", 0, 4800) + "]}",
      sources);
  // The rest depends on the bus being planned as mono; with a stereo bus the right channel would
  // carry signal without any spreading.
  ASSERT_TRUE(rv.effect_buses->buses[0].mono);
  const auto wet = play_fresh(rv, 4800);
  double right = 0.0;
  bool differs = false;
  for (std::size_t f = 0; f < 4800; ++f) {
    // At a mix of 100 only the reverb is heard. A right channel that is merely loud could still be
    // a copy of the left, so at least one frame must differ between the two.
    right += std::fabs(wet[2 * f + 1]);
    differs = differs || wet[2 * f] != wet[2 * f + 1];
  }
  EXPECT_GT(right, 1.0);
  EXPECT_TRUE(differs);
}

// The reader misses six blocks in a row. The first block is published at once and stays in place,
// while the later blocks only add to the running maxima. Once the first publication is
// acknowledged, the next block publishes those maxima.
TEST(EffectTelemetry, AMissedPumpSeesTheFirstPublicationRepeatedThenTheLaterMaxima) {
  effect_telemetry::EffectTelemetry telemetry;
  render_share::RenderShare share(kRate, 2);
  // The low bit says that someone is watching and the bits above it hold the generation: 3 * 2 + 1
  // is generation 3, watched. Further down, 4 * 2 is generation 4, unwatched.
  const std::uint64_t word = 3 * 2 + 1;
  for (int block = 1; block <= 6; ++block) {
    telemetry.begin_block(word);
    telemetry.raise(0, static_cast<float>(block));
    // The 9.0 appears only in block 2, which comes after the first publication and before the last
    // block. It survives only if the maxima are held across all the missed blocks.
    telemetry.raise(3, block == 2 ? 9.0F : 1.0F);
    telemetry.end_block(share, 5);
  }
  render_share::TelemetrySnapshot read;
  ASSERT_TRUE(share.read_telemetry(read));
  EXPECT_EQ(read.ticket, 1U);
  // Block 1 made the publication and blocks 2 to 6 repeated it, hence five stale blocks and a
  // value that is still 1.0.
  EXPECT_EQ(read.stale_blocks, 5U);
  EXPECT_EQ(read.values[0], 1.0F);
  EXPECT_EQ(read.watch_generation, 3U);
  EXPECT_EQ(read.layout_id, 5U);
  share.acknowledge_telemetry(read.ticket);
  telemetry.begin_block(word);
  // This block raises nothing itself, so the 6.0 and 9.0 it publishes come from the blocks that
  // were missed.
  telemetry.end_block(share, 5);
  ASSERT_TRUE(share.read_telemetry(read));
  EXPECT_EQ(read.ticket, 2U);
  EXPECT_EQ(read.stale_blocks, 0U);
  EXPECT_EQ(read.values[0], 6.0F);
  EXPECT_EQ(read.values[3], 9.0F);

  // A new generation clears everything; unwatched blocks publish nothing.
  telemetry.begin_block(4 * 2);
  EXPECT_FALSE(telemetry.watched());
  EXPECT_EQ(telemetry.published_sequence(), 0U);
  EXPECT_EQ(telemetry.accumulating()[0], 0.0F);
}

TEST(EffectBusRun, CompressorAndAmpReportTelemetryWhileWatched) {
  TestSources sources;
  std::vector<float> loud(4800, 0.5F);
  sources.add_planes("l", {loud, loud});
  const auto program = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"compressor","effectId":"fx1"},{"type":"neural-amp","effectId":"a1","enabled":false}]}],"clips":[)" +
          clip("t1", "l", 0, 4800) + "]}",
      sources);
  auto pool = EffectBusPool::create(kRate);
  pool->adopt(program);
  (void)play(*pool, program, 0, 256);
  EXPECT_EQ(pool->telemetry().accumulating()[0], 0.0F);  // not watched
  // Generation 1 with the watched bit set. From here on the stages record their peaks; the 256
  // frames played before it must have left the values at zero.
  pool->telemetry().begin_block(1 * 2 + 1);
  (void)play(*pool, program, 256, 1024);
  const auto& v = pool->telemetry().accumulating();
  EXPECT_GT(v[0], 1.0F);  // gain reduction in dB
  EXPECT_GT(v[2], 0.0F);  // the bypassed amp's input peak
  EXPECT_EQ(v[3], 0.0F);  // and no output peak
}

// A program whose telemetry layout changed: the peaks measured before it (accumulated or
// published and not yet taken) belonged to other effects' slots and are never published
// under the new layout; the same layout keeps them.
TEST(EffectBusPool, ATelemetryLayoutChangeClearsThePeaks) {
  TestSources sources;
  std::vector<float> loud(4800, 0.5F);
  sources.add_planes("l", {loud, loud});
  auto program = derive(
      R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"compressor","effectId":"fx1"}]}],"clips":[)" +
          clip("t1", "l", 0, 4800) + "]}",
      sources);
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "another layout" : "the same layout");
    render_share::RenderShare share(kRate, 2);
    auto pool = EffectBusPool::create(kRate);
    program.layout_ids[mixer::kTelemetryLayout] = 1;
    pool->adopt(program);
    pool->telemetry().begin_block(1 * 2 + 1);
    (void)play(*pool, program, 0, 1024);
    pool->telemetry().end_block(share, 1);  // published, not taken by the pump
    pool->telemetry().begin_block(1 * 2 + 1);
    (void)play(*pool, program, 1024, 1024);
    ASSERT_GT(pool->telemetry().accumulating()[0], 1.0F);

    program.layout_ids[mixer::kTelemetryLayout] = changed ? 2 : 1;
    pool->adopt(program);
    // No audio runs in this block, so a peak that shows up in the snapshot can only have been
    // measured before the second adopt.
    pool->telemetry().begin_block(1 * 2 + 1);
    pool->telemetry().end_block(share, program.layout_ids[mixer::kTelemetryLayout]);
    render_share::TelemetrySnapshot read;
    ASSERT_TRUE(share.read_telemetry(read));
    EXPECT_EQ(read.layout_id, changed ? 2U : 1U);
    if (changed) {
      EXPECT_EQ(read.values[0], 0.0F);
      EXPECT_EQ(pool->telemetry().accumulating()[0], 0.0F);
    } else {
      EXPECT_GT(read.values[0], 1.0F);  // the first publication, repeated
      EXPECT_GT(pool->telemetry().accumulating()[0], 1.0F);
    }
  }
}

// One program puts every kind of stage on the master and on a track; the other has no effects at
// all. Switching from one to the other and back makes the pool release its buffers and take them
// again within the measured span.
TEST(EffectBusPool, AdoptResetAndRunAllocateNothing) {
  TestSources sources;
  sources.add_planes("n", {noise(4800, 5), noise(4800, 6)});
  const std::string chain =
      R"([{"type":"parametric-eq","effectId":"e","params":{"bands":[{"type":"peaking","frequency":1000,"gain":6,"q":1}]}},
          {"type":"compressor","effectId":"c"},{"type":"delay","effectId":"d"},{"type":"reverb","effectId":"r"},
          {"type":"neural-amp","effectId":"a","params":{}}])";
  const auto session = [&](const std::string& fx) {
    return R"({"tracks":[{"id":"m","kind":"master","effects":)" + fx + R"(},{"id":"t1","kind":"audio","effects":)" +
           fx + R"(},{"id":"t2","kind":"audio"}],"clips":[)" + clip("t1", "n", 0, 4800) + "," + clip("t2", "n", 0, 4800) +
           "]}";
  };
  const auto a = derive(session(chain), sources);
  const auto b = derive(strip_effects(session(kDisabledChain)), sources);
  ASSERT_TRUE(a.has_effect_buses());
  auto pool = EffectBusPool::create(kRate);
  // 256 samples are 128 stereo frames, the same step by which the loop below advances the
  // position.
  std::vector<float> out(256, 0.0F);
  SegmentTarget target;
  target.output = out;
  target.samples = out.size();
  ConstantMonitor monitor;
  // The probe comes after the programs, the pool and the output vector are built, since those
  // steps allocate. Anything added between here and the final check is measured too and must not
  // allocate.
  tarvik_test::alloc_probe::Probe probe;
  pool->adopt(a);
  // The value 3 is generation 1 with the watched bit set, so the recording of peaks falls under
  // the guarantee as well.
  pool->telemetry().begin_block(3);
  for (std::uint64_t s = 0; s < 8; ++s) {
    pool->run_segment(a, nullptr, s * 128, target, &monitor, 0, SegmentMode::Rolling);
  }
  pool->reset();
  pool->adopt(b);
  pool->adopt(a);
  pool->run_segment(a, nullptr, 0, target, nullptr, 0, SegmentMode::Monitoring);
  EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::effect_bus
