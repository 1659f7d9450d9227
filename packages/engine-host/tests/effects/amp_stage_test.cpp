/*
 * Checks the amp effect from stored model bytes down to output samples. Binding a program gives
 * its stage a model slot, settling loads or refuses the model named there, and a voice takes the
 * model out of the slot at the start of a block. A model that a voice gives up is parked in the
 * pool's returns and freed by drain, so the rendering calls themselves never allocate or free.
 * Blocks are interleaved stereo of up to 128 frames, and filter, fade and ramp positions live in
 * the state and voice between calls. Expected signals come from Python scripts run on the same
 * input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amp_core.hpp"
#include "amp_filters.hpp"
#include "amp_link.hpp"
#include "amp_pool.hpp"
#include "amp_residence.hpp"
#include "amp_stage.hpp"
#include "support/alloc_probe.hpp"
#include "support/numpy_oracle.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using amp_link::AmpEntry;
using amp_link::AmpResidence;
using amp_pool::AmpPool;
using amp_pool::AmpVoice;
using amp_pool::Fade;
using amp_residence::AmpModelReturns;
using amp_residence::AmpModelSlot;
using amp_residence::Model;
using amp_stage::AmpStageState;
using amp_stage_spec::AmpBusRef;
using amp_stage_spec::AmpStageKey;
using amp_stage_spec::AmpStageRef;
using amp_stage_spec::AmpStageSettings;
using effect_bus_spec::AmpStageBinding;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string and no
// error here, so the failure shows up where the bytes are parsed or loaded.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TARVIK_NAM_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// wavenet.nam with its declared loudness replaced.
std::string with_loudness(double loudness) {
  // The ordered variant keeps the keys in the order of the file, so the dumped text differs from
  // the fixture in its loudness but not in its layout of keys.
  nlohmann::ordered_json model = nlohmann::ordered_json::parse(fixture("wavenet.nam"));
  model["metadata"]["loudness"] = loudness;
  return model.dump();
}

// A refused model marks the test as failed but doesn't stop it: the caller gets a null pointer and
// carries on. The 128 matches the largest block, in frames, that these tests render.
Model load(const std::string& bytes, std::uint32_t rate) {
  auto loaded = tarvik_amp::amp_core::load_amp_model(bytes, rate, 128);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? std::move(*loaded) : nullptr;
}

// The fixed seed makes a run repeatable. The mapping from generator to floats may differ between
// standard libraries, so the tests compute expected values from the signal and never hard-code its
// samples.
std::vector<float> random_signal(std::size_t n, unsigned seed, float scale = 1.0F) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Every float is exactly representable as a double, so the oracle starts from the same values as
// the stage.
std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// A stage with the gate off, input gain 1, no tone stack and the cabinet off.
AmpStageSettings neutral_settings(std::uint32_t rate) {
  AmpStageSettings s;
  s.filters = *amp_filters::AmpFilterCoeffs::new_coeffs(rate, 0.0);
  // Ten milliseconds in samples: 480 at 48000 and 441 at 44100. The same length serves the output
  // level ramp and the model fades, and the fade and ramp tests below count on 480.
  const auto ramp = static_cast<std::uint32_t>(std::round(0.01 * rate));
  s.output_ramp = ramp;
  s.fade_len = ramp;
  return s;
}

// Runs `x` through the stage in 128-frame blocks; returns channel 0 (checking that both
// channels carry the same samples).
std::vector<float> run_stage(const AmpStageSettings& settings, AmpVoice* voice, AmpStageState& state,
                             AmpModelSlot* slot, const std::vector<float>& x) {
  std::vector<float> out;
  std::vector<float> buffer(256);
  // Only the fallback needs this work area, one float per frame; the voice path isn't given one.
  std::vector<float> scratch(128);
  // The last block may be shorter than 128 frames, so the calls below pass 2 * n samples and not
  // the buffer's size.
  for (std::size_t start = 0; start < x.size(); start += 128) {
    const std::size_t n = std::min<std::size_t>(128, x.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      buffer[2 * i] = x[start + i];
      // Channel 1 starts at a constant, so a stage that left it untouched would fail the equality
      // check below.
      buffer[2 * i + 1] = -1.0F;
    }
    // A null voice selects the fallback, which has no model; the slot is then ignored.
    if (voice != nullptr) {
      AmpStageState::process_interleaved(settings, *voice, state, slot, nullptr, nullptr, buffer, 2 * n);
    } else {
      AmpStageState::process_fallback(settings, state, nullptr, nullptr, scratch, buffer, 2 * n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(buffer[2 * i], buffer[2 * i + 1]);
      out.push_back(buffer[2 * i]);
    }
  }
  return out;
}

// Builds Python definitions only; callers append the expression that loads a signal, runs chain on
// it and hands back the result. The four filters are written in the order in which chain applies
// them.
std::string filters_script(const amp_filters::AmpFilterCoeffs& f) {
  auto coeffs = [](const eq_biquad::BiquadCoeffs& c) {
    std::ostringstream o;
    // Nine significant digits are enough to restore any 32-bit float exactly, so the script
    // filters with the same coefficients as the stage.
    o.precision(9);
    o << "(" << c.b0 << "," << c.b1 << "," << c.b2 << "," << c.a1 << "," << c.a2 << ")";
    return o.str();
  };
  // The output is rounded to 32 bits before it feeds back, while z1 and z2 stay in double
  // precision. z1 has to be updated before z2, because it uses the z2 of the previous sample.
  return "def tdf2(x, c):\n"
         "    b0, b1, b2, a1, a2 = [float(np.float32(v)) for v in c]\n"
         "    z1 = z2 = 0.0\n"
         "    y = np.zeros(len(x))\n"
         "    for i, v in enumerate(x):\n"
         "        o = float(np.float32(b0 * v + z1))\n"
         "        z1 = b1 * v - a1 * o + z2\n"
         "        z2 = b2 * v - a2 * o\n"
         "        y[i] = o\n"
         "    return y\n"
         "def chain(x):\n"
         "    for c in [" +
         coeffs(f.low_pass_15k) + "," + coeffs(f.high_pass_80) + "," + coeffs(f.low_pass_8k) + "," +
         coeffs(f.presence_neutral) +
         "]:\n"
         "        x = tdf2(x, c)\n"
         "    return x\n";
}

// Divides the largest absolute error by the peak of the expected signal, so quiet samples aren't
// judged by their own size: an error of 1e-7 against a peak of 0.5 gives 2e-7. On a length
// mismatch the test is marked failed and the common part is still compared.
double worst_relative(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double peak = 0.0;
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    peak = std::max(peak, std::abs(want[i]));
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  return worst / peak;
}

// ---------------------------------------------------------------------------------------
// The residence.

struct FakeStore final : resident_amp_assets::ResidentAmpAssets {
  // An id missing from the map stands for a model that isn't resident yet; tests add the bytes
  // later to let it arrive. The transparent comparator lets find take a string_view without
  // building a string.
  std::map<std::string, std::string, std::less<>> models;
  std::shared_ptr<const std::vector<std::uint8_t>> amp_model(std::string_view id) const override {
    const auto it = models.find(id);
    if (it == models.end()) return nullptr;
    // Each call copies the bytes, so a later change to the map can't reach a buffer already handed
    // out.
    return std::make_shared<const std::vector<std::uint8_t>>(it->second.begin(), it->second.end());
  }
  std::optional<std::shared_ptr<const media_decode::DecodedAudio>> cab_ir(std::string_view) const override {
    return std::nullopt;
  }
};

// A program with a single amp, stage 33 on bus 4. The stage ref points at this object's own
// settings, so the object must stay where it was built: a copy would still point at the settings
// of the original.
struct OneAmp {
  std::vector<AmpStageBinding> bindings;
  AmpStageSettings settings = neutral_settings(48000);
  std::vector<AmpStageRef> stages;
  OneAmp(std::string effect, std::string model) {
    bindings.push_back(AmpStageBinding{std::move(effect), std::move(model), "", 33, nullptr, nullptr, true});
    stages.push_back(AmpStageRef{33, &settings});
  }
  // The refs have to reach the members themselves, because bind writes its results there: the slot
  // into the binding and the levelled gain into the settings.
  std::vector<AmpBusRef> buses() { return {AmpBusRef{4, bindings, stages}}; }
};

// Takes one stage key through its states in order: pending while the bytes are missing, loaded
// once they arrive, refused when another id brings bad bytes, and gone when the program no longer
// has the stage.
TEST(AmpResidence, NoticesOnceLoadsAndReportsEffectStates) {
  FakeStore store;
  AmpResidence residence(48000);
  OneAmp program("a1", "m1");
  residence.bind(program.buses(), {});
  // The slot exists from the first bind, before there is a model to put in it, so a voice can be
  // pointed at it early.
  ASSERT_NE(program.bindings[0].model_slot, nullptr);
  auto settled = residence.settle(store, true);
  EXPECT_FALSE(settled.changed);
  ASSERT_EQ(settled.notices.size(), 1U);
  using payload::Payload;
  EXPECT_EQ(host_notice::notice_event(settled.notices[0]),
            Payload::object({{"type", "engine-notice"},
                             {"reason", Payload::object({{"code", "amp-model-not-resident"},
                                                         {"message", "amp model 'm1' is not resident"},
                                                         {"details", Payload::object({{"effectId", "a1"},
                                                                                      {"modelId", "m1"}})}})}}));
  EXPECT_EQ(settled.notices[0].text(),
            "engine-host: neural amp names model 'm1', which is not resident; the stage renders dry and the rest "
            "of its chain still runs (#4428)");
  residence.bind(program.buses(), {});  // a second "session"/"apply"
  EXPECT_TRUE(residence.settle(store, true).notices.empty());
  ASSERT_EQ(residence.unprepared_effects().size(), 0U);  // pending, but not listed as unbound

  store.models["m1"] = fixture("wavenet.nam");
  // A pending id is looked up again by each settle, so the bytes added above are found without
  // another bind.
  settled = residence.settle(store, true);
  EXPECT_TRUE(settled.notices.empty());
  EXPECT_TRUE(settled.changed);  // the model declares a loudness
  EXPECT_TRUE(program.bindings[0].model_slot->holds_model());
  ASSERT_EQ(residence.prepared_effects().size(), 1U);
  EXPECT_EQ(residence.prepared_effects()[0].effect_id, "a1");
  EXPECT_EQ(residence.prepared_effects()[0].model_rate, 48000.0);
  EXPECT_EQ(residence.entry({4, 33})->state, AmpEntry::State::Loaded);
  EXPECT_FALSE(residence.settle(store, true).changed);  // nothing pending

  // Another model id: refused once, not retried.
  store.models["m2"] = "{";
  // Same effect id, bus and stage as before and only the model id differs, which is why the slot
  // is kept while its content is replaced.
  OneAmp second("a1", "m2");
  residence.bind(second.buses(), {});
  EXPECT_EQ(second.bindings[0].model_slot, program.bindings[0].model_slot);  // same stage, same slot
  settled = residence.settle(store, true);
  ASSERT_EQ(settled.notices.size(), 1U);
  EXPECT_EQ(settled.notices[0].code, "amp-model-malformed-json");
  EXPECT_EQ(settled.notices[0].text(),
            "engine-host: neural amp model 'm2' was refused (amp-model-malformed-json): amp model is not readable "
            ".nam JSON; the stage renders dry and the rest of its chain still runs (#4428)");
  EXPECT_FALSE(second.bindings[0].model_slot->holds_model());  // vacated
  // A refusal is final for this model id: the bad bytes are still in the store, yet no second
  // notice appears.
  EXPECT_TRUE(residence.settle(store, true).notices.empty());
  EXPECT_TRUE(residence.prepared_effects().empty());

  // Unprepared: sorted by id, a refusal before a pending item of the same id, one each.
  const std::vector<std::string> unbound{"b", "a1", "a", "b"};
  // Four names and the refused a1 fold into three entries: the two b become one, and a1 appears
  // once, carrying its refusal.
  residence.bind(second.buses(), unbound);
  const auto unprepared = residence.unprepared_effects();
  ASSERT_EQ(unprepared.size(), 3U);
  EXPECT_EQ(unprepared[0].effect_id, "a");
  EXPECT_EQ(unprepared[1].effect_id, "a1");
  ASSERT_TRUE(unprepared[1].refusal.has_value());
  EXPECT_EQ(unprepared[1].refusal->code(), "amp-model-malformed-json");
  EXPECT_EQ(unprepared[2].effect_id, "b");
  EXPECT_FALSE(unprepared[2].refusal.has_value());

  residence.bind({}, {});  // the stage left the program
  EXPECT_EQ(residence.size(), 0U);
}

// Loudness normalisation: the offset -18 - loudness (clamped to +/-40 dB) applies only
// with normalise on; a new loudness reports changed so that the next bind applies it.
TEST(AmpResidence, LevelsStagesByTheModelsLoudness) {
  // Worked gains: -18 - (-12) is -6 dB, and 10^(-6/20) is 0.5011872. For -300 the offset of 282 dB
  // is clamped to 40 dB, a gain of 100. With normalise off the gain must be exactly 1, hence the
  // tolerance of 0.
  struct Case {
    double loudness;
    bool normalize;
    double gain;
    double tolerance;
  };
  for (const Case c : {Case{-12.0, true, 0.5011872, 1e-7}, Case{-12.0, false, 1.0, 0.0},
                       Case{-300.0, true, 100.0, 1e-9}}) {
    SCOPED_TRACE(c.loudness);
    FakeStore store;
    store.models["m1"] = with_loudness(c.loudness);
    AmpResidence residence(48000);
    OneAmp program("a1", "m1");
    program.settings.normalize = c.normalize;
    residence.bind(program.buses(), {});
    EXPECT_TRUE(residence.settle(store, false).changed);
    // The first bind ran before the loudness was known, so the gain reaches the settings only
    // here.
    residence.bind(program.buses(), {});
    EXPECT_NEAR(program.settings.output_gain, c.gain, c.tolerance);
    // Levelling moves the output gain alone. The ramp length stays as set, so a new level glides
    // in over 480 samples.
    EXPECT_EQ(program.settings.input_gain, 1.0);
    EXPECT_EQ(program.settings.output_ramp, 480U);
  }
}

// ---------------------------------------------------------------------------------------
// Voices, swaps and the pool.

class AmpVoices : public ::testing::Test {
 protected:
  std::unique_ptr<AmpPool> pool = AmpPool::new_pool(48000);
  AmpModelSlot slot{0, 48000};
  AmpStageSettings settings = neutral_settings(48000);
  AmpStageState state = AmpStageState::for_rate(48000);
  std::vector<float> x = random_signal(128 * 16, 5, 0.5F);

  // Adopts a program with one stage and returns the voice it was given. The reference keeps
  // meaning that stage for as long as no other program is adopted.
  AmpVoice& claim_one() {
    const std::vector<AmpStageKey> stages{{1, 2}};
    pool->adopt_program(stages);
    return *pool->claimed({1, 2});
  }
  // Renders the first 128 samples of x again on each call and drops the output. What moves on is
  // the voice, the state and the slot, so one call is one block of 128 samples in a fade.
  void block(AmpVoice& voice) {
    std::vector<float> buffer(256);
    for (std::size_t i = 0; i < 128; ++i) buffer[2 * i] = x[i];
    AmpStageState::process_interleaved(settings, voice, state, &slot, nullptr, nullptr, buffer, buffer.size());
  }
};

// A voice without a model takes the first one at once; replacing a playing model fades
// out over 480 samples, exchanges at the next block start and fades in over 480.
TEST_F(AmpVoices, TakesTheFirstModelAtOnceAndSwapsWithFades) {
  AmpVoice& voice = claim_one();
  Model first = load(fixture("wavenet.nam"), 48000);
  // install takes ownership of the model, so its address is kept beforehand to recognise it later
  // in the voice.
  const auto* first_raw = first.get();
  slot.install(std::move(first));
  block(voice);
  EXPECT_EQ(voice.model.get(), first_raw);
  EXPECT_EQ(voice.fade, Fade::Steady);
  EXPECT_EQ(voice.fade_level, 1.0);

  Model second = load(fixture("wavenet.nam"), 48000);
  const auto* second_raw = second.get();
  slot.install(std::move(second));
  // Each block moves the level by 128/480, giving about 0.733, 0.467 and 0.2. The fourth step
  // would pass zero and stops there. The old model is still in the voice at the end of that block.
  const std::vector<double> out_levels{1.0 - 128.0 / 480, 1.0 - 256.0 / 480, 1.0 - 384.0 / 480, 0.0};
  for (const double level : out_levels) {
    block(voice);
    EXPECT_EQ(voice.fade, Fade::FadingOut);
    EXPECT_NEAR(voice.fade_level, level, 1e-12);
    EXPECT_EQ(voice.model.get(), first_raw);
  }
  // The exchange and the first step of the fade-in share a block, so the first level seen is
  // 128/480 and not 0.
  const std::vector<double> in_levels{128.0 / 480, 256.0 / 480, 384.0 / 480, 1.0};
  for (const double level : in_levels) {
    block(voice);
    EXPECT_EQ(voice.fade, Fade::FadingIn);
    EXPECT_NEAR(voice.fade_level, level, 1e-12);
    EXPECT_EQ(voice.model.get(), second_raw);
  }
  // The fourth block reached level 1 but still reported a fade-in; the change to steady shows one
  // block later.
  block(voice);
  EXPECT_EQ(voice.fade, Fade::Steady);
  EXPECT_EQ(pool->model_returns()->drain(), 1U);  // the first model, freed here
}

// Seven models retired before the connection thread drains: six are parked, the seventh
// stays with its voice (silent, level 0) until a later block parks it.
TEST_F(AmpVoices, ASeventhRetiredModelWaitsWithItsVoice) {
  AmpVoice& voice = claim_one();
  // With a fade of one sample a single block completes a whole fade, so the three blocks allowed
  // below are enough for a swap.
  settings.fade_len = 1;
  std::vector<const tarvik_amp::amp_core::LoadedAmpModel*> raw;
  const std::string bytes = fixture("wavenet.nam");
  // Model 0 fills the empty voice, and models 1 to 6 each push their predecessor into the returns,
  // which makes six. Model 7 finds the returns full, so it stays in the slot and model 6 stays in
  // the voice.
  for (int i = 0; i < 8; ++i) {
    Model m = load(bytes, 48000);
    raw.push_back(m.get());
    slot.install(std::move(m));
    for (int b = 0; b < 3 && voice.model.get() != raw.back(); ++b) block(voice);
    if (i < 7) {
      EXPECT_EQ(voice.model.get(), raw.back()) << i;
    }
  }
  EXPECT_EQ(voice.model.get(), raw[6]);
  EXPECT_EQ(voice.fade_level, 0.0);
  EXPECT_TRUE(slot.holds_model());
  // Draining frees the six parked models and makes room, so the next block can park model 6 and
  // take model 7.
  EXPECT_EQ(pool->model_returns()->drain(), 6U);
  block(voice);
  EXPECT_EQ(voice.model.get(), raw[7]);
  EXPECT_EQ(pool->model_returns()->drain(), 1U);
}

// After a retune an old program's slot may still hold a model built for the old rate: a
// voice at another rate takes none and moves on, and the model stays in its slot.
TEST_F(AmpVoices, AModelBuiltForAnotherRateIsRefused) {
  AmpVoice& voice = claim_one();
  AmpModelSlot old_rate{5, 44100};  // past the other slot's generations, as a residence floor makes it
  old_rate.install(load(fixture("wavenet.nam"), 44100));
  std::vector<float> buffer(256);
  AmpStageState::process_interleaved(settings, voice, state, &old_rate, nullptr, nullptr, buffer,
                                     buffer.size());
  EXPECT_EQ(voice.model, nullptr);
  // The generation is recorded even though the model was refused, and the slot remains its owner.
  EXPECT_EQ(voice.seen, old_rate.generation());
  EXPECT_TRUE(old_rate.holds_model());

  // The refusal doesn't stick to the voice: given another slot with a model of the right rate, it
  // takes that one.
  slot.install(load(fixture("wavenet.nam"), 48000));
  block(voice);
  EXPECT_NE(voice.model, nullptr);
}

// Three voices: a fourth stage gets none and runs the fallback; a released voice keeps
// its model until another stage claims it, which parks the model first.
TEST_F(AmpVoices, AFourthStageRunsWithoutAModelCore) {
  // Voices are handed out in program order, so the last of the four keys goes without.
  const std::vector<AmpStageKey> four{{1, 1}, {1, 2}, {2, 1}, {3, 9}};
  pool->adopt_program(four);
  EXPECT_NE(pool->claimed({1, 1}), nullptr);
  EXPECT_NE(pool->claimed({1, 2}), nullptr);
  EXPECT_NE(pool->claimed({2, 1}), nullptr);
  EXPECT_EQ(pool->claimed({3, 9}), nullptr);
  AmpStageState fallback = AmpStageState::for_rate(48000);
  const std::vector<float> dry = run_stage(settings, nullptr, fallback, nullptr, x);
  AmpStageState plain = AmpStageState::for_rate(48000);
  // With no slot there is nothing to take, and both runs start from fresh states, so the outputs
  // can be compared bit for bit.
  const std::vector<float> same = run_stage(settings, pool->claimed({1, 1}), plain, nullptr, x);
  EXPECT_EQ(dry, same);  // no model: the same analog path

  AmpVoice* voice = pool->claimed({1, 2});
  slot.install(load(fixture("wavenet.nam"), 48000));
  block(*voice);
  ASSERT_NE(voice->model, nullptr);
  const std::vector<AmpStageKey> next{{1, 1}, {2, 1}, {3, 9}};
  pool->adopt_program(next);  // {1, 2} leaves; {3, 9} takes its voice, parking the model
  EXPECT_EQ(pool->claimed({3, 9}), voice);
  EXPECT_EQ(voice->model, nullptr);
  // With the count back at zero, nothing seen for the previous stage carries over to the new
  // owner's slot.
  EXPECT_EQ(voice->seen, 0U);
  EXPECT_EQ(pool->model_returns()->drain(), 1U);
}

// ---------------------------------------------------------------------------------------
// The signal path.

// No gate, gain 1, no model, no tone stack, no cabinet: the input through the 15 kHz
// low-pass, the 80 Hz high-pass and the 8 kHz low-pass (and the neutral presence band).
TEST(AmpStage, NeutralPathIsTheFixedFilters) {
  const AmpStageSettings settings = neutral_settings(48000);
  AmpStageState state = AmpStageState::for_rate(48000);
  std::unique_ptr<AmpPool> pool = AmpPool::new_pool(48000);
  const std::vector<float> x = random_signal(128 * 32, 7);
  // The voice is used straight from the pool without a claim; process_interleaved needs only the
  // voice itself.
  const std::vector<float> got = run_stage(settings, &pool->entries()[0].voice, state, nullptr, x);
  const std::vector<double> want =
      tarvik_test::numpy_oracle::run(filters_script(settings.filters) + "out(chain(load('x')))", {{"x", widen(x)}});
  EXPECT_LE(worst_relative(got, want), 1e-6);
}

// The output level ramps linearly over max(round(0.01 fs), 1) samples from the value
// reached; a first block ramps from 1.
TEST(AmpStage, OutputLevelRampsLinearly) {
  AmpStageSettings unity = neutral_settings(48000);
  AmpStageSettings lower = unity;
  lower.output_gain = std::pow(10.0, -6.0 / 20.0);
  const std::vector<float> x = random_signal(128 * 12, 8);
  AmpStageState reference = AmpStageState::for_rate(48000);
  const std::vector<float> plain = run_stage(unity, nullptr, reference, nullptr, x);

  AmpStageState first = AmpStageState::for_rate(48000);
  const std::vector<float> ramped = run_stage(lower, nullptr, first, nullptr, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Sample i gets the level after i + 1 steps: sample 0 has about 0.99896, sample 239 is halfway
    // at about 0.75059, and sample 479 is the first at the full target.
    const double g = i < 480 ? 1.0 + (lower.output_gain - 1.0) * static_cast<double>(i + 1) / 480.0 : lower.output_gain;
    // Exact equality holds only if the level is applied after the filters, as a product in double
    // precision that is rounded once to float.
    ASSERT_EQ(ramped[i], static_cast<float>(static_cast<double>(plain[i]) * g)) << i;
  }
  EXPECT_NEAR(first.output.current, 0.5011872, 1e-7);
}

// A NaN in the input reads as 0 and poisons nothing.
TEST(AmpStage, ANonFiniteInputReadsAsZero) {
  AmpStageSettings settings = neutral_settings(48000);
  // With the gate on and a gain other than 1, the bad samples pass through more of the stage than
  // on the neutral path.
  settings.gate.enabled = true;
  settings.input_gain = 3.0;
  std::vector<float> x = random_signal(128 * 8, 9);
  std::vector<float> zeroed = x;
  // Frames 300 and 301 fall in the third block, at offsets 44 and 45, so five more blocks follow
  // in which a spoiled filter or gate state would show.
  x[300] = std::numeric_limits<float>::quiet_NaN();
  x[301] = std::numeric_limits<float>::infinity();
  zeroed[300] = 0.0F;
  zeroed[301] = 0.0F;
  AmpStageState a = AmpStageState::for_rate(48000);
  AmpStageState b = AmpStageState::for_rate(48000);
  const std::vector<float> got = run_stage(settings, nullptr, a, nullptr, x);
  const std::vector<float> want = run_stage(settings, nullptr, b, nullptr, zeroed);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); }));
}

// wavenet.nam through the stage equals the numpy model oracle followed by the filters.
TEST(AmpStage, ModelThroughTheStageMatchesTheOracle) {
  const AmpStageSettings settings = neutral_settings(48000);
  AmpStageState state = AmpStageState::for_rate(48000);
  std::unique_ptr<AmpPool> pool = AmpPool::new_pool(48000);
  AmpModelSlot slot{0, 48000};
  // The voice is empty and takes its first model without a fade, so the output can be compared
  // with the oracle from sample 0.
  slot.install(load(fixture("wavenet.nam"), 48000));
  const std::vector<float> x = random_signal(128 * 16, 10, 0.1F);
  const std::vector<float> got = run_stage(settings, &pool->entries()[0].voice, state, &slot, x);

  tarvik_test::TempDir dir;
  const auto in = dir.path() / "in.f32";
  const auto out = dir.path() / "out.f32";
  {
    // The inner scope closes the file, so all samples are written before Python opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  const std::string model = (std::filesystem::path(TARVIK_NAM_FIXTURES) / "wavenet.nam").string();
  const std::string cmd = "/usr/bin/python3 '" + std::string(TARVIK_AMP_ORACLE_DIR) + "/nam_oracle.py' '" + model +
                          "' '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<float> modelled(x.size());
  {
    std::ifstream f(out, std::ios::binary);
    f.read(reinterpret_cast<char*>(modelled.data()), static_cast<std::streamsize>(modelled.size() * sizeof(float)));
    // The vector has the length of the input, so an oracle file with too few samples fails the
    // read and ends the test here.
    ASSERT_TRUE(f);
  }
  const std::vector<double> want = tarvik_test::numpy_oracle::run(
      filters_script(settings.filters) + "out(chain(load('m')))", {{"m", widen(modelled)}});
  EXPECT_LE(worst_relative(got, want), 1e-5);
}

// A 48 kHz model on a 44.1 kHz device: every block carries model output (the conversion
// queue never runs dry).
TEST(AmpStage, ConvertedModelFillsEveryBlock) {
  const AmpStageSettings settings = neutral_settings(44100);
  std::unique_ptr<AmpPool> pool = AmpPool::new_pool(44100);
  AmpVoice& voice = pool->entries()[0].voice;
  AmpModelSlot slot{0, 44100};
  slot.install(load(fixture("wavenet.nam"), 44100));
  AmpStageState with_model = AmpStageState::for_rate(44100);
  AmpStageState without = AmpStageState::for_rate(44100);
  // A reference voice that never gets a model. It isn't owned by the pool, so its returns are set
  // by hand.
  AmpVoice bare;
  bare.returns = pool->model_returns();
  const std::vector<float> x = random_signal(128, 11, 0.5F);
  std::vector<float> a(256);
  std::vector<float> b(256);
  std::size_t dry_blocks = 0;
  // 20000 blocks of 128 frames are about 58 seconds at 44100, long enough for a slow drain of the
  // conversion queue to show.
  for (int k = 0; k < 20000; ++k) {
    // 7 and 128 share no factor, so each block holds all samples of x in a new order, starting at
    // k: block 0 reads 0, 7, 14 and so on, wrapping to 5 at i = 19.
    for (std::size_t i = 0; i < 128; ++i) a[2 * i] = b[2 * i] = x[(i * 7 + static_cast<std::size_t>(k)) % 128];
    AmpStageState::process_interleaved(settings, voice, with_model, &slot, nullptr, nullptr, a, a.size());
    AmpStageState::process_interleaved(settings, bare, without, nullptr, nullptr, nullptr, b, b.size());
    ASSERT_NE(voice.model, nullptr);
    if (a == b) ++dry_blocks;
  }
  EXPECT_EQ(dry_blocks, 0U);
}

// 10,000 blocks with model swaps, claims and the fallback: no allocation, no free.
TEST_F(AmpVoices, NeverAllocatesOrFrees) {
  const std::string bytes = fixture("wavenet.nam");
  // Stage {5, 6} is in both programs and keeps its voice, while {1, 2} and {7, 8} take turns with
  // another.
  const std::vector<AmpStageKey> programs[2] = {{{1, 2}, {5, 6}}, {{5, 6}, {7, 8}}};
  AmpStageState fallback = AmpStageState::for_rate(48000);
  std::vector<float> scratch(128);
  std::vector<float> buffer(256);
  tarvik_test::alloc_probe::Counts total;
  pool->adopt_program(programs[0]);
  for (int b = 0; b < 10000; ++b) {
    // Loading and draining allocate and free, so they run before the probe exists. Draining first
    // makes room for the model that the next swap retires.
    if (b % 500 == 0) {
      pool->model_returns()->drain();
      slot.install(load(bytes, 48000));
    }
    for (std::size_t i = 0; i < 128; ++i) buffer[2 * i] = x[i];
    tarvik_test::alloc_probe::Probe probe;
    // Block 999 adopts the first program again, block 1999 the second, and so on in turn, so
    // unchanged and changed programs are both measured.
    if (b % 1000 == 999) pool->adopt_program(programs[(b / 1000) % 2]);
    AmpVoice* voice = pool->claimed({5, 6});
    if (voice != nullptr) {
      AmpStageState::process_interleaved(settings, *voice, state, &slot, nullptr, nullptr, buffer, buffer.size());
    }
    // Runs on the buffer the voice path has just written, so both paths are measured in the same
    // block.
    AmpStageState::process_fallback(settings, fallback, nullptr, nullptr, scratch, buffer, buffer.size());
    const auto c = probe.counts();
    total.allocations += c.allocations;
    total.frees += c.frees;
  }
  EXPECT_EQ(total.allocations, 0U);
  EXPECT_EQ(total.frees, 0U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
