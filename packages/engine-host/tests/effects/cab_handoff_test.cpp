// The cabinet response hand-off through the real path (program installer, settling, the
// render block on a render thread of its own): after each sequence of publishing,
// replacing, disabling, locating, removing and bringing back, the sound equals the
// offline render of the final session, and the render thread never allocated or freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/cab_engine.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::cab_engine::cab_amp;
using teh::cab_engine::Installing;
using teh::cab_engine::kBlock;
using teh::cab_engine::RenderThread;
using teh::cab_engine::Stores;
using teh::cab_engine::TrackPlan;
using teh::payload::Payload;

// The input is silent before kSound, so every stage state there is a reset one; the
// sequences run (and locate) before it and the sound is compared over [kSound, kEnd).
constexpr std::uint64_t kSound = 160 * kBlock;
constexpr std::uint64_t kEnd = kSound + 48 * kBlock;
constexpr std::uint64_t kLocate = 16 * kBlock;

// An equaliser band: it opens track t0's bus and, like the amp, keeps no state over silence.
Payload eq() {
  using teh::test_support::arr;
  using teh::test_support::obj;
  return obj(
      {{"type", "parametric-eq"},
       {"effectId", "e"},
       {"params",
        obj({{"bands",
              arr({obj({{"type", "peaking"}, {"frequency", 1000.0}, {"gain", 6.0}, {"q", 1.0}})})}})}});
}

// Track "t0" with an equaliser, then track "t1" with one amp whose cabinet names `ir` (none
// when empty).
Payload one_amp(const std::string& ir, bool enabled = true) {
  return teh::cab_engine::session({{"t0", {eq()}}, {"t1", {cab_amp("a1", ir, enabled)}}}, kSound,
                                  kEnd - kSound);
}

// As `one_amp`, but t0 has 16 amps whose params are unreadable (each runs on defaults and,
// naming a model it then lacks, is unbound and outside the amp-stage cap, yet claims a
// convolver): t1's cabinet is past the 16-convolver cap. Both buses keep their places.
Payload behind_the_cap(const std::string& ir) {
  std::vector<Payload> amps;
  for (int i = 0; i < 16; ++i) {
    amps.push_back(Payload::object({{"type", "neural-amp"},
                                    {"effectId", "z" + std::to_string(i)},
                                    {"params", Payload::object({{"modelId", "m"}, {"bassKnob", "x"}})}}));
  }
  return teh::cab_engine::session({{"t0", amps}, {"t1", {cab_amp("a1", ir, true)}}}, kSound, kEnd - kSound);
}

// Track "t0" with its equaliser, track "t1" without effects.
Payload no_amp() { return teh::cab_engine::session({{"t0", {eq()}}, {"t1", {}}}, kSound, kEnd - kSound); }

struct Steps {
  Stores& stores;
  Installing& installing;
  RenderThread& render;
};

struct Sequence {
  std::string name;
  std::function<void(Steps&)> run;
  Payload final_session;
};

// A response replaced is handed over within 20 ms (960 frames, under 8 blocks).
constexpr std::uint64_t kHandOver = 10;

std::vector<Sequence> sequences() {
  return {
      {"ReplacedWhileDisabledThenLocatedThenEnabled",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp("a", false));
         s.render.blocks(2);
         s.installing.apply(one_amp("b", false));
         s.render.blocks(2);
         s.render.locate(kLocate);
         s.render.blocks(2);
         s.installing.apply(one_amp("b"));
       },
       one_amp("b")},
      {"LocatedDuringTheCrossfade",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp("b"));
         s.render.blocks(3);  // 384 of the 960 crossfade frames
         s.render.locate(kLocate);
       },
       one_amp("b")},
      {"NotResidentThenLocatedThenResident",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp("late"));
         s.render.blocks(2);
         s.render.locate(kLocate);
         s.render.blocks(2);
         s.stores.add_response("late", 1500, 14);
         s.installing.apply(one_amp("late"));
       },
       one_amp("late")},
      {"NoResponseThenANewOne",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp("b"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp(""));
         s.render.blocks(2);
         s.installing.apply(one_amp("c"));
       },
       one_amp("c")},
      {"BackFromBehindTheConvolverCap",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp("b"));
         s.render.blocks(kHandOver);
         s.installing.apply(behind_the_cap("b"));
         s.render.blocks(2);
         s.installing.apply(one_amp("a"));
       },
       one_amp("a")},
      {"RemovedResponseHandedOverToANewOne",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(one_amp(""));
         s.render.blocks(2);
         s.installing.apply(one_amp(""));  // frees the programs that still named a's slot
         s.render.blocks(2);
         s.installing.apply(one_amp("c"));
       },
       one_amp("c")},
      {"StageRemovedAndBroughtBack",
       [](Steps& s) {
         s.installing.apply(one_amp("a"));
         s.render.blocks(kHandOver);
         s.installing.apply(no_amp());
         s.render.blocks(2);
         s.installing.apply(no_amp());
         s.render.blocks(2);
         s.installing.apply(one_amp("c"));
       },
       one_amp("c")},
  };
}

class CabHandOff : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CabHandOff, SoundsLikeTheOfflineRenderOfTheFinalSessionAndNeverFreesOnTheRenderThread) {
  const Sequence sequence = sequences()[GetParam()];
  Stores stores(kEnd);
  stores.add_response("a", 700, 11);
  stores.add_response("b", 2000, 12);
  stores.add_response("c", 300, 13);
  Installing installing(stores);
  RenderThread render(installing, kEnd);
  Steps steps{stores, installing, render};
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

INSTANTIATE_TEST_SUITE_P(Sequences, CabHandOff, ::testing::Range<std::size_t>(0, sequences().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return sequences()[info.param].name;
                         });

}  // namespace TARVIK_UNITY_ID
}  // namespace
