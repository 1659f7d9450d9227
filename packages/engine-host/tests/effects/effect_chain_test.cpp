// Track effect chains: reading order (live value, stored member, default), the enabled
// rules, each kind's stage, stable stage ids, telemetry slots, the 16-stage cap, the
// neural amp's validation and model list, the diagnostic lines and the quiet flag.
#include "effect_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include <map>
#include <string>
#include <tuple>

#include "effect_telemetry_layout.hpp"
#include "payload.hpp"
#include "support/program_fixtures.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::effect_chain {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;
using test_support::DiagCapture;
using TelemetryEntry = effect_telemetry_layout::TelemetryEntry;
using TelemetryKind = effect_telemetry_layout::EffectTelemetryKind;

// A failed decode is recorded without stopping the test, and the caller gets an empty Payload, so
// later expectations in the same test may fail as a consequence. Tests that need duplicate members
// build them with obj instead of text.
Payload json(std::string_view text) {
  auto value = payload::decode_payload(payload::Json::parse(text), {});
  EXPECT_TRUE(value);
  return value ? std::move(*value) : Payload();
}

// Live effect parameters keyed by (track, effect, key).
class Live final : public mix_graph::LiveValues {
 public:
  // Tests fill this map directly before they call resolve. The track part of each key must be
  // "t1", because resolve passes that id and no other.
  std::map<std::tuple<std::string, std::string, std::string>, double> values;
  std::optional<double> track_gain(std::string_view) const override { return std::nullopt; }
  std::optional<double> track_pan(std::string_view) const override { return std::nullopt; }
  std::optional<double> send_level(std::string_view, std::string_view) const override { return std::nullopt; }
  // The map has no mixed-type comparison, so the three views are copied into an owning key for the
  // lookup.
  std::optional<double> effect_param(std::string_view t, std::string_view e, std::string_view k) const override {
    const auto it = values.find({std::string(t), std::string(e), std::string(k)});
    // A missing key gives nullopt, while a stored 0.0 is a real value. The tests depend on that
    // difference: a live 0.0 switches a setting off, whereas no live value leaves the stored
    // member in charge.
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

// The map is empty, so each lookup falls through to the stored member or the default. It lives at
// namespace scope because resolve binds its default reference argument to it.
const Live kNoLive;

// The defaults make the arithmetic easy to check: 48000 samples per second, and 120 beats per
// minute, which is 0.5 s per beat. The ids span does not own its entries, so the caller's vector
// must live through the call.
std::optional<EffectChainSpec> resolve(const Payload& track, const mix_graph::LiveValues& live = kNoLive,
                                       std::uint32_t rate = 48000, bool quiet = false,
                                       std::span<const TelemetryEntry> ids = {}, double bpm = 120.0) {
  return resolve_track_chain(track, live, "t1", rate, quiet, ids, bpm);
}

// The text is pasted in unescaped, so it must be one complete JSON value. It is normally an array,
// but a bare object can be passed to test the wrong shape.
Payload track_with(std::string_view effects) {
  return json(std::string(R"({"id":"t1","effects":)") + std::string(effects) + "}");
}

TEST(EffectChain, NoChainWithoutSupportedEffects) {
  DiagCapture diag;
  EXPECT_FALSE(resolve(json(R"([1])")));
  EXPECT_FALSE(resolve(json(R"({"id":"t1"})")));
  EXPECT_FALSE(resolve(track_with("[]")));
  EXPECT_FALSE(resolve(track_with(R"({"type":"delay"})")));
  // The first "effects" member decides.
  EXPECT_FALSE(resolve(test_support::obj({{"id", "t1"}, {"effects", 3}, {"effects", json(R"([{"type":"delay"}])")}})));
  // A root that is not an object, or a missing, empty or non-array "effects", gives no chain and
  // no message. Only entries inside an array are reported, as the next block shows.
  EXPECT_TRUE(diag.take().empty());

  // Type names are matched with case, so "Delay" is not "delay". The bare 7 has neither id nor
  // type, yet it still gets its own line with both left blank, in array order.
  EXPECT_FALSE(resolve(track_with(R"([{"type":"chorus","effectId":"c1"},{"type":"Delay","effectId":"c2"},7])")));
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "engine-host: track t1 effect c1 of type 'chorus' is not implemented in this host and is bypassed",
                "engine-host: track t1 effect c2 of type 'Delay' is not implemented in this host and is bypassed",
                "engine-host: track t1 effect  of type '' is not implemented in this host and is bypassed"}));
  // An eq without bands still makes a (stage-less) chain.
  const auto eq = resolve(track_with(R"([{"type":"parametric-eq","effectId":"e","params":{}}])"));
  // A chain with no stages differs from no chain: the optional is set because the effect type is
  // supported, even though no band produced a stage.
  ASSERT_TRUE(eq);
  EXPECT_TRUE(eq->stages.empty());
}

TEST(EffectChain, StageIdsAreStableAndTelemetrySlotsFollowTheLayout) {
  // The equaliser contributes one stage per band, so the chain holds 1 + 3 + 1 = 5 stages: the
  // compressor at 0, the bands at 1 to 3 and the amp at 4.
  const auto track = track_with(R"([
    {"type":"compressor","effectId":"fx1","enabled":false},
    {"type":"parametric-eq","effectId":"eq1","params":{"bands":[
      {"type":"peaking","frequency":1000,"gain":6,"q":1},
      {"type":"bogus","frequency":1000},
      {"type":"highshelf","frequency":8000,"gain":-3}]}},
    {"type":"neural-amp","effectId":"a1","params":{}}])");
  // A slot is an entry's position in this table, not in the chain. The unrelated "x" entry shifts
  // the others, so fx1, which is stage 0, must get slot 2, and a1, which is stage 4, must get slot
  // 1.
  const std::vector<TelemetryEntry> ids{{"t1", "x", TelemetryKind::Compressor},
                                        {"t1", "a1", TelemetryKind::NeuralAmp},
                                        {"t1", "fx1", TelemetryKind::Compressor}};
  const auto spec = resolve(track, kNoLive, 48000, false, ids);
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->stages.size(), 5U);
  const auto& s = spec->stages;
  EXPECT_EQ(s[0].kind, StageKind::Compressor);
  // The ids are written out as literals instead of being computed with stage_id, so a change to
  // the id function itself fails here.
  EXPECT_EQ(s[0].stage_id, 4382979160679183165ULL);
  EXPECT_TRUE(s[0].bypassed());  // disabled, but it keeps its slot
  EXPECT_EQ(s[0].telemetry_slot, std::optional<std::uint16_t>(2));
  // The unusable band keeps index 1, so the shelf after it is still band 2. If bad bands were
  // skipped in the count, this id would change whenever an earlier band became valid or invalid.
  EXPECT_EQ(s[3].stage_id, 1340410576591870660ULL);  // eq1, band 2
  EXPECT_EQ(s[3].kind, StageKind::EqBand);
  EXPECT_FALSE(s[1].bypassed());
  EXPECT_TRUE(s[2].bypassed());  // unknown band type: bypassed, still counted
  EXPECT_FALSE(s[3].bypassed());
  // The table has no entry for eq1, so its bands carry no slot.
  EXPECT_EQ(s[1].telemetry_slot, std::nullopt);
  EXPECT_EQ(s[4].telemetry_slot, std::optional<std::uint16_t>(1));
  EXPECT_EQ(s[4].stage_id, 15819923244417822711ULL);
  EXPECT_EQ(std::get<eq_biquad::BiquadCoeffs>(s[1].coeffs), *eq_biquad::BiquadCoeffs::peaking(48000, 1000, 6, 1));
  EXPECT_EQ(std::get<eq_biquad::BiquadCoeffs>(s[3].coeffs), *eq_biquad::BiquadCoeffs::high_shelf(48000, 8000, -3));

  // Live values change coefficients and bypass flags, never ids.
  Live live;
  live.values[{"t1", "fx1", "enabled"}] = 1.0;
  live.values[{"t1", "eq1", "band.0.enabled"}] = 0.2;
  // A live type of 0 selects the low shelf and replaces the stored "bogus", so a bypassed band
  // starts to run. It has a stored frequency but no gain, hence the 0 dB in the expected
  // coefficients below.
  live.values[{"t1", "eq1", "band.1.type"}] = 0.0;
  live.values[{"t1", "eq1", "band.2.gain"}] = 6.0;
  const auto changed = resolve(track, live, 48000, false, ids);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->stages.size(), 5U);
  // All five ids must match although stages 0 and 2 were switched on, stage 1 was switched off and
  // stage 3 got a new gain.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(changed->stages[i].stage_id, s[i].stage_id) << i;
  }
  EXPECT_FALSE(changed->stages[0].bypassed());
  EXPECT_TRUE(changed->stages[1].bypassed());
  EXPECT_EQ(std::get<eq_biquad::BiquadCoeffs>(changed->stages[2].coeffs),
            *eq_biquad::BiquadCoeffs::low_shelf(48000, 1000, 0));
  EXPECT_EQ(std::get<eq_biquad::BiquadCoeffs>(changed->stages[3].coeffs),
            *eq_biquad::BiquadCoeffs::high_shelf(48000, 8000, 6));
}

TEST(EffectChain, EnabledRulesAndLiveBandTypes) {
  struct Case {
    const char* effect;
    std::vector<std::pair<std::string, double>> live;
    bool bypassed;
  };
  // A live "enabled" counts as on from 0.5 upwards, so 0.5 overrides a stored false and 0.49
  // switches the effect off. The string "no" is not a boolean and is ignored, leaving the effect
  // on. A false inside "params" bypasses even when the outer member is true. For band types, 2.4
  // rounds to 2 and runs, while 2.5 rounds to 3 and is bypassed. A band without a frequency is
  // bypassed too.
  const std::vector<Case> cases{
      {R"({"type":"compressor","effectId":"c"})", {}, false},
      {R"({"type":"compressor","effectId":"c","enabled":"no"})", {}, false},
      {R"({"type":"compressor","effectId":"c","params":{"enabled":false}})", {}, true},
      {R"({"type":"compressor","effectId":"c","enabled":true,"params":{"enabled":false}})", {}, true},
      {R"({"type":"compressor","effectId":"c","enabled":false})", {{"enabled", 0.5}}, false},
      {R"({"type":"compressor","effectId":"c"})", {{"enabled", 0.49}}, true},
      // Only a finite, non-negative live type whose round() is 0..2 names a band type.
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"frequency":500,"type":"peaking"}]}})",
       {{"band.0.type", 2.4}}, false},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"frequency":500,"type":"peaking"}]}})",
       {{"band.0.type", 2.5}}, true},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"frequency":500,"type":"peaking"}]}})",
       {{"band.0.type", -1}}, true},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"frequency":500,"type":"peaking"}]}})",
       {{"band.0.type", 1e300}}, true},
      // A band that is not an object takes live values only.
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[7]}})", {{"band.0.frequency", 500}}, true},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[7]}})",
       {{"band.0.frequency", 500}, {"band.0.type", 1}}, false},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"type":"peaking"}]}})", {}, true},
      {R"({"type":"parametric-eq","effectId":"c","params":{"bands":[{"frequency":500,"type":"peaking","enabled":false}]}})",
       {}, true},
      {R"({"type":"parametric-eq","effectId":"c","enabled":false,"params":{"bands":[{"frequency":500,"type":"peaking"}]}})",
       {}, true},
      {R"({"type":"delay","effectId":"c"})", {}, false},
      {R"({"type":"delay","effectId":"c","params":{"delayTime":"soon"}})", {}, false},
      {R"({"type":"reverb","effectId":"c","enabled":false})", {}, true},
      {R"({"type":"reverb","effectId":"c"})", {}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh map, so an override from one row cannot leak into the next.
    Live live;
    for (const auto& [key, value] : c.live) {
      live.values[{"t1", "c", key}] = value;
    }
    const auto spec = resolve(track_with(std::string("[") + c.effect + "]"), live);
    ASSERT_TRUE(spec) << c.effect;
    // Each row has one effect with at most one band, so a bypassed stage must still be present and
    // counted.
    ASSERT_EQ(spec->stages.size(), 1U) << c.effect;
    EXPECT_EQ(spec->stages[0].bypassed(), c.bypassed) << c.effect;
  }
}

TEST(EffectChain, DuplicateKeysTakeTheFirstMember) {
  using test_support::arr;
  using test_support::obj;
  // Each second member is a value that would break the result if the last one won: the band would
  // lose its frequency and type, the effect would be disabled, and "params" would hold no bands.
  const Payload band = obj({{"frequency", 500}, {"type", "peaking"}, {"frequency", "x"}, {"type", "bogus"}});
  const Payload effect = obj({{"type", "parametric-eq"},
                              {"effectId", "e"},
                              {"enabled", true},
                              {"enabled", false},
                              {"params", obj({{"bands", arr({band})}})},
                              {"params", 1}});
  const auto spec = resolve(obj({{"id", "t1"}, {"effects", arr({effect})}}));
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->stages.size(), 1U);
  // The band names no gain or q, so the defaults 0 dB and 1 apply. Even at 0 dB the coefficients
  // depend on q, so this also checks the q default.
  EXPECT_EQ(std::get<eq_biquad::BiquadCoeffs>(spec->stages[0].coeffs), *eq_biquad::BiquadCoeffs::peaking(48000, 500, 0, 1));
}

TEST(EffectChain, DelayTempoSyncAndPingPong) {
  // Returns the delay in samples, or -1 when there is no chain or the stage holds no delay
  // coefficients, so that such a failure shows as a wrong number.
  const auto length = [](std::string_view params, double bpm) {
    const auto spec = resolve(track_with(std::string(R"([{"type":"delay","effectId":"d","params":)") +
                                         std::string(params) + "}]"),
                              kNoLive, 48000, false, {}, bpm);
    const auto* c = spec ? std::get_if<delay::DelayCoeffs>(&spec->stages.at(0).coeffs) : nullptr;
    return c == nullptr ? -1.0 : c->length;
  };
  // The stored 0.5 s differs from the synced result, so 24000 samples means the fallback was used
  // and 96000 means the tempo was.
  const std::string synced = R"({"delayTime":0.5,"syncEnabled":true,"syncDivision":0,"syncModifier":1})";
  EXPECT_DOUBLE_EQ(length(synced, 120.0), 2.0 * 48000);  // 4 x 1.5 x 0.5 s = 3 s, clamped
  // Division 3 is half a beat and modifier 2 is two thirds, so 0.5 x 2/3 x 0.5 s is 1/6 s, or 8000
  // samples.
  EXPECT_DOUBLE_EQ(length(R"({"syncEnabled":true,"syncDivision":3,"syncModifier":2})", 120.0),
                   0.5 * (2.0 / 3.0) * 0.5 * 48000);
  // A tempo that is zero, negative or not finite gives no usable beat length, so the stored delay
  // time applies even with sync on.
  for (const double bpm : {0.0, -120.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    EXPECT_DOUBLE_EQ(length(synced, bpm), 0.5 * 48000) << bpm;
  }
  // Out-of-range or unusable indices keep "delayTime"; a non-number takes the default index.
  EXPECT_DOUBLE_EQ(length(R"({"delayTime":0.5,"syncEnabled":true,"syncDivision":6})", 120.0), 0.5 * 48000);
  EXPECT_DOUBLE_EQ(length(R"({"delayTime":0.5,"syncEnabled":true,"syncModifier":-1})", 120.0), 0.5 * 48000);
  // 1e300 fits no integer type, and converting it would be undefined behaviour, so the range has
  // to be tested on the double before it is used as an index.
  EXPECT_DOUBLE_EQ(length(R"({"delayTime":0.5,"syncEnabled":true,"syncDivision":1e300})", 120.0), 0.5 * 48000);
  // The stored time is 0.3 s here, so the expected 0.5 s can only come from the sync path with
  // default indices, which amount to one beat at 120.
  EXPECT_DOUBLE_EQ(length(R"({"delayTime":0.3,"syncEnabled":true,"syncDivision":"x"})", 120.0), 0.5 * 48000);
  // Without "syncEnabled" the division is ignored, so sync is off by default.
  EXPECT_DOUBLE_EQ(length(R"({"delayTime":0.5,"syncDivision":0})", 120.0), 0.5 * 48000);

  // A disabled delay still carries its ping-pong flag.
  const auto disabled = resolve(track_with(R"([{"type":"delay","effectId":"d","enabled":false,
                                               "params":{"pingPong":true}}])"));
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->stages[0].bypassed());
  EXPECT_TRUE(disabled->stages[0].ping_pong);
}

TEST(EffectChain, SixteenStageCapDropsTheRestWithOneLine) {
  std::string bands;
  // Seventeen bands and one amp make 18 stages, two more than the cap: the last band and the amp
  // are dropped.
  for (int i = 0; i < 17; ++i) {
    bands += std::string(i == 0 ? "" : ",") + R"({"type":"peaking","frequency":1000})";
  }
  const auto track = track_with(R"([{"type":"parametric-eq","effectId":"eq","params":{"bands":[)" + bands +
                                R"(]}},{"type":"neural-amp","effectId":"a1","params":{"modelId":"m"}}])");
  DiagCapture diag;
  const auto spec = resolve(track);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->stages.size(), 16U);
  // Bands are kept from the front, so the last surviving stage is band index 15.
  EXPECT_EQ(spec->stages[15].stage_id, stage_id("eq", StageKind::EqBand, 15));
  EXPECT_TRUE(spec->amp_models.empty());  // the amp was dropped: its effect id is unbound
  EXPECT_EQ(spec->unbound_amps, std::vector<std::string>{"a1"});
  EXPECT_EQ(diag.take(), std::vector<std::string>{"engine-host: track t1 declares 2 effect stage(s) past the "
                                                  "16-stage cap; they are not rendered (#4086)"});
}

TEST(EffectChain, NeuralAmpParamsModelsAndValidation) {
  DiagCapture diag;
  const auto malformed = resolve(track_with(R"([{"type":"neural-amp","effectId":"a1","params":"x"}])"));
  ASSERT_TRUE(malformed);
  ASSERT_EQ(malformed->amp_models.size(), 1U);
  // Params that are not an object still leave the amp in amp_models, with empty model and cabinet
  // ids. Compare the wrong-typed knob below, which moves the amp to unbound_amps.
  EXPECT_EQ(malformed->amp_models[0], (AmpStageModel{"a1", "", "", stage_id("a1", StageKind::NeuralAmp, 0), false}));
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "engine-host: track t1 neural amp a1 has malformed params (params is not an object); "
                             "every knob falls back to its default and no model is named (#4428)"});
  // A missing "params" fails the same way.
  EXPECT_TRUE(resolve(track_with(R"([{"type":"neural-amp","effectId":"a1"}])")));
  EXPECT_EQ(diag.take().size(), 1U);

  const auto named = resolve(track_with(R"([{"type":"neural-amp","effectId":"a1",
                                            "params":{"modelId":"m1","bassKnob":"x"}}])"));
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->amp_models.empty());
  // One knob of the wrong type also discards the model id that was given correctly, so the amp
  // runs without a bound model.
  EXPECT_EQ(named->unbound_amps, std::vector<std::string>{"a1"});
  EXPECT_FALSE(named->stages[0].bypassed());  // it still runs, on defaults
  EXPECT_EQ(diag.take().size(), 1U);

  const auto good = resolve(track_with(R"([{"type":"neural-amp","effectId":"a1","params":{"modelId":"m1",
      "cabIrId":"ir1","cabLevelDb":3,"gateEnabled":true,"gateThresholdDb":-60,"inputGainDb":6}}])"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->amp_models.at(0), (AmpStageModel{"a1", "m1", "ir1", good->stages[0].stage_id, false}));
  const AmpStageSettings* amp = good->stages[0].amp();
  ASSERT_NE(amp, nullptr);
  EXPECT_TRUE(amp->gate.enabled);
  // A threshold of -60 dB becomes the linear level 10^(-60/20) = 0.001.
  EXPECT_DOUBLE_EQ(amp->gate.threshold, 0.001);
  // The expected coefficient has a time constant of 24 samples, which is 0.5 ms at 48 kHz.
  EXPECT_DOUBLE_EQ(amp->gate.open_coeff, std::exp(-1.0 / 24.0));
  EXPECT_EQ(amp->input_gain, std::pow(10.0, 6.0 / 20.0));  // 64-bit, not rounded to single precision
  EXPECT_EQ(amp->output_gain, 1.0);
  // 480 samples are 10 ms at 48 kHz. The tone stack's 240 below are 5 ms.
  EXPECT_EQ(amp->output_ramp, 480U);
  EXPECT_EQ(amp->fade_len, 480U);
  EXPECT_EQ(amp->cab.layout, 2);
  EXPECT_EQ(amp->cab.cab_level_db, 3.0);
  EXPECT_TRUE(amp->cab.cab_normalize);
  // "eqEnabled" is not given, so this shows that the tone stack is on by default.
  ASSERT_TRUE(amp->tone_stack);
  EXPECT_FLOAT_EQ(amp->tone_stack->makeup, 1.0F);  // the neutral setting
  EXPECT_EQ(amp->tone_stack->crossfade_len, 240U);
  EXPECT_TRUE(diag.take().empty());

  // Live values lay over the parsed ones: equaliser off, a louder output kept as given.
  Live live;
  live.values[{"t1", "a1", "eqEnabled"}] = 0.0;
  live.values[{"t1", "a1", "outputLevelDb"}] = 55.0;
  live.values[{"t1", "a1", "modelId"}] = 1.0;  // no live override for ids
  const auto overlaid = resolve(track_with(R"([{"type":"neural-amp","effectId":"a1","params":{"modelId":"m1"}}])"),
                                live);
  ASSERT_TRUE(overlaid);
  const AmpStageSettings* o = overlaid->stages[0].amp();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->tone_stack);
  EXPECT_EQ(o->output_level_db, 55.0);
  // The level keeps the requested 55 dB, but the gain is computed from at most 40 dB, which gives
  // a factor of 100.
  EXPECT_EQ(o->output_gain, std::pow(10.0, 40.0 / 20.0));
  EXPECT_EQ(overlaid->amp_models.at(0).model_id, "m1");

  // A disabled amp: a stage without settings, in neither list.
  const auto off = resolve(track_with(R"([{"type":"neural-amp","effectId":"a1","enabled":false,
                                          "params":{"modelId":"m1"}}])"));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->stages[0].bypassed());
  EXPECT_TRUE(off->amp_models.empty());
  EXPECT_TRUE(off->unbound_amps.empty());
}

TEST(EffectChain, UnrealisablePartsAtLowRatesAndQuiet) {
  const auto track = track_with(R"([{"type":"neural-amp","effectId":"a1","params":{"modelId":"m1"}},
                                    {"type":"reverb","effectId":"r1","enabled":false}])");
  // Each failing rate yields one line for the amp, naming a different part as the rate rises: the
  // gate at 0, the filter set at 1 and 20, the tone stack at 40. The reverb is disabled, yet its
  // buffer need is still checked and reported at 0 and 1. At 20 it no longer complains.
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> cases{
      {0, {"engine-host: track t1 neural amp a1 has an unrealisable noise gate; it is bypassed and the rest of its "
           "chain still runs (#4428)",
           "engine-host: track t1 reverb r1 needs 26 words but a pooled effect buffer holds 4; it is bypassed and the "
           "rest of its chain still runs (#4089)"}},
      {1, {"engine-host: track t1 neural amp a1 has an unrealisable filter set; it is bypassed and the rest of its "
           "chain still runs (#4428)",
           "engine-host: track t1 reverb r1 needs 26 words but a pooled effect buffer holds 4; it is bypassed and "
           "the rest of its chain still runs (#4089)"}},
      {20, {"engine-host: track t1 neural amp a1 has an unrealisable filter set; it is bypassed and the rest of its "
            "chain still runs (#4428)"}},
      {40, {"engine-host: track t1 neural amp a1 has an unrealisable tone stack; it is bypassed and the rest of its "
            "chain still runs (#4428)"}},
      {48000, {}},
  };
  // One capture serves all the rates, so every resolve must be followed by a take, or its lines
  // would be counted against the next one.
  DiagCapture diag;
  for (const auto& [rate, lines] : cases) {
    const auto loud = resolve(track, kNoLive, rate);
    EXPECT_EQ(diag.take(), lines) << rate;
    const auto quiet = resolve(track, kNoLive, rate, true);
    EXPECT_TRUE(diag.take().empty()) << rate;
    ASSERT_TRUE(loud && quiet);
    ASSERT_EQ(loud->stages.size(), 2U);
    ASSERT_EQ(quiet->stages.size(), 2U);
    // The quiet flag may only silence the messages. Bypass flags, ids and both amp lists must be
    // the same as in the loud run.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(loud->stages[i].bypassed(), quiet->stages[i].bypassed());
      EXPECT_EQ(loud->stages[i].stage_id, quiet->stages[i].stage_id);
    }
    EXPECT_EQ(loud->stages[0].bypassed(), rate != 48000) << rate;
    EXPECT_EQ(loud->amp_models, quiet->amp_models);
    EXPECT_EQ(loud->unbound_amps, quiet->unbound_amps);
    // An amp that cannot be realised goes to unbound_amps even though its model id is valid,
    // unlike a disabled amp, which is in neither list.
    EXPECT_EQ(loud->unbound_amps.size(), rate != 48000 ? 1U : 0U);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::effect_chain
