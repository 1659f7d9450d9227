// Effect bus ordering: track widths, the materialized destinations (cap, feed order,
// cycles, input widths through chains and pre-fader sends) and folded routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include <string>

#include "effect_bus_plan.hpp"
#include "mix_graph.hpp"
#include "payload.hpp"
#include "support/program_fixtures.hpp"

namespace tarvik_engine_host::effect_bus_plan {
namespace {
namespace TARVIK_UNITY_ID {

using mix_matrix::MixMatrix;
using payload::Payload;
using Selected = std::vector<std::pair<std::string, bool>>;

// Compiles short JSON track lists into a planner and a mix graph, then checks which destination
// buses the plan selects, their order and their width. The chains come from the planner and the
// sends from the graph, and the two meet by track id. In a Selected pair the bool is the mono
// flag, so true means one channel. Widths are recorded by hand where a test needs them, and one
// test lets scan_widths read them from a session's clips. The last test leaves planning aside and
// checks the route of a single folded track.
const mix_graph::NoLiveValues kNoLive;

// A failed decode marks the test as failed but still returns an empty Payload, because a fatal
// assertion cannot be used in a function that returns a value.
Payload json(const std::string& text) {
  auto value = payload::decode_payload(payload::Json::parse(text), {});
  EXPECT_TRUE(value);
  return value ? std::move(*value) : Payload();
}

const std::string kComp = R"([{"type":"compressor","effectId":"c"}])";

// Plans the destinations of `tracks_json` with chains from the same tracks.
MaterializedPlan plan_of(const std::string& tracks_json, const TrackWidths& widths = {}, std::uint64_t cap = 16,
                         std::vector<std::string> lanes = {}) {
  const Payload tracks = json(tracks_json);
  const auto planner =
      EffectBusPlanner::compile(*tracks.as_array(), kNoLive, 48000, true, 16, 16, 8, 120.0, 16, 16);
  const auto graph = mix_graph::MixGraph::compile(*tracks.as_array(), kNoLive);
  return plan_materialized(graph, planner.bus_chains(), planner.track_chains(), widths, lanes, {}, cap, 16);
}

TEST(EffectBusOrder, FeedOrderAndCycles) {
  // B is listed before A on purpose. Were A first, keeping the list order would already give the
  // expected result and the feed ordering would go untested.
  const std::string a_into_b = R"([{"id":"B","kind":"bus","effects":)" + kComp + R"(},
      {"id":"A","kind":"bus","effects":)" + kComp + R"(,"sends":[{"busId":"B","enabled":true}]}])";
  // A has no input of its own (mono); its panned post-fader send makes B stereo.
  EXPECT_EQ(plan_of(a_into_b).selected, (Selected{{"A", true}, {"B", false}}));
  // A cycle keeps the kept order (the mix graph refuses the cycle; the plan still orders).
  const std::string cycle = R"([{"id":"B","kind":"bus","effects":)" + kComp +
                            R"(,"sends":[{"busId":"A","enabled":true}]},
      {"id":"A","kind":"bus","effects":)" + kComp + R"(,"sends":[{"busId":"B","enabled":true}]}])";
  const auto cyclic = plan_of(cycle).selected;
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(cyclic.size(), 2U);
  EXPECT_EQ(cyclic[0].first, "B");
}

// Seventeen audible buses meet a cap of 16, so b17 falls out. The master, although last in the
// list, then takes one of the 16 places and leaves 15 for buses, which pushes out b16 as well.
TEST(EffectBusOrder, CapKeepsTheMasterFirst) {
  std::string tracks = "[";
  for (int i = 1; i <= 17; ++i) {
    // Each entry ends in a comma and the array stays open, so both variants below must append one
    // more track and the closing bracket.
    tracks += R"({"id":"b)" + std::to_string(i) + R"(","kind":"bus","effects":)" + kComp + "},";
  }
  const auto without_master = plan_of(tracks + R"({"id":"muted","kind":"bus","muted":true,"effects":)" + kComp + "}]");
  EXPECT_EQ(without_master.selected.size(), 16U);
  EXPECT_EQ(without_master.overflow, (Selected{{"b17", false}}));  // an inaudible bus is no candidate
  const auto with_master = plan_of(tracks + R"({"id":"m","kind":"master","effects":)" + kComp + "}]");
  EXPECT_EQ(with_master.selected.size(), 16U);
  EXPECT_EQ(with_master.overflow, (Selected{{"b16", false}, {"b17", false}}));
  // Searches by name, so the master's position among the selected buses stays open.
  EXPECT_TRUE(std::ranges::any_of(with_master.selected, [](const auto& s) { return s.first == "m"; }));
}

// The helper sends a mono track t into bus B and returns B's mono flag, so a true expectation
// means the signal arrived as one channel.
TEST(EffectBusOrder, InputWidthsThroughPreFaderSendsAndChains) {
  TrackWidths mono_t;
  mono_t.record("t", true);
  const auto bus_width = [&](const std::string& chain, bool pre_fader) {
    const std::string tracks = R"([{"id":"t","kind":"audio",)" + (chain.empty() ? "" : R"("effects":)" + chain + ",") +
                               R"("sends":[{"busId":"B","enabled":true,"preFader":)" +
                               (pre_fader ? "true" : "false") + R"(}]},
        {"id":"B","kind":"bus","effects":)" + kComp + "}]";
    const auto plan = plan_of(tracks, mono_t);
    EXPECT_EQ(plan.selected.size(), 1U);
    return plan.selected.empty() ? true : plan.selected[0].second;
  };
  EXPECT_TRUE(bus_width("", true));     // a pre-fader send of a mono signal stays mono
  EXPECT_FALSE(bus_width("", false));   // a post-fader send is panned: stereo
  EXPECT_FALSE(bus_width(R"([{"type":"reverb","effectId":"r"}])", true));
  // Order in the chain decides: the reverb alone widens the signal, but the amp after it brings it
  // back to mono.
  EXPECT_TRUE(bus_width(R"([{"type":"reverb","effectId":"r"},{"type":"neural-amp","effectId":"a","params":{}}])",
                        true));
  // The ping-pong delay is disabled and still makes the bus stereo, so switching such a stage off
  // does not narrow the width.
  EXPECT_FALSE(bus_width(R"([{"type":"delay","effectId":"d","enabled":false,"params":{"pingPong":true}}])", true));
  // An instrument lane is stereo.
  const std::string lane = R"([{"id":"i","kind":"audio","sends":[{"busId":"B","enabled":true,"preFader":true}]},
      {"id":"B","kind":"bus","effects":)" + kComp + "}]";
  // No widths are recorded in either call. Naming i as a lane is the one difference between this
  // stereo result and the mono one below.
  EXPECT_FALSE(plan_of(lane, {}, 16, {"i"}).selected.at(0).second);
  EXPECT_TRUE(plan_of(lane).selected.at(0).second);
}

TEST(EffectBusOrder, WidthsRecordEachTrackOnce) {
  TrackWidths w;
  w.record("a", true);
  w.record("a", true);
  w.record("a", false);
  w.record("b", false);
  EXPECT_EQ(w.order, (Selected{{"a", true}, {"a", false}, {"b", false}}));
  // Both widths are on record for a, so there is no single answer and the result is empty; b has
  // one and gets it back.
  EXPECT_EQ(w.recorded("a"), std::nullopt);
  EXPECT_EQ(w.recorded("b"), std::optional<bool>(false));

  test_support::TestSources sources;
  sources.add("mono", 1, 48000);
  sources.add("stereo", 2, 48000);
  sources.add("slow", 1, 44100);
  // The clips on a and b cover frames 0 to 10, except b's last one, which starts at 100. The track
  // with a text pan is left out of the widths, and the stereo entry carrying midiNotes does not
  // widen b, as the [0, 5) scan shows.
  const Payload session = json(R"({"tracks":[{"id":"a"},{"id":"b"},{"id":"bad","pan":"left"}],"clips":[
      {"trackId":"a","sourceId":"mono","startFrame":0,"frameCount":10},
      {"trackId":"a","sourceId":"stereo","startFrame":0,"frameCount":10},
      {"trackId":"b","sourceId":"mono","startFrame":0,"frameCount":10},
      {"trackId":"b","sourceId":"slow","startFrame":0,"frameCount":10},
      {"trackId":"bad","sourceId":"stereo","startFrame":0,"frameCount":10},
      {"trackId":"b","sourceId":"stereo","startFrame":0,"frameCount":10,"midiNotes":[]},
      {"trackId":"b","sourceId":"stereo","startFrame":100,"frameCount":10}]})");
  const auto all = scan_widths(session, sources, kNoLive, 48000, std::nullopt);
  EXPECT_EQ(all.order, (Selected{{"a", false}, {"b", false}}));  // a mono + stereo track is stereo for both
  // A window [50, 60) keeps no clip; [0, 5) every clip before frame 100 but not b's late stereo one.
  EXPECT_TRUE(scan_widths(session, sources, kNoLive, 48000, std::pair<std::uint64_t, std::uint64_t>{50, 10})
                  .order.empty());
  // The window is a start and a length, not a start and an end: {0, 5} covers frames 0 to 4, and
  // {50, 10} above covers 50 to 59.
  EXPECT_EQ(scan_widths(session, sources, kNoLive, 48000, std::pair<std::uint64_t, std::uint64_t>{0, 5}).order,
            (Selected{{"a", false}, {"b", true}}));
}

TEST(EffectBusOrder, FoldedRoutes) {
  const Payload tracks = json(R"([{"id":"t","gain":0.5}])");
  const auto graph = mix_graph::MixGraph::compile(*tracks.as_array(), kNoLive);
  effect_bus_order::MeterSlots slots;
  slots.tracks = {{"t", 7}};
  // Hard left sums both inputs into the left row and leaves the right row at zero. The meter tap
  // for slot 7 carries the same matrix and gain as the direct route.
  const auto left = folded_bus(graph, {}, false, "t", slots, -1.0, 0.5, false);
  EXPECT_EQ(left.direct, (DirectRoute{MixMatrix{1.0F, 1.0F, 0.0F, 0.0F}, 0.5F}));
  EXPECT_EQ(left.track_taps, (std::vector<MeterTap>{{7, MixMatrix{1.0F, 1.0F, 0.0F, 0.0F}, 0.5F}}));
  // A pan of 5 lies outside -1 to 1 and acts as hard right. The near-zero check leaves room for
  // rounding in the pan law.
  const auto right = folded_bus(graph, {}, false, "t", slots, 5.0, 1.0, false);
  EXPECT_NEAR(right.direct.matrix.m00, 0.0F, 1e-7);
  EXPECT_EQ(right.direct.matrix.m11, 1.0F);
  // With the mono flag set, the centre gain is cos(pi/4), about 0.707, and the left row reads the
  // first input alone.
  const auto centre = folded_bus(graph, {}, false, "t", slots, 0.0, 1.0, true);
  EXPECT_FLOAT_EQ(centre.direct.matrix.m00, static_cast<float>(std::cos(std::numbers::pi / 4)));
  EXPECT_EQ(centre.direct.matrix.m01, 0.0F);
  const auto routed = folded_bus(graph, std::vector<bool>(1, false), true, "nobody", slots, 0.0, 1.0, false);
  EXPECT_EQ(routed.direct, (DirectRoute{MixMatrix::zero(), 1.0F}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::effect_bus_plan
