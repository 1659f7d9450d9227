// The synthesiser over a tiny built bank whose plane is replaced by a test signal, and over
// TimGM6mb: pool sizing, channel state, modulators, voice set-up and rendering (pitch,
// level, loops, envelopes, filter, pan), note on and off, stealing, controllers and data
// entry, and no allocation on the audio side.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "bank_builder.hpp"
#include "compute_modulator.hpp"
#include "cpu_form.hpp"
#include "note_on.hpp"
#include "oscillator.hpp"
#include "portamento.hpp"
#include "render_voice.hpp"
#include "resolver.hpp"
#include "sf3.hpp"
#include "support/alloc_probe.hpp"
#include "support/banks.hpp"
#include "support/cpu_forms.hpp"
#include "synth.hpp"
#include "tables.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace res = tarvik_soundfont::resolver;
namespace syn = tarvik_soundfont::synth;
namespace tb = tarvik_soundfont::tables;
namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;
namespace cm = tarvik_soundfont::compute_modulator;
namespace contract = tarvik_soundfont::contract;
namespace probe = tarvik_test::alloc_probe;
using tarvik_soundfont::note_on::engine_default_modulators;

namespace {

// A synthesiser over a one-preset bank whose one sample plane is `plane`.
struct Rig {
  std::shared_ptr<const sf3::SoundFont> bank;
  std::unique_ptr<syn::Synth> synth;
  std::vector<float> left, right;

  Rig(std::vector<float> plane, std::uint32_t rate = 48000, std::size_t block = 128, std::size_t cap = 64) {
    auto parsed = sf3::parse(tk::simple_bank(1, 100).build());
    bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
    auto shared = std::make_shared<const std::vector<float>>(std::move(plane));
    auto set = pcm::PcmSetLoader::from_planes_with(bank->samples, {{0, shared}}, true);
    synth = std::make_unique<syn::Synth>(
        syn::Synth::new_synth(bank, std::move(*set), contract::host_mount_config(rate, block, cap)));
  }
  syn::Synth& s() { return *synth; }
  // Renders `frames` frames in blocks of `block`; appends to left/right.
  void render(std::size_t frames, std::size_t block = 128) {
    std::vector<float> l(block), r(block);
    for (std::size_t done = 0; done < frames; done += block) {
      const std::size_t n = std::min(block, frames - done);
      synth->render_block(std::span(l).first(n), std::span(r).first(n));
      left.insert(left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
      right.insert(right.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
};

res::RecipeInputs recipe(std::uint8_t key, std::uint8_t velocity, std::uint8_t root, std::uint8_t mode,
                         std::uint32_t loop_start, std::uint32_t loop_end, double ratio = 1.0) {
  res::RecipeInputs r;
  r.sample_name = "Sample 0";
  r.sample_index = 0;
  r.generators = res::generator_defaults();
  r.generators[54] = mode;
  r.modulators.assign(engine_default_modulators().begin(), engine_default_modulators().end());
  r.playback_ratio = ratio;
  r.loop_start = loop_start;
  r.loop_end = loop_end;
  r.target_key = key;
  r.velocity = velocity;
  r.root_key = root;
  r.sample_mode = mode;
  return r;
}

std::vector<float> sine_plane(double cycles_per_frame, std::size_t frames) {
  std::vector<float> p(frames);
  for (std::size_t i = 0; i < frames; ++i) p[i] = static_cast<float>(std::sin(2 * std::numbers::pi * cycles_per_frame * i));
  return p;
}

// Fundamental from upward zero crossings (linear interpolation), over x[from..].
double f0(const std::vector<float>& x, double rate, std::size_t from) {
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = from + 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      else ++count;
      last = t;
    }
  }
  return count / ((last - first) / rate);
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

TEST(SynthConstruction, PoolSizingAndModulatorCapacity) {
  EXPECT_EQ(syn::pool_sizing(64), (std::pair<std::size_t, std::size_t>{350, 64}));
  EXPECT_EQ(syn::pool_sizing(400), (std::pair<std::size_t, std::size_t>{400, 400}));
  EXPECT_EQ(syn::pool_sizing(2'000'000), (std::pair<std::size_t, std::size_t>{1'000'000, 1'000'000}));
  // A preset zone of 40 modulators: 2 x 40 + 2 x 0 + 15.
  tk::BankLayout b = tk::simple_bank(1, 100);
  for (int i = 0; i < 40; ++i) b.preset_modulators.push_back({static_cast<std::uint16_t>(0x80 | i), 48, 10, 0, 0});
  auto bank = sf3::parse(b.build());
  ASSERT_TRUE(bank) << bank.error().message();
  EXPECT_EQ(syn::modulator_capacity_for(*bank), 95u);
  Rig rig({0.0F});
  EXPECT_EQ(rig.s().voices.size(), 350u);
  EXPECT_EQ(rig.s().voice_slots, 64u);
  EXPECT_GE(rig.s().voices[0].modulators.capacity(), 64u);
}

TEST(SynthConstruction, TimGm6mbChannelState) {
  auto parsed = sf3::parse(ts::read_file(ts::timgm6mb_path()));
  ASSERT_TRUE(parsed);
  auto bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
  auto set = pcm::PcmSetLoader::from_bank(*bank);
  ASSERT_TRUE(set);
  EXPECT_EQ(syn::modulator_capacity_for(*bank), 64u);
  const syn::Synth s = syn::Synth::new_synth(bank, std::move(*set), contract::host_mount_config(48000, 128, 64));
  const syn::Channel& drum = s.channels[9];
  EXPECT_TRUE(drum.gm_drum);
  EXPECT_TRUE(drum.drum);
  ASSERT_TRUE(drum.preset);
  EXPECT_EQ(s.presets[*drum.preset].name, "Standard");
  EXPECT_EQ(drum.drum_keys[35].reverb_send, 0.0);
  EXPECT_EQ(drum.drum_keys[36].reverb_send, 0.0);
  EXPECT_EQ(drum.drum_keys[37].reverb_send, 1.0);
  const syn::Channel& c0 = s.channels[0];
  EXPECT_FALSE(c0.drum);
  EXPECT_EQ(c0.controllers[7], 12800);
  EXPECT_EQ(c0.controllers[10], 8192);
  EXPECT_EQ(c0.controllers[11], 16256);
  EXPECT_EQ(c0.controllers[100], 16256);
  EXPECT_EQ(c0.controllers[101], 16256);
  EXPECT_EQ(c0.pitch_wheel, 8192);
  EXPECT_EQ(c0.pitch_bend_range, 2.0);
  EXPECT_EQ(c0.modulation_depth, 50.0);
  EXPECT_TRUE(c0.poly_mode);
  EXPECT_TRUE(c0.rpn_selected);
}

TEST(Modulators, VelocityToAttenuationAndPartialVersusFull) {
  Rig rig({0.0F, 0.0F, 0.0F, 0.0F, 0.0F});
  const syn::Channel& ch = rig.s().channels[0];
  for (auto [vel, stored] : {std::pair{127, 1}, {100, 42}, {64, 120}, {1, 842}}) {
    tarvik_soundfont::voice::Voice v = tarvik_soundfont::voice::Voice::empty(1, 128, 48000);
    const auto r = recipe(60, static_cast<std::uint8_t>(vel), 60, 0, 0, 0);
    v.begin_setup(r, 0, 60, 0, 0.0);
    cm::compute_modulators_full(ch, v);
    EXPECT_EQ(v.modulator_values[0], stored) << vel;
  }
  EXPECT_EQ(tarvik_soundfont::modulator::Source{}.value(16383), 16383.0F / 16384.0F);
  // Two modulators +30000 and -30000 from CC 1 on generator 52 (limits -12700..12700) over a
  // base of 30000: the full pass clamps the running total to 16 bits after the first (so
  // the second pulls it down to 3003), the partial pass sums base and stored values (30000,
  // limited to 12700).
  tarvik_soundfont::modulator::ResolvedModulator m;
  m.amount = 30000;
  m.destination = 52;
  m.source = tarvik_soundfont::modulator::Source::from_enumerator(0x0081);  // CC 1, linear
  auto r = recipe(60, 127, 60, 0, 0, 0);
  r.modulators = {m, m};
  r.modulators[1].amount = -30000;
  r.generators[52] = 30000;
  rig.s().controller_change(0, 1, 127);
  const double v = static_cast<double>(static_cast<float>(16256.0 / 16384.0)) *
                   static_cast<double>(static_cast<float>(16383.0 / 16384.0));
  tarvik_soundfont::voice::Voice voice = tarvik_soundfont::voice::Voice::empty(1, 128, 48000);
  voice.begin_setup(r, 0, 60, 0, 0.0);
  cm::compute_modulators_full(rig.s().channels[0], voice);
  EXPECT_EQ(voice.modulated[52], static_cast<std::int16_t>(std::trunc(32767.0 - 30000.0 * v)));
  cm::compute_modulators_partial(rig.s().channels[0], voice, true, 1);
  EXPECT_EQ(voice.modulated[52], 12700);
}

TEST(Render, LevelOfAConstantAtItsRoot) {
  Rig rig(std::vector<float>(1000, 0.5F));
  const auto r = recipe(60, 127, 60, 1, 100, 900);
  rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
  rig.render(512);
  const double expected = 0.5 * std::pow(10.0, -44.0 / 200.0) * 0.6 * 0.70710677;
  for (std::size_t i = 128; i < 512; ++i) {
    ASSERT_NEAR(rig.left[i], expected, 1e-6) << i;
    ASSERT_NEAR(rig.right[i], expected, 1e-6) << i;
  }
}

struct PitchCase {
  std::uint32_t rate;
  int key;
  int coarse, fine, scale, correction;
};

TEST(Render, PitchFollowsTuningGenerators) {
  const double fs = 441.0;  // sample cycles per second at the plane's own rate (48 kHz frames)
  for (const PitchCase& c : {PitchCase{48000, 48, 0, 0, 100, 0}, PitchCase{48000, 60, 0, 0, 100, 0},
                             PitchCase{44100, 72, 0, 0, 100, 0}, PitchCase{44100, 67, 1, -30, 50, 13},
                             PitchCase{48000, 55, -2, 45, 80, -20}}) {
    // A plane of exactly 100 cycles, looped whole.
    const std::size_t period = 48000 * 100 / 441;
    Rig rig(sine_plane(fs / 48000.0, period + 8), c.rate);
    const double ratio = 48000.0 / c.rate * std::pow(2.0, c.correction / 1200.0);
    auto r = recipe(static_cast<std::uint8_t>(c.key), 127, 60, 1, 0, static_cast<std::uint32_t>(period), ratio);
    r.generators[51] = static_cast<std::int16_t>(c.coarse);
    r.generators[52] = static_cast<std::int16_t>(c.fine);
    r.generators[56] = static_cast<std::int16_t>(c.scale);
    rig.s().note_on_prepared(0, static_cast<std::uint8_t>(c.key), 127, std::span(&r, 1));
    rig.render(c.rate * 10);
    const double plane_hz = 441.0 * 48000.0 / 48000.0 * (static_cast<double>(period) * 441.0 / 48000.0 / 100.0);
    const double want = plane_hz * std::pow(2.0, (c.correction + c.scale * (c.key - 60) + c.fine + 100.0 * c.coarse) / 1200.0);
    const double got = f0(rig.left, c.rate, c.rate / 10);
    EXPECT_NEAR(1200.0 * std::log2(got / want), 0.0, 0.5) << c.rate << " key " << c.key;
  }
}

TEST(Render, LoopRepeatsBitForBitAndNonLoopEnds) {
  std::vector<float> plane(600);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.5F, 0.5F);
  for (float& x : plane) x = u(rng);
  {
    Rig rig(plane);
    const auto r = recipe(60, 127, 60, 1, 200, 537);
    rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
    rig.render(48000 * 10);
    const std::size_t p = 537 - 200;
    // From the hold on (the envelope ramp is flat), the output repeats with the loop length.
    for (std::size_t i = 2048; i + p < rig.left.size(); ++i) ASSERT_EQ(rig.left[i], rig.left[i + p]) << i;
    EXPECT_EQ(rig.s().active_voices(), 1u);
  }
  {
    // Not looping, 600 frames at step 1: ends when trunc(b) + 3 >= 600, i.e. after 597 samples.
    Rig rig(plane);
    const auto r = recipe(60, 127, 60, 0, 0, 0);
    rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
    rig.render(1024);
    EXPECT_NE(rig.left[596], 0.0F);
    for (std::size_t i = 597; i < 1024; ++i) ASSERT_EQ(rig.left[i], 0.0F) << i;
    EXPECT_EQ(rig.s().active_voices(), 0u);
  }
  {
    // A one-frame-past loop of 1000..1000 in mode 1 plays once; an impulse at frame 1
    // is the first sample from cursor 0.
    std::vector<float> imp(1200, 0.0F);
    imp[1] = 1.0F;
    Rig rig(imp);
    const auto r = recipe(60, 127, 60, 1, 1000, 1000);
    rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
    rig.render(128);
    EXPECT_EQ(rig.s().voices[0].raw[0], 1.0F);
    for (std::size_t i = 1; i < 128; ++i) ASSERT_EQ(rig.s().voices[0].raw[i], 0.0F) << i;
    rig.render(2048);
    EXPECT_EQ(rig.s().active_voices(), 0u);
  }
}

// Loop mode 3 loops until the release, then plays on to the sample's end; mode 1 keeps
// looping through the release.
TEST(Render, LoopUntilReleaseThenPlaysOut) {
  for (std::uint8_t mode : {1, 3}) {
    Rig rig(std::vector<float>(2000, 0.25F));
    auto r = recipe(60, 127, 60, mode, 100, 900);
    r.generators[38] = 1200;  // a 2 s release
    rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
    rig.render(48000);
    EXPECT_EQ(rig.s().active_voices(), 1u);
    rig.s().note_off(0, 60);
    rig.render(128 * 20);
    EXPECT_EQ(rig.s().active_voices(), mode == 3 ? 0u : 1u) << int{mode};
  }
}

TEST(Render, EnvelopeSegmentsAndRelease) {
  auto r = recipe(60, 127, 60, 1, 10, 90);
  r.generators[34] = 0;    // attack 1 s
  r.generators[36] = 0;    // decay 1 s
  r.generators[37] = 480;  // sustain 480 cB
  r.generators[38] = 0;    // release 1 s
  Rig rig(std::vector<float>(100, 0.5F));
  rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
  const auto& env = rig.s().voices[0].volume_envelope;
  EXPECT_EQ(env.delay_end, 46);
  EXPECT_EQ(env.attack_end, 48046);
  EXPECT_EQ(env.hold_end, 48092);
  EXPECT_EQ(env.decay_end, 72092);
  std::vector<int> state_at;  // the state after each chunk
  for (int chunk = 0; chunk < 600; ++chunk) {
    rig.render(128);
    state_at.push_back(env.state);
  }
  const auto first_chunk_in = [&](int st) {
    return static_cast<int>(std::find_if(state_at.begin(), state_at.end(), [&](int x) { return x >= st; }) -
                            state_at.begin());
  };
  // Each segment ends at the first chunk end at or after its frame.
  EXPECT_EQ(first_chunk_in(1), 0);
  EXPECT_EQ(first_chunk_in(2), (48046 + 127) / 128 - 1);
  EXPECT_EQ(first_chunk_in(3), (48092 + 127) / 128 - 1);
  EXPECT_EQ(first_chunk_in(4), (72092 + 127) / 128 - 1);
  // Release from sustain: 480 -> 960 cB over 24,000 samples, silent at 900 (21,000 samples).
  rig.s().note_off(0, 60);
  const double start = rig.s().current_time;
  std::size_t frames = 0;
  while (rig.s().active_voices() > 0 && frames < 48000) {
    rig.render(128);
    frames += 128;
  }
  EXPECT_EQ(frames, (21000 + 127) / 128 * 128) << start;
  // A kill from 0 cB (hold): -12000 floored to -7200 = 750 samples, silent after 703.125.
  auto h = recipe(60, 127, 60, 1, 10, 90);
  h.generators[35] = 8000;
  Rig rig2(std::vector<float>(100, 0.5F));
  rig2.s().note_on_prepared(0, 60, 127, std::span(&h, 1));
  rig2.render(128 * 12);  // past the 30 ms minimum
  rig2.s().kill_note(0, 60);
  int chunks = 0;
  while (rig2.s().active_voices() > 0 && chunks < 100) {
    rig2.render(128);
    ++chunks;
  }
  EXPECT_EQ(chunks, 6);  // silent at the first chunk end at or after 703.125 frames
  // Delay + attack of 128 samples starts in hold; 129 runs both (delay -12000 tc: 46 samples;
  // attack 82 or 83 samples).
  for (auto [attack_tc, state] : {std::pair{-11020, 2}, {-11000, 0}}) {
    auto a = recipe(60, 127, 60, 1, 10, 90);
    a.generators[34] = static_cast<std::int16_t>(attack_tc);
    Rig rig3(std::vector<float>(100, 0.5F));
    rig3.s().note_on_prepared(0, 60, 127, std::span(&a, 1));
    EXPECT_EQ(rig3.s().voices[0].volume_envelope.state, state) << attack_tc;
  }
}

TEST(Render, FilterGainAtCutoffAndDc) {
  const std::size_t frames = 48000;
  for (int resonance : {0, 200}) {
    // 440 Hz at cutoff 6900 cents, against the bypassed filter (g9 0, cutoff 13500).
    const std::size_t period = 48000 * 50 / 440;  // 50 cycles rounding: use an exact loop of the sine
    std::vector<float> plane = sine_plane(440.0 / 48000.0, 48000 + 8);
    std::vector<float> dc(2000, 0.5F);
    for (int dc_case = 0; dc_case < 2; ++dc_case) {
      double level[2];
      for (int filtered = 0; filtered < 2; ++filtered) {
        Rig rig(dc_case ? dc : plane);
        auto r = recipe(60, 127, 60, 1, 0, dc_case ? 1000u : 48000u);
        if (filtered) {
          r.generators[8] = 6900;
          r.generators[9] = static_cast<std::int16_t>(resonance);
        }
        rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
        rig.render(frames);
        level[filtered] = rms(rig.left, frames / 2, frames);
      }
      const double want = dc_case ? std::pow(10.0, -resonance / 400.0) : std::pow(10.0, (resonance - 6.0) / 400.0);
      EXPECT_NEAR(level[1] / level[0], want, want * 0.005) << "R " << resonance << " dc " << dc_case;
    }
    (void)period;
  }
}

TEST(Render, PanLawsSmoothingAndOverride) {
  for (auto [pan, l, rr] : {std::tuple{500, 6.123234e-17F, 1.0F}, {-500, 1.0F, 0.0F}}) {
    EXPECT_EQ(tb::fixture_pan_left::TABLE()[static_cast<std::size_t>(pan + 500)], l);
    EXPECT_EQ(tb::fixture_pan_right::TABLE()[static_cast<std::size_t>(pan + 500)], rr);
  }
  Rig rig(std::vector<float>(1000, 0.5F), 44100);
  auto r = recipe(60, 127, 60, 1, 100, 900);
  rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
  rig.render(128);
  tarvik_soundfont::voice::Voice& v = rig.s().voices[0];
  EXPECT_EQ(v.pan, 0.0);
  v.modulated[17] = 400;
  rig.render(128);
  EXPECT_DOUBLE_EQ(v.pan, 400 * 0.05);
  rig.render(128);
  EXPECT_DOUBLE_EQ(v.pan, 20 + (400 - 20) * 0.05);
  v.pan_override = -500;
  rig.left.clear();
  rig.right.clear();
  rig.render(256);
  EXPECT_EQ(rig.right[255], 0.0F);
}

TEST(Render, StartOffsetLfoDelayAndModulationEnvelope) {
  // A start offset past the plane starts at its last frame.
  auto r = recipe(60, 127, 60, 0, 0, 0);
  r.generators[0] = 5000;
  Rig rig(std::vector<float>(300, 0.25F));
  rig.s().note_on_prepared(0, 60, 127, std::span(&r, 1));
  EXPECT_EQ(rig.s().voices[0].cursor, 299.0);
  // LFO delays: -32767 at once, -20000 after 2^-12.5 s; a voice reads its limited
  // generator (-12000 at least).
  EXPECT_EQ(tarvik_soundfont::voice::lfo_delay(-32767), 0.0);
  EXPECT_NEAR(tarvik_soundfont::voice::lfo_delay(-20000), std::pow(2.0, -12.5), 1e-9);
  auto l = recipe(60, 127, 60, 1, 10, 90);
  l.generators[23] = 1200;
  Rig rig2(std::vector<float>(100, 0.25F));
  rig2.s().note_on_prepared(0, 60, 127, std::span(&l, 1));
  EXPECT_NEAR(rig2.s().voices[0].vibrato_start, 2.0, 1e-6);
  // Modulation envelope: 0 at its attack start, then negative.
  tarvik_soundfont::envelopes::Generators g = res::generator_defaults();
  g[25] = -32768;
  g[26] = 0;
  auto me = tarvik_soundfont::envelopes::ModulationEnvelope::init(g, 60, 0.0);
  EXPECT_EQ(me.process(0.0), 0.0);
  EXPECT_LT(me.process(0.0015), 0.0);
}

// Hostile recipes: tiny planes, loops and offsets past the end, generators at and past
// their limits, and a step of about 2^127 frames per sample on a 2-frame loop. Every read
// stays inside the plane (ASan) and nothing hangs.
TEST(Render, HostileRecipesStayInsideThePlane) {
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u}) {
    Rig rig(std::vector<float>(len, 0.5F));
    for (std::uint8_t mode : {0, 1, 2, 3}) {
      for (auto [ls, le] : {std::pair{0u, 2u}, {1u, 3u}, {5u, 9u}, {0u, 0u}, {3u, 1u}}) {
        rig.s().controller_change(0, 120, 0);
        auto r = recipe(127, 127, 0, mode, ls, le);
        for (std::size_t g : {0u, 1u, 2u, 3u, 4u, 12u, 45u, 50u}) r.generators[g] = 32767;
        r.generators[56] = 1200;  // 127 octaves above the root
        r.generators[51] = 120;
        rig.s().note_on_prepared(0, 127, 127, std::span(&r, 1));
        rig.render(128 * 4);
        rig.s().note_off(0, 127);
        rig.render(128 * 4);
      }
    }
    for (float x : rig.left) ASSERT_TRUE(std::isfinite(x));
  }
  // A 2-frame loop at about 2^127 frames per sample: folded in closed form.
  Rig rig(std::vector<float>(8, 0.25F));
  auto r = recipe(127, 127, 0, 1, 2, 4);
  r.generators[56] = 1200;
  rig.s().note_on_prepared(0, 127, 127, std::span(&r, 1));
  std::vector<float> l(128), rr(128);
  for (int chunk = 0; chunk < 2000; ++chunk) rig.s().render_block(l, rr);
  EXPECT_GT(rig.s().voices[0].pitch_step, 1e37);
  EXPECT_TRUE(rig.s().voices[0].active);
}

// Note entry and voice management.
struct Notes : ::testing::Test {
  Rig rig{std::vector<float>(4000, 0.25F)};
  res::RecipeInputs held = [] {
    auto r = recipe(60, 100, 60, 1, 100, 3900);
    return r;
  }();
  void on(std::uint8_t key, std::uint8_t vel = 100, std::uint8_t ch = 0) {
    auto r = held;
    r.velocity = vel;
    r.target_key = key;
    rig.s().note_on_prepared(ch, key, vel, std::span(&r, 1));
  }
};

TEST_F(Notes, FifoPairingMinimumLengthAndVelocityZero) {
  on(60);
  on(60);
  rig.render(128 * 20);
  rig.s().note_off(0, 60);
  EXPECT_TRUE(std::isfinite(rig.s().voices[0].release_time));
  EXPECT_FALSE(std::isfinite(rig.s().voices[1].release_time));
  on(60, 0);  // velocity 0: the second note off
  EXPECT_TRUE(std::isfinite(rig.s().voices[1].release_time));
  // A note off without a note on changes nothing.
  rig.s().note_off(0, 61);
  EXPECT_EQ(rig.s().channels[0].note_off_counts[61], 0u);
  // Released 10 ms after its start: the release begins at 30 ms.
  Rig r2{std::vector<float>(4000, 0.25F)};
  auto rc = held;
  r2.s().note_on_prepared(0, 64, 100, std::span(&rc, 1));
  r2.render(480);
  r2.s().note_off(0, 64);
  EXPECT_DOUBLE_EQ(r2.s().voices[0].release_time, 0.03);
}

TEST_F(Notes, ExclusiveClassCutsAtSeventyMilliseconds) {
  auto a = held;
  a.exclusive_class = 3;
  rig.s().note_on_prepared(0, 42, 100, std::span(&a, 1));
  rig.render(960);  // 20 ms
  rig.s().note_on_prepared(0, 44, 100, std::span(&a, 1));
  const auto& old = rig.s().voices[0];
  EXPECT_EQ(old.release_override, std::optional<std::int16_t>(-2320));
  EXPECT_DOUBLE_EQ(old.release_time, 0.07);
  EXPECT_FALSE(rig.s().voices[1].release_override.has_value());
}

TEST(Portamento, TellingValues) {
  tarvik_soundfont::portamento::warm();
  for (auto [p, t] : {std::pair{3, 0.037202}, {10, 0.142906}, {50, 1.106058}, {100, 10.314525}, {125, 128.147704}}) {
    EXPECT_NEAR(tarvik_soundfont::portamento::seconds(p), t, 5e-7 * (t < 10 ? 1 : 100)) << p;
  }
}

TEST_F(Notes, StealingOrder) {
  // 64 voices busy; each case makes one voice the preferred victim.
  auto fill = [&](Rig& r) {
    for (int i = 0; i < 64; ++i) {
      auto x = held;
      x.target_key = static_cast<std::uint8_t>(i);
      r.s().note_on_prepared(0, static_cast<std::uint8_t>(i), 100, std::span(&x, 1));
    }
    r.render(128 * 30);
  };
  {
    Rig r{std::vector<float>(4000, 0.25F)};
    fill(r);
    r.s().voices[10].in_release = true;  // released before held
    auto x = held;
    r.s().note_on_prepared(0, 100, 100, std::span(&x, 1));
    EXPECT_EQ(r.s().voices[10].key, 100);
  }
  {
    Rig r{std::vector<float>(4000, 0.25F)};
    fill(r);
    r.s().voices[20].velocity = 99;  // quiet before loud (a real division: 99/25 < 100/25)
    auto x = held;
    r.s().note_on_prepared(0, 100, 100, std::span(&x, 1));
    EXPECT_EQ(r.s().voices[20].key, 100);
  }
  {
    // Melodic before drum: every voice but 30 belongs to a drum channel.
    Rig r{std::vector<float>(4000, 0.25F)};
    for (int i = 0; i < 64; ++i) {
      auto x = held;
      r.s().note_on_prepared(i == 30 ? 0 : 1, static_cast<std::uint8_t>(i), 100, std::span(&x, 1));
    }
    r.s().channels[1].drum = true;
    r.render(128 * 30);
    auto x = held;
    r.s().note_on_prepared(0, 100, 100, std::span(&x, 1));
    EXPECT_EQ(r.s().voices[30].key, 100);
  }
  {
    // Ties: the lowest index; a second recipe takes another voice.
    Rig r{std::vector<float>(4000, 0.25F)};
    fill(r);
    std::array<res::RecipeInputs, 2> two{held, held};
    r.s().note_on_prepared(0, 100, 100, two);
    EXPECT_EQ(r.s().voices[0].key, 100);
    EXPECT_EQ(r.s().voices[1].key, 100);
  }
  {
    // Further envelope state first: a voice in its delay is kept.
    Rig r{std::vector<float>(4000, 0.25F)};
    fill(r);
    for (std::size_t i = 0; i < 64; ++i) {
      r.s().voices[i].volume_envelope.state = 2;
      r.s().voices[i].volume_envelope.attenuation = 0;
    }
    r.s().voices[7].volume_envelope.state = 3;
    auto x = held;
    r.s().note_on_prepared(0, 100, 100, std::span(&x, 1));
    EXPECT_EQ(r.s().voices[7].key, 100);
  }
}

TEST_F(Notes, MonoRetriggerAndVoiceCapZero) {
  rig.s().controller_change(0, 126, 0);
  EXPECT_FALSE(rig.s().channels[0].poly_mode);
  on(60, 90);
  on(64, 70);
  rig.render(128 * 20);
  rig.s().note_off(0, 64);
  rig.render(128);
  // 60 sounds again, resolved by the synthesiser from the bank, with the last velocity.
  bool again = false;
  for (std::size_t i = 0; i < rig.s().voice_slots; ++i) {
    const auto& v = rig.s().voices[i];
    if (v.active && v.key == 60 && !std::isfinite(v.release_time)) {
      again = true;
      EXPECT_EQ(v.velocity, 70);
    }
  }
  EXPECT_TRUE(again);
  // Releasing the older held key first changes nothing audible.
  Rig first{std::vector<float>(4000, 0.25F)};
  first.s().controller_change(0, 126, 0);
  auto a = held;
  first.s().note_on_prepared(0, 60, 90, std::span(&a, 1));
  first.s().note_on_prepared(0, 64, 70, std::span(&a, 1));
  first.render(128 * 20);
  const std::size_t before = first.s().active_voices();
  first.s().note_off(0, 60);
  EXPECT_EQ(first.s().active_voices(), before);
  EXPECT_EQ(first.s().channels[0].mono_key, 64);
  Rig zero{std::vector<float>(100, 0.25F), 48000, 128, 0};
  auto x = held;
  zero.s().note_on_prepared(0, 60, 100, std::span(&x, 1));
  EXPECT_EQ(zero.s().active_voices(), 0u);
}

TEST_F(Notes, DrumKeyPanAndPlaneLengths) {
  syn::Channel& ch = rig.s().channels[0];
  ch.drum = true;
  ch.drum_keys[40].pan = 80;                 // +16
  ch.controllers[10] = 48 * 128;             // -16: centre
  on(40);
  EXPECT_EQ(rig.s().voices[0].pan_override, 1.0);
  std::vector<float> l(128, 9.0F), r(100, 9.0F);
  rig.s().render_block(l, r);
  EXPECT_EQ(rig.s().frames_rendered, 100u);
  EXPECT_EQ(l[100], 9.0F);
}

TEST_F(Notes, ControllersAndDataEntry) {
  syn::Synth& s = rig.s();
  syn::Channel& ch = s.channels[0];
  s.controller_change(0, 43, 5);
  EXPECT_EQ(ch.controllers[11], 16261);
  EXPECT_EQ(ch.controllers[43], 640);
  // RPN 0: 12, then LSB 64: 12.5.
  s.controller_change(0, 101, 0);
  s.controller_change(0, 100, 0);
  s.controller_change(0, 6, 12);
  EXPECT_EQ(ch.pitch_bend_range, 12.0);
  s.controller_change(0, 38, 64);
  EXPECT_EQ(ch.pitch_bend_range, 12.5);
  // RPN 1 at 0 and 16383; RPN 2 MSB 0.
  s.controller_change(0, 100, 1);
  s.controller_change(0, 6, 0);
  EXPECT_DOUBLE_EQ(ch.fine_tuning, -100.0);
  s.controller_change(0, 6, 127);
  s.controller_change(0, 38, 127);
  EXPECT_NEAR(ch.fine_tuning, 99.988, 1e-3);
  s.controller_change(0, 100, 2);
  s.controller_change(0, 6, 0);
  EXPECT_EQ(ch.coarse_tuning, -64.0);
  EXPECT_EQ(ch.tuning_semitones, -64.0);
  // The null RPN ignores data.
  s.controller_change(0, 101, 127);
  s.controller_change(0, 100, 127);
  s.controller_change(0, 6, 100);
  EXPECT_EQ(ch.coarse_tuning, -64.0);
  // NRPN 120.
  s.controller_change(0, 99, 120);
  s.controller_change(0, 98, 8);
  s.controller_change(0, 6, 8292 >> 7);
  s.controller_change(0, 38, 8292 & 0x7F);
  EXPECT_EQ(ch.generator_offsets[8], 200);
  s.controller_change(0, 98, 8);
  EXPECT_EQ(ch.nrpn_generator, 8);
  s.controller_change(0, 98, 100);
  s.controller_change(0, 98, 8);
  EXPECT_EQ(ch.nrpn_generator, 108);
  // NRPN 127: LSB 21 realtime on a sounding voice, LSB 5 for new voices only, LSB 1 data 0.
  on(60);
  s.controller_change(0, 99, 127);
  s.controller_change(0, 98, 21);
  s.controller_change(0, 38, 127);
  EXPECT_EQ(ch.generator_overrides[8], 11828);
  EXPECT_EQ(s.voices[0].generators[8], 11828);
  s.controller_change(0, 98, 5);
  s.controller_change(0, 6, 64);
  EXPECT_EQ(ch.generator_overrides[26], -32768);
  s.controller_change(0, 98, 12);  // holdVolEnv: not realtime
  s.controller_change(0, 6, 80);
  EXPECT_NE(ch.generator_overrides[35], syn::kUnsetOverride);
  EXPECT_EQ(s.voices[0].generators[35], -12000);
  s.controller_change(0, 98, 1);
  s.controller_change(0, 38, 0);
  EXPECT_EQ(ch.generator_overrides[22], 0);
  // NRPN 24, key 36, MSB 76: 600 cents, 1200 with bank LSB 1.
  s.controller_change(0, 99, 24);
  s.controller_change(0, 98, 36);
  s.controller_change(0, 6, 76);
  EXPECT_EQ(ch.drum_keys[36].pitch_cents, 600.0);
  s.controller_change(0, 32, 1);
  s.controller_change(0, 6, 76);
  EXPECT_EQ(ch.drum_keys[36].pitch_cents, 1200.0);
  // Reset all controllers.
  s.controller_change(0, 101, 0);
  s.controller_change(0, 100, 0);
  s.controller_change(0, 11, 20);
  s.controller_change(0, 43, 5);
  s.controller_change(0, 7, 90);
  s.controller_change(0, 121, 0);
  EXPECT_EQ(ch.controllers[11], 16261);
  EXPECT_EQ(ch.controllers[7], 90 * 128);
  s.controller_change(0, 121, 0);
  EXPECT_EQ(ch.controllers[11], 16261);
  EXPECT_TRUE(ch.rpn_selected);
  // An NRPN selected after 127/127 stays selected across a reset.
  s.controller_change(0, 99, 120);
  s.controller_change(0, 121, 0);
  EXPECT_FALSE(ch.rpn_selected);
  // A drum channel's tuning stays 0.
  syn::Channel& d = s.channels[9];
  d.drum = true;
  s.controller_change(9, 101, 0);
  s.controller_change(9, 100, 2);
  s.controller_change(9, 6, 70);
  EXPECT_EQ(d.tuning_semitones, 0.0);
}

TEST_F(Notes, SustainProgramChangeAndDrumReset) {
  syn::Synth& s = rig.s();
  on(60);
  on(62);
  rig.render(128 * 20);
  s.controller_change(0, 64, 127);
  s.note_off(0, 60);
  EXPECT_TRUE(s.voices[0].sustained);
  s.controller_change(0, 64, 0);
  EXPECT_TRUE(std::isfinite(s.voices[0].release_time));
  EXPECT_FALSE(std::isfinite(s.voices[1].release_time));
  s.program_change(0, 5);
  EXPECT_TRUE(s.voices[1].active);
  EXPECT_FALSE(std::isfinite(s.voices[1].release_time));
  // A program change selecting percussion resets all 128 drum keys.
  auto parsed = sf3::parse(ts::read_file(ts::timgm6mb_path()));
  ASSERT_TRUE(parsed);
  auto bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
  syn::Synth t = syn::Synth::new_synth(bank, std::move(*pcm::PcmSetLoader::from_bank(*bank)),
                                       contract::host_mount_config(48000, 128, 64));
  t.channels[9].drum_keys[50].level = 0.1;
  t.program_change(9, 0);
  EXPECT_EQ(t.channels[9].drum_keys[50].level, 1.0);
}

// The reader against its point-by-point definition: each output is `read` at the position
// the walk reaches (loops moved back once per wrap, a non-looping plane ending when the
// whole part plus 3 reaches the end), across lane boundaries and with points that fall
// outside the plane or past short loops.
// Both processor forms of the reader (the AVX2 one where the processor has it).
class Reader : public testing::TestWithParam<tarvik_test::cpu_forms::Form> {};

TEST_P(Reader, MatchesPointByPointReads) {
  if (!tarvik_common::cpu_form::supported(GetParam())) {
    GTEST_SKIP() << "this processor does not run " << tarvik_common::cpu_form::name(GetParam());
  }
  const tarvik_test::cpu_forms::Scope form(GetParam());
  struct Case {
    const char* name;
    std::size_t plane, loop_start, loop_end, end;
    bool looping;
    double cursor, step;
    std::size_t frames;
    bool wild = false;  // a plane of random finite floats of every magnitude (subnormals, -0)
  };
  const Case cases[] = {
      {"loop inside the plane", 1000, 200, 700, 1000, true, 0.0, 1.37, 300},
      {"loop ending at the plane's end", 400, 100, 400, 400, true, 390.5, 0.91, 200},
      {"loop end past the plane", 300, 250, 320, 300, true, 240.0, 1.5, 130},
      {"two-frame loop", 50, 20, 22, 50, true, 19.25, 0.3, 200},
      {"one-frame loop", 50, 20, 21, 50, true, 10.0, 2.0, 64},
      {"far past the loop", 100, 10, 60, 100, true, 1.0e9, 3.0, 65},
      {"plays to its end", 500, 0, 0, 500, false, 300.0, 1.9, 250},
      {"end past the plane", 100, 0, 0, 140, false, 80.0, 1.0, 129},
      {"tiny plane", 3, 0, 0, 3, false, 0.0, 1.0, 10},
      {"negative cursor", 200, 0, 0, 200, false, -2.5, 0.75, 70},
      {"floats of every magnitude", 1000, 100, 900, 1000, true, 3.3, 1.37, 700, true},
      {"floats of every magnitude, slow", 1000, 0, 0, 1000, false, 0.0, 0.77, 700, true},
  };
  std::mt19937 rng(17);
  const auto wild = [&rng] {
    for (;;) {
      const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      if (std::isfinite(v)) return v;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> plane(c.plane);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      plane[i] = c.wild ? wild() : static_cast<float>(std::sin(0.1 * i) + 0.01 * i);
    }
    const tarvik_soundfont::oscillator::Oscillator reference{plane, 1.0, 0.0, c.loop_start, c.loop_end, c.end,
                                                             c.looping};
    tarvik_soundfont::oscillator::Oscillator osc = reference;
    osc.cursor = c.cursor;
    std::vector<float> out(c.frames, -7.0F);
    const bool playing = osc.process(out, c.step);
    double b = c.cursor;
    std::size_t i = 0;
    for (; i < c.frames; ++i) {
      if (c.looping) {
        const double len = static_cast<double>(c.loop_end - c.loop_start);
        if (b >= static_cast<double>(c.loop_end)) {
          b = (b - static_cast<double>(c.loop_end)) / len < 8.0
                  ? b - len * std::ceil((b - static_cast<double>(c.loop_end) + 1e-12) / len)
                  : static_cast<double>(c.loop_start) + std::fmod(b - static_cast<double>(c.loop_start), len);
          while (b >= static_cast<double>(c.loop_end)) b -= len;
        }
      } else if (!(std::trunc(b) + 3.0 < static_cast<double>(c.end))) {
        break;
      }
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(reference.read(b))) << "frame " << i;
      b += c.step;
    }
    for (std::size_t j = i; j < c.frames; ++j) ASSERT_EQ(out[j], 0.0F) << "frame " << j;
    EXPECT_EQ(playing, c.looping || i == c.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Reader, testing::ValuesIn(tarvik_test::cpu_forms::kForms),
                         [](const auto& info) { return tarvik_test::cpu_forms::form_name(info.param); });

// The AVX2 form renders the baseline's samples bit for bit: dense TimGM6mb play (looping
// and one-shot samples at many pitches, resonant filter overrides, releases), one
// synthesiser per form, block by block in the same order; blocks of 90 frames leave
// partial groups of four at each block's end.
TEST(Render, ProcessorFormsRenderTheSameBits) {
  using tarvik_test::cpu_forms::Form;
  if (!tarvik_common::cpu_form::supported(Form::avx2_fma)) GTEST_SKIP() << "this processor lacks AVX2 + FMA";
  auto parsed = sf3::parse(ts::read_file(ts::timgm6mb_path()));
  ASSERT_TRUE(parsed);
  auto bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
  auto set = pcm::PcmSetLoader::from_bank(*bank);
  ASSERT_TRUE(set);
  for (const std::size_t frames : {std::size_t{128}, std::size_t{90}}) {
    SCOPED_TRACE(frames);
    syn::Synth a = syn::Synth::new_synth(bank, set->clone(), contract::host_mount_config(48000, 128, 64));
    syn::Synth b = syn::Synth::new_synth(bank, set->clone(), contract::host_mount_config(48000, 128, 64));
    std::vector<std::vector<res::RecipeInputs>> notes(128);
    for (int k = 21; k < 109; ++k) {
      auto r = tarvik_soundfont::note_on::resolve_note_recipes(*bank, a.presets[*a.channels[0].preset].preset_index,
                                                               static_cast<std::uint8_t>(k), 110, 48000);
      if (r) notes[static_cast<std::size_t>(k)] = std::move(*r);
    }
    std::mt19937 rng(5);
    std::vector<float> la(frames), ra(frames), lb(frames), rb(frames);
    std::size_t most = 0;
    for (int block = 0; block < 600; ++block) {
      for (int e = 0; e < 3 && block < 500; ++e) {
        const auto ch = static_cast<std::uint8_t>(rng() % 4);
        const auto key = static_cast<std::uint8_t>(21 + rng() % 88);
        const auto kind = rng() % 8;
        const auto resonance = static_cast<double>(rng() % 300);
        for (syn::Synth* s : {&a, &b}) {
          if (kind < 5) {
            s->note_on_prepared(ch, key, 110, notes[key]);
          } else if (kind < 7) {
            s->note_off(ch, key);
          } else {
            s->set_generator_override(ch, 9, true, resonance);
          }
        }
      }
      {
        const tarvik_test::cpu_forms::Scope form(Form::baseline);
        a.render_block(la, ra);
      }
      {
        const tarvik_test::cpu_forms::Scope form(Form::avx2_fma);
        b.render_block(lb, rb);
      }
      most = std::max(most, a.active_voices());
      for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(la[i]), std::bit_cast<std::uint32_t>(lb[i])) << block << " " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ra[i]), std::bit_cast<std::uint32_t>(rb[i])) << block << " " << i;
      }
    }
    EXPECT_GT(most, 32u) << "the play should reach dense polyphony";
    EXPECT_EQ(a.active_voices(), b.active_voices());
  }
}

TEST(Realtime, SynthAudioSideDoesNotAllocate) {
  auto parsed = sf3::parse(ts::read_file(ts::timgm6mb_path()));
  ASSERT_TRUE(parsed);
  auto bank = std::make_shared<const sf3::SoundFont>(std::move(*parsed));
  auto set = pcm::PcmSetLoader::from_bank(*bank);
  ASSERT_TRUE(set);
  syn::Synth s = syn::Synth::new_synth(bank, std::move(*set), contract::host_mount_config(48000, 128, 64));
  // Recipes prepared off the audio side, as a planner does.
  std::vector<std::vector<res::RecipeInputs>> notes(128);
  for (int k = 0; k < 128; ++k) {
    auto r = tarvik_soundfont::note_on::resolve_note_recipes(*bank, s.presets[*s.channels[0].preset].preset_index,
                                                             static_cast<std::uint8_t>(k), 100, 48000);
    if (r) notes[static_cast<std::size_t>(k)] = std::move(*r);
  }
  // A 64-modulator recipe for the set-up path.
  res::RecipeInputs big = notes[60].front();
  while (big.modulators.size() < 64) big.modulators.push_back(big.modulators.front());
  std::mt19937 rng(3);
  std::vector<float> l(128), r(128);
  s.controller_change(0, 126, 0);  // mono on channel 0: note offs may re-trigger from the bank
  probe::Probe p;
  for (int block = 0; block < 10000; ++block) {
    for (int e = 0; e < 10; ++e) {  // 100,000 events in all
      const auto ch = static_cast<std::uint8_t>(rng() % 17);
      const auto key = static_cast<std::uint8_t>(rng() % 128);
      switch (rng() % 6) {
        case 0:
        case 1:
          s.note_on_prepared(ch, key, static_cast<std::uint8_t>(rng() % 128), notes[key]);
          break;
        case 2:
          s.note_off(ch, key);
          break;
        case 3:
          s.controller_change(ch, static_cast<std::uint8_t>(rng() % 128), static_cast<std::uint8_t>(rng() % 128));
          break;
        case 4:
          s.program_change(ch, static_cast<std::uint8_t>(rng() % 128));
          break;
        default:
          s.note_on_prepared(ch, key, 100, std::span(&big, 1));
          break;
      }
    }
    s.render_block(l, r);
    std::array<std::size_t, 16> active{};
    for (std::size_t i = 0; i < s.voice_slots; ++i) {
      if (s.voices[i].active) ++active[s.voices[i].channel];
    }
    for (std::size_t c = 0; c < 16; ++c) ASSERT_GE(s.channels[c].voice_count, active[c]);
  }
  EXPECT_EQ(p.counts(), (probe::Counts{0, 0}));
}

}  // namespace
