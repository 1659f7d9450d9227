// Effect bus planning: bus keys, the source and materialized caps with their shared
// reported list, pooled buffers, amp stage passes (duplicates, model cores, the stage
// cap), convolvers, bindings, the finished bus list and the quiet flag.
#include "effect_bus_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include <string>

#include "mix_graph.hpp"
#include "payload.hpp"
#include "support/program_fixtures.hpp"

namespace tarvik_engine_host::effect_bus_plan {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;
using test_support::DiagCapture;

// Drives the planner as a caller would: compile the tracks, open source buses through bus_for and
// the carrier calls, materialize destination buses where needed, then call finish() for the final
// list. The row returned when a bus is opened is the handle for later pushes. Source caps and
// pooled buffers are settled while buses open, whereas amp duplicates, model cores and convolvers
// are settled in finish(). Most tests therefore compare both the finished data and the exact log
// lines, whose order follows the order of those steps.
const mix_graph::NoLiveValues kNoLive;

Payload json(const std::string& text) {
  auto value = payload::decode_payload(payload::Json::parse(text), {});
  EXPECT_TRUE(value);
  return value ? std::move(*value) : Payload();
}

// The effects argument is the inside of a JSON array without its brackets: stages are joined by
// commas, and an empty string gives a track without a chain.
std::string track(const std::string& id, const std::string& effects, const std::string& kind = "audio") {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","effects":[)" + effects + "]}";
}

// An empty model still makes an amp stage but names no model, which lets tests separate stages
// that run from stages that need a binding.
std::string amp(const std::string& id, const std::string& model = "m") {
  return R"({"type":"neural-amp","effectId":")" + id + R"(","params":{"modelId":")" + model + R"("}})";
}

Payload tracks(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    text += (i == 0 ? "" : ",") + list[i];
  }
  return json(text + "]");
}

// The 8 is the buffer pool and the 16 just before convolver_cap is the amp stage cap. Tests that
// need another amp stage cap must call the planner's own compile.
EffectBusPlanner compile(const Payload& t, bool quiet = false, std::uint64_t convolver_cap = 16) {
  return EffectBusPlanner::compile(*t.as_array(), kNoLive, 48000, quiet, 16, 16, 8, 120.0, 16, convolver_cap);
}

// Identity matrix at unity gain, for tests in which the direct route plays no part.
const DirectRoute kDirect{mix_matrix::MixMatrix::identity(), 1.0F};

TEST(EffectBusPlan, BusKeys) {
  // The literal values pin the hash itself, so a change to how keys are computed fails here even
  // if keys stay distinct. The finished lists below expect 0 for stereo source buses and 1 for the
  // materialized b1.
  EXPECT_EQ(bus_key("master", 0), 5706322382301844230ULL);
  EXPECT_EQ(bus_key("master", 1), 16376576370503894399ULL);
  EXPECT_NE(bus_key("t1", 0), bus_key("t1", 1));
}

// Track a appears three times: the chorus yields no chain, the compressor is the first that does,
// and the later delay is ignored. The bus and the master land in bus_chains, which makes two, and
// the entry with a numeric id is skipped without a line.
TEST(EffectBusPlan, CompileSortsChainsAndKeepsTheFirstResolvingDuplicate) {
  const auto t = tracks({track("a", R"({"type":"chorus","effectId":"x"})"),
                         track("a", R"({"type":"compressor","effectId":"c1"})"),
                         track("a", R"({"type":"delay","effectId":"d1"})"), track("b", amp("a1"), "bus"),
                         track("m", R"({"type":"reverb","effectId":"r"})", "master"), R"({"id":7})"});
  // Opened before compile, since the check is that a quiet compile says nothing about the entries
  // it skips.
  DiagCapture diag;
  const auto planner = compile(t, true);
  EXPECT_TRUE(diag.take().empty());
  ASSERT_TRUE(planner.has_chain("a"));
  EXPECT_EQ(planner.track_chains().at("a").stages.at(0).kind, effect_chain::StageKind::Compressor);
  EXPECT_FALSE(planner.has_chain("b"));
  EXPECT_EQ(planner.bus_chains().size(), 2U);
  // Holds when both halves do: for a track without a chain, fold_mono gives back the flag it was
  // passed, false for false and true for true.
  EXPECT_FALSE(planner.fold_mono("nobody", false) || !planner.fold_mono("nobody", true));
}

TEST(EffectBusPlan, SourceCapReportsOnceAndUnbindsItsAmps) {
  std::vector<std::string> list;
  for (int i = 1; i <= 17; ++i) {
    const auto id = "t" + std::to_string(i);
    // The amp sits on t17 alone, so a17 can reach the unbound list just by its track being refused
    // a bus.
    list.push_back(track(id, R"({"type":"compressor","effectId":"c"})" + std::string(i == 17 ? "," + amp("a17") : "")));
  }
  for (const bool quiet : {false, true}) {
    DiagCapture diag;
    auto planner = compile(tracks(list), quiet);
    for (int i = 1; i <= 17; ++i) {
      const auto id = "t" + std::to_string(i);
      const auto row = planner.bus_for(id, false, kDirect, {}, {}, {});
      EXPECT_EQ(row.has_value(), i <= 16) << i;
      if (row) {
        // Rows count from 0 in opening order, so t1 gets 0 and t16 gets 15.
        EXPECT_EQ(*row, static_cast<std::uint64_t>(i - 1));
        // A repeated request must return the same row. If it opened another bus, eight tracks
        // asked twice would already fill the 16 places.
        EXPECT_EQ(planner.bus_for(id, false, kDirect, {}, {}, {}), row);  // found again
      }
    }
    // The reported list goes by track name, not by width, so asking for the mono bus of t17 is
    // refused silently.
    EXPECT_FALSE(planner.bus_for("t17", true, kDirect, {}, {}, {}));  // no second line
    // A track without a chain is no cap overflow: bus_for opens nothing and logs nothing, even
    // though the cap is already full.
    EXPECT_FALSE(planner.bus_for("nochain", false, kDirect, {}, {}, {}));
    // The other source-bus lines share the reported list.
    EXPECT_FALSE(planner.carrier_for("t17", kDirect, {}, {}, {}));
    // This call must come before the carrier request for t18. The first refusal picks the wording,
    // so the expected line speaks of the monitor and the lane request after it stays silent.
    EXPECT_FALSE(planner.monitor_carrier_for("t18", false, kDirect, {}, {}, {}));
    EXPECT_FALSE(planner.carrier_for("t18", kDirect, {}, {}, {}));
    // finish() is called on an rvalue and consumes the planner, so rows and buses have to be
    // queried before this point.
    const auto finished = std::move(planner).finish();
    EXPECT_EQ(finished.buses.size(), 16U);
    // Checked for both quiet settings: quiet suppresses the log lines but leaves the plan and the
    // unbound amps the same.
    EXPECT_EQ(finished.unbound_amps, std::vector<std::string>{"a17"});
    if (quiet) {
      EXPECT_TRUE(diag.take().empty());
    } else {
      EXPECT_EQ(diag.take(),
                (std::vector<std::string>{
                    "engine-host: track t17 is past the 16-bus source effect cap; it renders unfiltered on the direct "
                    "path (#4086)",
                    "engine-host: the monitor on track t18 is past the 16-bus source effect cap; it renders through "
                    "its collapsed route, audible and unfiltered (#4447)"}));
    }
  }
}

TEST(EffectBusPlan, PooledBuffersAreCountedPerDerivationAndIdsPerBus) {
  std::vector<std::string> list;
  for (int i = 1; i <= 9; ++i) {
    // The tracks reuse the ids d and off without a clash, because stage ids are compared within
    // one bus. The disabled delay claims no buffer; otherwise a track would take two and the pool
    // would run out at t4.
    list.push_back(track("t" + std::to_string(i), R"({"type":"delay","effectId":"d"},{"type":"delay","effectId":"off","enabled":false})"));
  }
  list.push_back(track("r", R"({"type":"reverb","effectId":"r1"},{"type":"reverb","effectId":"r1"})"));
  DiagCapture diag;
  auto planner = compile(tracks(list));
  // Opening r first gives it row 0, so buses[i] below belongs to track ti. It also uses one
  // buffer, which leaves seven for t1 to t7.
  ASSERT_TRUE(planner.bus_for("r", false, kDirect, {}, {}, {}));  // claims 1 of 8; the twin is refused
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(planner.bus_for("t" + std::to_string(i), false, kDirect, {}, {}, {}));
  }
  // One reverb on r plus the delays of t1 to t7 make 8. The refused twin on r and the delays on t8
  // and t9 add nothing.
  EXPECT_EQ(planner.buffers_claimed(), 8U);
  const auto& buses = planner.source_buses();
  EXPECT_FALSE(buses[0].second.stages[0].bypassed());
  EXPECT_TRUE(buses[0].second.stages[1].bypassed());
  EXPECT_FALSE(buses[7].second.stages[0].bypassed());  // t7: the eighth buffer
  // A stage past the pool is bypassed but its bus is still opened, so the rest of the chain runs.
  EXPECT_TRUE(buses[8].second.stages[0].bypassed());
  EXPECT_TRUE(buses[9].second.stages[0].bypassed());
  EXPECT_EQ(diag.take(), (std::vector<std::string>{
                             "engine-host: track r has two buffered reverb stages sharing one id; the later one is "
                             "bypassed and the rest of its chain still runs (#4087)",
                             "engine-host: track t8 has a delay stage past the 8-buffer effect pool; it is bypassed "
                             "and the rest of its chain still runs (#4087)",
                             "engine-host: track t9 has a delay stage past the 8-buffer effect pool; it is bypassed "
                             "and the rest of its chain still runs (#4087)"}));
}

TEST(EffectBusPlan, AmpPassesModelCoresDuplicatesAndBindings) {
  // The four tracks hold six amp stages: a repeated id on t1, one stage without a model on t3, and
  // a4 last in line for both model cores and convolvers.
  const auto t = tracks({track("t1", amp("a1") + "," + amp("a1", "m2")), track("t2", amp("a2")),
                         track("t3", amp("a3") + "," + amp("plain", "")), track("t4", amp("a4"))});
  DiagCapture diag;
  auto planner = compile(t, false, 3);
  for (const char* id : {"t1", "t2", "t3", "t4"}) {
    ASSERT_TRUE(planner.bus_for(id, false, kDirect, {}, {}, {}));
  }
  const auto finished = std::move(planner).finish();
  ASSERT_EQ(finished.buses.size(), 4U);
  const auto& b = finished.buses;
  EXPECT_FALSE(b[0].stages[0].bypassed());
  EXPECT_TRUE(b[0].stages[1].bypassed());  // the duplicate stage id
  // The surviving binding is the first stage's, with model m. The duplicate's m2 is dropped along
  // with its stage.
  ASSERT_EQ(b[0].amp_bindings.size(), 1U);
  EXPECT_EQ(b[0].amp_bindings[0].model_id, "m");
  EXPECT_TRUE(b[0].amp_bindings[0].model_core);
  EXPECT_TRUE(b[1].amp_bindings.at(0).model_core);
  EXPECT_TRUE(b[2].amp_bindings.at(0).model_core);
  EXPECT_EQ(b[2].amp_bindings.size(), 1U);  // "plain" names nothing: no binding
  // a1, a2 and a3 take the three model cores. The fourth amp keeps its binding, marked as having
  // no core, and its stage goes on running.
  EXPECT_FALSE(b[3].amp_bindings.at(0).model_core);
  // a4 is listed for want of a core and a1 for its bypassed duplicate, although the first a1 stays
  // bound. The order is not that of the log, where the duplicate comes first.
  EXPECT_EQ(finished.unbound_amps, (std::vector<std::string>{"a4", "a1"}));
  // Convolvers: a1, a2, a3 claim the three; "plain" and a4 lose their cabinets.
  EXPECT_EQ(finished.cab_bypassed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                       {bus_key("t3", 0), b[2].stages[1].stage_id},
                                       {bus_key("t4", 0), b[3].stages[0].stage_id}}));
  EXPECT_EQ(b[3].stages[0].amp()->cab.layout, 2);
  // The lines follow the passes: duplicates, then model cores, then convolvers.
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "engine-host: t1 has a later neural amp a1 sharing stage id 15819923244417822711; the duplicate stage "
                "is bypassed and the first occurrence keeps running (#4428)",
                "engine-host: t4 neural amp a4 is past the 3-core NAM model cap; its analog and cabinet DSP keep "
                "running without a model core (#4512)",
                "engine-host: track t3 has a neural amp stage past the 3-entry convolver pool; its cabinet is bypassed "
                "and the rest of its chain still runs (#4416)",
                "engine-host: track t4 has a neural amp stage past the 3-entry convolver pool; its cabinet is bypassed "
                "and the rest of its chain still runs (#4416)"}));
}

// One effect id twice on a track, one of the two without a model (its params unreadable):
// the later stage is bypassed whichever of the two it is, the earlier one keeps only its
// own binding, and a single convolver is claimed.
TEST(EffectBusPlan, ADuplicateWithoutAModelIsBypassedToo) {
  // The text value for bassKnob makes the whole params object unreadable, so the stage exists but
  // its modelId is lost with the rest.
  const std::string unreadable =
      R"({"type":"neural-amp","effectId":"a1","params":{"modelId":"m","bassKnob":"x"}})";
  const std::string bound = R"({"type":"neural-amp","effectId":"a1","params":{"modelId":"m","cabIrId":"c"}})";
  struct Case {
    std::string effects;
    // Amp bindings expected on the finished bus. With the readable stage first its binding stays,
    // giving 1; with it second it is bypassed as the duplicate and takes its binding along, giving
    // 0.
    std::size_t bindings;
  };
  for (const Case& c : {Case{bound + "," + unreadable, 1}, Case{unreadable + "," + bound, 0}}) {
    SCOPED_TRACE(c.effects);
    const auto t = tracks({track("t1", c.effects)});
    auto planner = compile(t, false, 16);
    ASSERT_TRUE(planner.bus_for("t1", false, kDirect, {}, {}, {}));
    DiagCapture diag;  // after the chain's own line on the unreadable params
    const auto finished = std::move(planner).finish();
    const auto& stages = finished.buses.at(0).stages;
    EXPECT_FALSE(stages[0].bypassed());
    EXPECT_TRUE(stages[1].bypassed());
    EXPECT_EQ(finished.buses[0].amp_bindings.size(), c.bindings);
    EXPECT_TRUE(finished.cab_bypassed.empty());
    // The stage id equals the one logged for a1 on t1 in the test above although the params
    // differ, so it does not depend on them.
    EXPECT_EQ(diag.take(),
              std::vector<std::string>{
                  "engine-host: t1 has a later neural amp a1 sharing stage id 15819923244417822711; the "
                  "duplicate stage is bypassed and the first occurrence keeps running (#4428)"});
  }
}

// Three amps compete for two places. In opening order a2 would lose, but a0 names no model and
// gives way first, even though its bus was opened before the others.
TEST(EffectBusPlan, AmpStageCapBypassesModelLessStagesFirst) {
  const auto t = tracks({track("t0", amp("a0", "")), track("t1", amp("a1")), track("t2", amp("a2"))});
  // Calls the planner directly to set the amp stage cap to 2, the argument before the last; the
  // helper fixes it at 16.
  auto planner = EffectBusPlanner::compile(*t.as_array(), kNoLive, 48000, false, 16, 16, 8, 120.0, 2, 16);
  for (const char* id : {"t0", "t1", "t2"}) {
    ASSERT_TRUE(planner.bus_for(id, false, kDirect, {}, {}, {}));
  }
  DiagCapture diag;
  const auto finished = std::move(planner).finish();
  EXPECT_TRUE(finished.buses[0].stages[0].bypassed());
  EXPECT_FALSE(finished.buses[1].stages[0].bypassed());
  EXPECT_FALSE(finished.buses[2].stages[0].bypassed());
  EXPECT_EQ(finished.unbound_amps, std::vector<std::string>{"a0"});  // its stage no longer runs
  EXPECT_TRUE(finished.cab_bypassed.empty());  // a bypassed stage claims no convolver
  EXPECT_EQ(diag.take(), std::vector<std::string>{"engine-host: t0 neural amp a0 is past the 2-stage amp cap; the "
                                                  "whole stage is bypassed and the rest of its chain still runs "
                                                  "(#4512)"});
}

TEST(EffectBusPlan, MaterializedBusesOverflowOutputsAndFinishOrder) {
  // The planner takes the chains from this list and the graph below takes the sends from its own.
  // Both use the same ids in the same order, so the two descriptions must be changed together.
  const auto t = tracks({track("a", R"({"type":"compressor","effectId":"c"})"),
                         track("b1", R"({"type":"compressor","effectId":"c"})", "bus"),
                         track("b2", amp("amp"), "bus"), track("b3", amp("gone"), "bus")});
  DiagCapture diag;
  auto planner = compile(t);
  const auto graph = mix_graph::MixGraph::compile(
      *json(R"([{"id":"a","kind":"audio","sends":[{"busId":"b1","enabled":true,"level":1}]},
                {"id":"b1","kind":"bus","sends":[{"busId":"b2","enabled":true,"level":0.5,"preFader":true}]},
                {"id":"b2","kind":"bus"},{"id":"b3","kind":"bus"}])")
           .as_array(),
      kNoLive);
  // Filled by hand, so b3 can be put in overflow without building enough buses to reach the real
  // cap of 16.
  MaterializedPlan plan;
  plan.selected = {{"b1", true}, {"b2", false}};
  plan.overflow = {{"b3", false}};
  effect_bus_order::MeterSlots slots;
  slots.tracks = {{"b1", 3}, {"b2", 4}};
  const auto flags = planner.materialize(graph, plan, slots);
  ASSERT_EQ(flags.size(), 4U);
  // One flag per graph track, in list order: b1 and b2 have a materialized bus, while the audio
  // track and the overflowed b3 do not.
  EXPECT_TRUE(flags[1] && flags[2] && !flags[0] && !flags[3]);
  EXPECT_EQ(planner.materialized_entry("b2"), (std::pair<std::uint64_t, std::optional<bool>>{1, false}));
  // An unknown name gives the number of materialized buses, here 2, which is one past the last
  // valid index, together with an empty width.
  EXPECT_EQ(planner.materialized_entry("zz"), (std::pair<std::uint64_t, std::optional<bool>>{2, std::nullopt}));
  // A name already reported by the materialized cap is not named by a source-cap line.
  ASSERT_TRUE(planner.bus_for("a", false, kDirect, {}, {}, {{0, mix_matrix::MixMatrix::identity(), 1.0F}}));
  const auto finished = std::move(planner).finish();
  ASSERT_EQ(finished.buses.size(), 3U);
  // Source buses come first in the finished list, even though materialize ran before bus_for.
  EXPECT_EQ(finished.buses[0].bus_key, bus_key("a", 0));
  EXPECT_EQ(finished.buses[0].outputs.at(0).target, 1U);  // re-based past the one source bus
  EXPECT_EQ(finished.buses[1].bus_key, bus_key("b1", 1));
  EXPECT_TRUE(finished.buses[1].mono);
  ASSERT_EQ(finished.buses[1].outputs.size(), 1U);
  // b2 is materialized entry 1; with one source bus in front its final index is 1 + 1 = 2.
  EXPECT_EQ(finished.buses[1].outputs[0].target, 2U);
  // b1 is mono into stereo b2: the right row copies the left.
  EXPECT_EQ(finished.buses[1].outputs[0].matrix, (mix_matrix::MixMatrix{0.5F, 0.0F, 0.5F, 0.0F}));
  EXPECT_EQ(finished.buses[1].track_taps.at(0).slot, 3);
  EXPECT_EQ(finished.buses[2].amp_bindings.at(0).effect_id, "amp");
  EXPECT_TRUE(finished.buses[2].amp_bindings.at(0).model_core);
  // Its bus b3 overflowed, so the chain does not run and the amp is handed back as unbound.
  EXPECT_EQ(finished.unbound_amps, std::vector<std::string>{"gone"});
  EXPECT_EQ(diag.take(), std::vector<std::string>{"engine-host: bus b3 is past the 16-bus materialized effect cap; "
                                                  "its chain is not run and its material renders unfiltered (#4108)"});
}

TEST(EffectBusPlan, OneBusPerTrackAndWidthAndCarriers) {
  // The two tracks cover both cases: fx has a chain, so bus_for may open a bus for it, while synth
  // has none and gets a bus through a carrier call.
  const auto t = tracks({track("fx", R"({"type":"compressor","effectId":"c"})"), track("synth", "")});
  DiagCapture diag;
  auto planner = compile(t);
  // Clips, the lane and a monitored input of one track share the bus of their width.
  const auto stereo = planner.bus_for("fx", false, kDirect, {}, {}, {});
  ASSERT_TRUE(stereo);
  EXPECT_EQ(planner.carrier_for("fx", kDirect, {}, {}, {}), stereo);
  EXPECT_EQ(planner.monitor_carrier_for("fx", false, kDirect, {}, {}, {}), stereo);
  const auto mono = planner.bus_for("fx", true, kDirect, {}, {}, {});
  ASSERT_TRUE(mono);
  // Width is part of a source bus's identity, so the mono request opens a second bus on the same
  // track.
  EXPECT_NE(*mono, *stereo);
  // Without a chain: the lane's carrier and a stereo monitor's carrier are one bus.
  const auto carrier = planner.carrier_for("synth", kDirect, {}, {}, {});
  ASSERT_TRUE(carrier);
  EXPECT_EQ(planner.monitor_carrier_for("synth", false, kDirect, {}, {}, {}), carrier);
  // This depends on the carrier opened above: bus_for finds an existing bus of a track without a
  // chain but does not open one, as the next line shows for mono.
  EXPECT_EQ(planner.bus_for("synth", false, kDirect, {}, {}, {}), carrier);  // an open bus is found
  EXPECT_FALSE(planner.bus_for("synth", true, kDirect, {}, {}, {}));           // no chain to open one
  // The pushes address a bus by the row that opening it returned, so those rows must stay valid
  // until finish().
  planner.push_instrument_slot(*carrier, 5);
  planner.set_monitor(*carrier, MonitorFold{0, 1, mix_matrix::MixMatrix::identity(), 1.0F});
  planner.push_clip(*stereo, placed_clip::PlacedClip{});
  // Three source buses are open, so row 99 matches none. The clip is discarded without a line or
  // an added bus, which the size and log checks below confirm.
  planner.push_clip(99, placed_clip::PlacedClip{});          // dropped
  planner.push_contribution(0, placed_clip::PlacedClip{});   // no materialized bus: dropped
  const auto finished = std::move(planner).finish();
  // Opening order is kept: fx stereo, fx mono, then the synth carrier. The repeated requests above
  // added nothing.
  ASSERT_EQ(finished.buses.size(), 3U);
  EXPECT_EQ(finished.buses[0].clips.clips().size(), 1U);
  EXPECT_EQ(finished.buses[0].stages.size(), 1U);
  EXPECT_TRUE(finished.buses[1].mono);
  EXPECT_TRUE(finished.buses[2].stages.empty());
  EXPECT_EQ(finished.buses[2].instrument_slots, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(finished.buses[2].monitor.has_value());
  EXPECT_EQ(finished.buses[2].bus_key, bus_key("synth", 0));
  EXPECT_TRUE(diag.take().empty());
}

// Carriers without a chain count against the same 16-bus cap as effect buses: i0 to i15 fill it
// and i16 is refused, with wording of its own for an instrument lane.
TEST(EffectBusPlan, InstrumentLaneCarrierCapLine) {
  std::vector<std::string> list;
  for (int i = 0; i < 17; ++i) {
    list.push_back(track("i" + std::to_string(i), ""));
  }
  DiagCapture diag;
  auto planner = compile(tracks(list));
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(planner.carrier_for("i" + std::to_string(i), kDirect, {}, {}, {}).has_value(), i < 16);
  }
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "engine-host: the instrument lane on track i16 is past the 16-bus source effect cap; it "
                             "renders through its collapsed route and its send into an effected bus is unfiltered "
                             "(#4108)"});
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::effect_bus_plan
