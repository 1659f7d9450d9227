// The amp model hand-off through the real path (program installer, settling, the render
// block on a render thread of its own): a voice that keeps its claim across programs it
// never adopted, or across a device rate change, still takes the final session's model;
// the sound equals the offline render of the final session, and the render thread never
// allocated or freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "amp_core.hpp"
#include "support/cab_engine.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::cab_engine::Installing;
using teh::cab_engine::kBlock;
using teh::cab_engine::RenderThread;
using teh::cab_engine::Stores;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;

// The input is silent before kSound, so the model cores and filters have settled there;
// the sequences run before it and the sound is compared over [kSound, kEnd).
constexpr std::uint64_t kSound = 160 * kBlock;
constexpr std::uint64_t kEnd = kSound + 48 * kBlock;
// A voice without a model takes one at once; a swap fades out and in over 10 ms each.
constexpr std::uint64_t kTaken = 12;
constexpr std::uint32_t kOtherRate = 44100;

std::string model_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(TARVIK_NAM_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Payload eq() {
  return obj(
      {{"type", "parametric-eq"},
       {"effectId", "e"},
       {"params",
        obj({{"bands",
              arr({obj({{"type", "peaking"}, {"frequency", 1000.0}, {"gain", 6.0}, {"q", 1.0}})})}})}});
}

// Track "t0" with an equaliser, then track "t1" with one neural amp "a1" naming `model`
// (none when empty), both playing `source`.
Payload one_amp(const std::string& model, const std::string& source = "x") {
  Payload params = model.empty()
                       ? obj({{"normalizeEnabled", false}, {"eqEnabled", false}})
                       : obj({{"modelId", model}, {"normalizeEnabled", false}, {"eqEnabled", false}});
  const Payload amp = obj({{"type", "neural-amp"}, {"effectId", "a1"}, {"params", params}});
  return teh::cab_engine::session({{"t0", {eq()}}, {"t1", {amp}}}, kSound, kEnd - kSound, source);
}

struct Steps {
  Installing& installing;
  RenderThread& render;
};

struct Sequence {
  std::string name;
  std::uint32_t first_rate;
  std::function<void(Steps&)> run;
  Payload final_session;
};

std::vector<Sequence> sequences() {
  return {
      // The audio thread takes only the newest program: the one without a model is never
      // adopted, and the new model's slot counts its generations afresh.
      {"ANewModelAfterAProgramNeverAdopted", teh::cab_engine::kRate,
       [](Steps& s) {
         s.installing.apply(one_amp("x-model"));
         s.render.blocks(kTaken);
         s.installing.apply(one_amp(""));
         s.installing.apply(one_amp("y-model"));
       },
       one_amp("y-model")},
      // The device moves from 44.1 kHz to 48 kHz while playing: the render state is retuned
      // and a block polls the old program's (emptied) slot before the installer follows.
      {"TheSameModelAfterADeviceRateChange", kOtherRate,
       [](Steps& s) {
         s.installing.apply(one_amp("x-model", "x44"));
         s.render.blocks(kTaken);
         s.render.retune(teh::cab_engine::kRate);
         s.render.blocks(1);
         s.installing.installer.retune(teh::cab_engine::kRate, {});
         s.installing.apply(one_amp("x-model"));
       },
       one_amp("x-model")},
  };
}

class AmpHandOff : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AmpHandOff, SoundsLikeTheOfflineRenderOfTheFinalSessionAndNeverFreesOnTheRenderThread) {
  const Sequence sequence = sequences()[GetParam()];
  Stores stores(kEnd);
  stores.add_source("x44", kOtherRate);
  stores.add_model("x-model", model_bytes("wavenet.nam"));
  stores.add_model("y-model", model_bytes("wavenet_a1_standard.nam"));
  Installing installing(stores, sequence.first_rate);
  RenderThread render(installing, kEnd, sequence.first_rate);
  Steps steps{installing, render};
  sequence.run(steps);
  render.until(kEnd);
  const std::vector<float> live = render.kept();
  const auto counts = render.stop();
  EXPECT_EQ(counts, (tarvik_test::alloc_probe::Counts{})) << "the render thread allocated or freed";

  const std::vector<float> offline = teh::cab_engine::offline_left(stores, sequence.final_session, kEnd);
  ASSERT_EQ(offline.size(), kEnd);
  double peak = 0.0;
  double worst = 0.0;
  std::uint64_t worst_at = 0;
  for (std::uint64_t i = kSound; i < kEnd; ++i) {
    peak = std::max(peak, std::abs(static_cast<double>(offline[i])));
    const double error = std::abs(static_cast<double>(live[i]) - offline[i]);
    if (error > worst) {
      worst = error;
      worst_at = i;
    }
  }
  ASSERT_GT(peak, 0.01);
  EXPECT_LE(worst, 1e-5 * peak) << "frame " << worst_at << ": live " << live[worst_at] << ", offline "
                                << offline[worst_at];
}

INSTANTIATE_TEST_SUITE_P(Sequences, AmpHandOff, ::testing::Range<std::size_t>(0, sequences().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return sequences()[info.param].name;
                         });

// A park that fails at adoption (the returns full): the new stage finds every free voice
// still holding a model and runs without a model core; once the connection drains the
// returns (saying so in one line), the audio thread parks those models, the stage claims a
// voice and takes its model, without a new program.
TEST(AmpHandOffRetry, AStageLeftWithoutAVoiceByFullReturnsClaimsOneOnceTheyDrain) {
  const auto amps = [](const std::vector<std::string>& ids) {
    std::vector<Payload> effects;
    for (const std::string& id : ids) {
      effects.push_back(obj(
          {{"type", "neural-amp"},
           {"effectId", id},
           {"params", obj({{"modelId", "x-model"}, {"normalizeEnabled", false}, {"eqEnabled", false}})}}));
    }
    return teh::cab_engine::session({{"t0", {eq()}}, {"t1", effects}}, kSound, kEnd - kSound);
  };
  const std::string bytes = model_bytes("wavenet.nam");
  Stores stores(kEnd);
  stores.add_model("x-model", bytes);
  Installing installing(stores);
  RenderThread render(installing, kEnd);
  installing.apply(amps({"a1", "a2", "a3"}));
  render.blocks(kTaken);  // three voices, each with a model
  installing.apply(amps({"b1"}));
  for (std::size_t i = 0; i < teh::amp_residence::kModelReturns; ++i) {
    auto filler = tarvik_amp::amp_core::load_amp_model(bytes, teh::cab_engine::kRate, 128);
    ASSERT_TRUE(filler.has_value());
    ASSERT_EQ(render.model_returns()->park(std::move(*filler)), nullptr);
  }
  render.blocks(kTaken);  // b1 finds no voice whose model can go
  teh::test_support::DiagCapture diag;
  installing.settle();
  EXPECT_EQ(diag.take(),
            std::vector<std::string>{
                "engine-host: 3 amp model hand-back(s) found the returns full or busy; the stages "
                "waiting on them are retried now that the returns are drained"});
  render.until(kEnd);
  const std::vector<float> live = render.kept();
  EXPECT_EQ(render.stop(), (tarvik_test::alloc_probe::Counts{})) << "the render thread allocated or freed";

  const std::vector<float> offline = teh::cab_engine::offline_left(stores, amps({"b1"}), kEnd);
  ASSERT_EQ(offline.size(), kEnd);
  double peak = 0.0;
  double worst = 0.0;
  for (std::uint64_t i = kSound; i < kEnd; ++i) {
    peak = std::max(peak, std::abs(static_cast<double>(offline[i])));
    worst = std::max(worst, std::abs(static_cast<double>(live[i]) - offline[i]));
  }
  ASSERT_GT(peak, 0.01);
  EXPECT_LE(worst, 1e-5 * peak);
}

// Two neural amps with one effect id on one track, one of them without a model (its params
// unreadable): the later one is bypassed, so the session renders exactly like the same
// session where the later amp has another id and is switched off, in either order.
TEST(AmpDuplicateIds, RenderLikeTheSessionWithTheLaterIdDifferentAndItsStageOff) {
  const auto amp = [](const std::string& id, bool readable, bool enabled) {
    Payload params = readable ? obj({{"modelId", "x-model"},
                                     {"cabIrId", "a"},
                                     {"cabNormalizeEnabled", false},
                                     {"normalizeEnabled", false},
                                     {"eqEnabled", false}})
                              : obj({{"modelId", "x-model"}, {"bassKnob", "x"}});
    return obj({{"type", "neural-amp"}, {"effectId", id}, {"enabled", enabled}, {"params", params}});
  };
  constexpr std::uint64_t kFrames = 32 * kBlock;
  Stores stores(kFrames);
  stores.add_model("x-model", model_bytes("wavenet.nam"));
  stores.add_response("a", 700, 11);
  for (const bool readable_first : {true, false}) {
    SCOPED_TRACE(readable_first ? "the amp with a model first" : "the amp without a model first");
    const auto session = [&](const std::string& later_id, bool later_enabled) {
      return teh::cab_engine::session(
          {{"t1", {amp("a1", readable_first, true), amp(later_id, !readable_first, later_enabled)}}}, 0,
          kFrames);
    };
    const std::vector<float> shared = teh::cab_engine::offline_left(stores, session("a1", true), kFrames);
    const std::vector<float> apart = teh::cab_engine::offline_left(stores, session("a2", false), kFrames);
    ASSERT_EQ(shared.size(), kFrames);
    EXPECT_GT(*std::max_element(apart.begin(), apart.end()), 0.01F);
    EXPECT_EQ(shared, apart);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
