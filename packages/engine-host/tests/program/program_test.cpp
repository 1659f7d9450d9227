// Program derivation: clip placement, refusals with their lines, instrument and monitor
// routes, the empty program of a send cycle.
#include "program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effect_bus_plan.hpp"
#include "effect_bus_spec.hpp"
#include "support/program_fixtures.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::program {
namespace {
namespace TARVIK_UNITY_ID {

using mix_matrix::MixMatrix;
using test_support::arr;
using test_support::DiagCapture;
using test_support::obj;
using test_support::Payload;
using test_support::TestSources;

// Passed to every derivation here, so the results depend on the session, the sources and the
// monitors alone.
const mix_graph::NoLiveValues kNoOverlay;

// The stage law computes cos(pi/2) in double and rounds it to float (about 6e-17).
void expect_near(const MixMatrix& a, const MixMatrix& b) {
  EXPECT_NEAR(a.m00, b.m00, 1e-7);
  EXPECT_NEAR(a.m01, b.m01, 1e-7);
  EXPECT_NEAR(a.m10, b.m10, 1e-7);
  EXPECT_NEAR(a.m11, b.m11, 1e-7);
}

// Pan is a Payload rather than a double so that a test can also pass a string or an infinity and
// reach the refusal paths.
Payload track(const std::string& id, double gain = 1.0, Payload pan = 0.0) {
  return obj({{"id", id}, {"kind", "audio"}, {"gain", gain}, {"pan", std::move(pan)}});
}

// The defaults give a 100-frame clip at the start of the timeline with 0 dB of gain, which leaves
// the track's level unchanged.
Payload clip(const std::string& track_id, const std::string& source_id, double start = 0, double count = 100,
             double gain_db = 0.0) {
  return obj({{"trackId", track_id},
              {"sourceId", source_id},
              {"startFrame", start},
              {"frameCount", count},
              {"gainDb", gain_db}});
}

Payload session(std::vector<Payload> tracks, std::vector<Payload> clips = {}) {
  return obj({{"tracks", arr(std::move(tracks))}, {"clips", arr(std::move(clips))}});
}

// Fixes the device rate at 48000 Hz, so a source registered at another rate is refused. With
// `quiet` set, the derivation writes no diagnostic lines and also leaves the list of rate refusals
// empty.
Derived derive(const Payload& s, const TestSources& sources, bool quiet = false,
               const MonitorSet& monitors = {}) {
  return derive_in_window(s, sources, kNoOverlay, monitors, 48000, quiet, std::nullopt);
}

TEST(ProgramDerivation, FlatClipCarriesTrackGainTimesClipGainOnTheIdentityRoute) {
  TestSources sources;
  sources.add("s", 2, 48000);
  // -6.0206 dB is a factor of 10^(-6.0206/20), about 0.5. Multiplied by the track gain of 0.5 it
  // gives the 0.25 expected below. Without a master, bus or send the whole gain sits in the clip's
  // `gain`, and the route stays a plain identity.
  const auto derived = derive(session({track("a", 0.5)}, {clip("a", "s", 0, 100, -6.0206)}), sources);
  ASSERT_EQ(derived.program.clips.clips().size(), 1U);
  const auto& placed = derived.program.clips.clips()[0];
  EXPECT_NEAR(placed.gain, 0.25, 1e-5);
  expect_near(placed.route, MixMatrix::identity());
  ASSERT_EQ(placed.track_meter_taps.size(), 1U);
  EXPECT_EQ(placed.track_meter_taps[0].slot, 0);
  EXPECT_FALSE(derived.refusal);
  EXPECT_TRUE(derived.rate_refusals.empty());
}

TEST(ProgramDerivation, SoloDecidesWhichFlatClipsArePlaced) {
  TestSources sources;
  sources.add("s", 2, 48000);
  auto soloed = [](const std::string& id, bool solo) {
    return obj({{"id", id}, {"kind", "audio"}, {"soloed", solo}});
  };
  // With both tracks soloed neither silences the other, so both clips are placed. In the second
  // session the solo on b alone removes the clip on a, which is dropped from the program rather
  // than placed at zero gain.
  const auto both =
      derive(session({soloed("a", true), soloed("b", true)}, {clip("a", "s"), clip("b", "s")}), sources);
  EXPECT_EQ(both.program.clips.clips().size(), 2U);
  const auto one =
      derive(session({soloed("a", false), soloed("b", true)}, {clip("a", "s"), clip("b", "s")}), sources);
  EXPECT_EQ(one.program.clips.clips().size(), 1U);
}

struct RefusalCase {
  const char* name;
  Payload pan;
  const char* source;
  double rate;
  const char* line;  // nullptr: refused silently
};

TEST(ProgramDerivation, EachRefusedClipWritesOneLineAndOnlyWhenNotQuiet) {
  const std::vector<RefusalCase> cases = {
      {"refused pan", Payload("left"), "s", 48000,
       "engine-host: not placing a clip on track a: pan is present and not a finite number (a non-finite pan "
       "is rejected, never centered)"},
      {"infinite pan", Payload(INFINITY), "s", 48000,
       "engine-host: not placing a clip on track a: pan is present and not a finite number (a non-finite pan "
       "is rejected, never centered)"},
      {"unregistered", Payload(0.0), "missing", 48000,
       "engine-host: not placing a clip on track a: source missing is not registered"},
      {"rate", Payload(0.0), "s", 44100,
       "engine-host: refusing clip on source s: registered at 44100 Hz, device runs at 48000 Hz "
       "(rate-mismatched sources are refused, not resampled)"},
      {"fractional rate", Payload(0.0), "s", 44100.5,
       "engine-host: refusing clip on source s: registered at 44100.5 Hz, device runs at 48000 Hz "
       "(rate-mismatched sources are refused, not resampled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSources sources;
    sources.add("s", 2, c.rate);
    // The second clip names a track that the session does not have. It is skipped without a line,
    // which is why the expected output below holds just the one line for the first clip.
    const Payload s = session({track("a", 1.0, c.pan)}, {clip("a", c.source), clip("nowhere", "s")});
    DiagCapture diag;
    const auto loud = derive(s, sources);
    EXPECT_TRUE(loud.program.clips.clips().empty());
    // Taking the lines also clears the capture, so the later check after the quiet run sees
    // nothing left over from this one.
    EXPECT_EQ(diag.take(), std::vector<std::string>{c.line});
    // Bad pans and unregistered sources are reported as text alone. A rate mismatch also adds a
    // structured entry, so the two cases at 44100 and 44100.5 expect one and the other cases
    // expect none.
    EXPECT_EQ(loud.rate_refusals.size(), c.rate != 48000 ? 1U : 0U);
    const auto quiet = derive(s, sources, true);
    EXPECT_TRUE(quiet.program.clips.clips().empty());
    EXPECT_TRUE(diag.take().empty());
    EXPECT_TRUE(quiet.rate_refusals.empty());
  }
}

TEST(ProgramDerivation, RateRefusalNamesTrackSourceAndRates) {
  TestSources sources;
  sources.add("s", 1, 44100);
  DiagCapture diag;
  const auto derived = derive(session({track("a")}, {clip("a", "s")}), sources);
  ASSERT_EQ(derived.rate_refusals.size(), 1U);
  // The entry carries the track, the source, the registered rate and the device rate, so a caller
  // can report the mismatch without parsing the diagnostic line.
  EXPECT_EQ(derived.rate_refusals[0], (RateRefusal{"a", "s", 44100.0, 48000}));
}

TEST(ProgramDerivation, SendCycleYieldsTheEmptyProgramWithItsRefusal) {
  TestSources sources;
  sources.add("s", 2, 48000);
  auto bus = [](const std::string& id, const std::string& to) {
    return obj({{"id", id}, {"kind", "bus"}, {"sends", arr({test_support::send(to)})}});
  };
  // b1 sends to b2 and b2 sends back to b1. Track a takes no part in the loop and its clip would
  // be valid by itself, yet the refusal covers the whole session, so that clip is not placed
  // either.
  const auto derived =
      derive(session({track("a"), bus("b1", "b2"), bus("b2", "b1")}, {clip("a", "s")}), sources);
  ASSERT_TRUE(derived.refusal);
  EXPECT_NE(derived.refusal->find("cycle"), std::string::npos);
  EXPECT_TRUE(derived.program.clips.clips().empty());
  EXPECT_EQ(derived.program.metronome, metronome::MetronomeGrid::empty_program());
  EXPECT_TRUE(derived.instrument_routes.empty());
}

TEST(ProgramDerivation, WidthScanOverridesTheSourceChannelCount) {
  TestSources sources;
  sources.add("mono", 1, 48000);
  sources.add("stereo", 2, 48000);
  // Only mono material: the mono law (pan 0 gives equal cos/sin into both sides).
  const auto mono = derive(session({track("a")}, {clip("a", "mono")}), sources);
  ASSERT_EQ(mono.program.clips.clips().size(), 1U);
  EXPECT_EQ(mono.program.clips.clips()[0].route, mix_routes::stage_matrix(1.0, 0.0, true));
  // Mixed material: a track with a stereo clip is stereo for all its clips.
  const auto mixed = derive(session({track("a")}, {clip("a", "mono"), clip("a", "stereo", 10)}), sources);
  ASSERT_EQ(mixed.program.clips.clips().size(), 2U);
  expect_near(mixed.program.clips.clips()[0].route, MixMatrix::identity());
  expect_near(mixed.program.clips.clips()[1].route, MixMatrix::identity());
}

TEST(ProgramDerivation, MasterMakesTheSessionRoutedAndCarriesTrackAndMasterGain) {
  TestSources sources;
  sources.add("s", 2, 48000);
  const Payload master = obj({{"id", "m"}, {"kind", "master"}, {"gain", 0.5}});
  const auto derived = derive(session({track("a", 0.5), master}, {clip("a", "s", 0, 100, -6.0206)}), sources);
  ASSERT_EQ(derived.program.clips.clips().size(), 1U);
  const auto& placed = derived.program.clips.clips()[0];
  // In a routed session the gains are split differently from the flat case. The clip's own -6.0206
  // dB stays in `gain` as 0.5, while track and master multiply into the matrix: 0.5 * 0.5 = 0.25
  // on the diagonal. Playing the clip applies both, 0.125 in all; putting the track gain in `gain`
  // as well would count it twice.
  EXPECT_NEAR(placed.gain, 0.5, 1e-5);
  EXPECT_NEAR(placed.route.m00, 0.25f, 1e-6);
  EXPECT_NEAR(placed.route.m11, 0.25f, 1e-6);
}

TEST(ProgramDerivation, FlatInstrumentRouteUsesTheStereoLawAndTrackGain) {
  TestSources sources;
  const Payload midi = obj({{"id", "m1"}, {"kind", "midi"}, {"gain", 0.8}, {"pan", 0.5}});
  const Payload refused = obj({{"id", "m2"}, {"kind", "midi"}, {"pan", "hard left"}});
  DiagCapture diag;
  const auto derived = derive(session({midi, refused}), sources);
  ASSERT_EQ(derived.instrument_routes.size(), 2U);
  ASSERT_TRUE(derived.instrument_routes[0]);
  // Pan 0.5 turns half of the quarter circle, so the angle is 0.5 * pi/2 = pi/4 and both factors
  // are about 0.707. The left output keeps 0.707 of the left input, and the right output gets the
  // other 0.707 of it on top of the untouched right input. The track gain of 0.8 is not in this
  // matrix; it stays in the route's `gain`.
  const float c = static_cast<float>(std::cos(std::numbers::pi / 4));
  const float s = static_cast<float>(std::sin(std::numbers::pi / 4));
  EXPECT_EQ(derived.instrument_routes[0]->matrix, (MixMatrix{c, 0.0f, s, 1.0f}));
  EXPECT_FLOAT_EQ(derived.instrument_routes[0]->gain, 0.8f);
  ASSERT_EQ(derived.instrument_track_taps[0].size(), 1U);
  EXPECT_FLOAT_EQ(derived.instrument_track_taps[0][0].route.gain, 0.8f);
  // A refused instrument keeps its place with an empty route, so the routes, taps and carriers
  // still line up by index with the instrument tracks. Dropping the entry would shift the ones
  // behind it.
  EXPECT_FALSE(derived.instrument_routes[1]);
  EXPECT_TRUE(derived.instrument_track_taps[1].empty());
  EXPECT_EQ(derived.lane_carriers[1], mixer::LaneCarrier{});
  EXPECT_EQ(diag.take(), std::vector<std::string>{
                             "engine-host: not routing the instrument on track m2: pan is present and not a "
                             "finite number (a non-finite pan is rejected, never centered)"});
}

TEST(ProgramDerivation, MonitorTapsFollowTheInputLayout) {
  TestSources sources;
  const Payload s = session({track("a"), track("b"), track("c", 1.0, "x")});
  // Four inputs are asked for and two taps result. Track c is refused for its pan and writes a
  // line; "gone" is not in the session and is skipped silently.
  const MonitorSet monitors = {{"a", 2, ChannelMode::Input2},
                               {"b", 2, ChannelMode::Stereo},
                               {"c", 2, ChannelMode::Stereo},
                               {"gone", 2, ChannelMode::Stereo}};
  DiagCapture diag;
  const auto derived = derive(s, sources, false, monitors);
  ASSERT_EQ(derived.program.monitor_taps.size(), 2U);
  const auto& input2 = derived.program.monitor_taps[0];
  // Input 2 is channel 1 because channels count from zero. It is a single channel, so its matrix
  // comes from the mono law even though the other monitor, on track b, is stereo.
  EXPECT_EQ(input2.left_channel, 1);
  EXPECT_FALSE(input2.stereo);
  EXPECT_EQ(input2.matrix, mix_routes::stage_matrix(1.0, 0.0, true));
  const auto& stereo = derived.program.monitor_taps[1];
  EXPECT_EQ(stereo.left_channel, 0);
  EXPECT_TRUE(stereo.stereo);
  EXPECT_TRUE(stereo.carried);  // every monitored input rides a carrier bus while the cap allows
  EXPECT_EQ(diag.take(),
            std::vector<std::string>{"engine-host: not monitoring track c: pan is present and not a finite "
                                     "number (a non-finite pan is rejected, never centered)"});
}

TEST(ProgramDerivation, TracksPastSixtyFourHaveNoMeterSlot) {
  TestSources sources;
  sources.add("s", 2, 48000);
  std::vector<Payload> tracks;
  std::vector<Payload> clips;
  for (int i = 0; i < 66; ++i) {
    tracks.push_back(track("t" + std::to_string(i)));
    // Clip i starts at frame i, so the order by start frame equals the track order and clip index
    // 63 belongs to track t63.
    clips.push_back(clip("t" + std::to_string(i), "s", i));
  }
  DiagCapture diag;
  const auto derived = derive(session(std::move(tracks), std::move(clips)), sources);
  // Running out of meter slots costs a track its meter but not its sound: all 66 clips are placed.
  // Slots 0 to 63 cover t0 to t63, so t64 is the first with no tap.
  ASSERT_EQ(derived.program.clips.clips().size(), 66U);
  EXPECT_EQ(derived.program.clips.clips()[63].track_meter_taps.size(), 1U);
  EXPECT_TRUE(derived.program.clips.clips()[64].track_meter_taps.empty());
  EXPECT_TRUE(diag.take().empty());  // the meter capacity line belongs to the installer
}

TEST(ProgramDerivation, ClipsWithTheSameStartKeepTheirSessionOrder) {
  TestSources sources;
  sources.add("s1", 2, 48000);
  sources.add("s2", 1, 48000);
  const auto derived =
      derive(session({track("a")}, {clip("a", "s1", 50), clip("a", "s2", 50), clip("a", "s1", 10)}), sources);
  const auto& clips = derived.program.clips.clips();
  ASSERT_EQ(clips.size(), 3U);
  EXPECT_EQ(clips[0].start_frame, 10U);
  EXPECT_EQ(clips[1].source->channel_count(), 2U);
  EXPECT_EQ(clips[2].source->channel_count(), 1U);
}

TEST(ProgramDerivation, RoutedInstrumentMetersItsStageItsBusAndItsSend) {
  TestSources sources;
  const Payload bus = obj({{"id", "b"}, {"kind", "bus"}, {"gain", 0.5}});
  const Payload midi =
      obj({{"id", "m"}, {"kind", "midi"}, {"gain", 0.8}, {"sends", arr({test_support::send("b", 0.25)})}});
  // The bus makes this a routed session. The track is listed first and the bus second, which gives
  // them meter slots 0 and 1 below.
  const auto derived = derive(session({midi, bus}), sources);
  ASSERT_EQ(derived.instrument_routes.size(), 1U);
  ASSERT_TRUE(derived.instrument_routes[0]);
  EXPECT_FLOAT_EQ(derived.instrument_routes[0]->gain, 1.0f);  // routed: the gain is in the matrix
  const auto& taps = derived.instrument_track_taps[0];
  ASSERT_EQ(taps.size(), 2U);
  EXPECT_EQ(taps[0].slot, 0);  // the track's own slot, its stage at level 1
  EXPECT_FLOAT_EQ(taps[0].route.gain, 1.0f);
  EXPECT_EQ(taps[1].slot, 1);  // the bus's slot
  // The send is metered apart from the track and bus taps and has its own slot numbering, so this
  // 0 does not clash with the track's slot 0.
  ASSERT_EQ(derived.instrument_send_taps[0].size(), 1U);
  EXPECT_EQ(derived.instrument_send_taps[0][0].slot, 0);
  EXPECT_EQ(derived.lane_carriers[0], mixer::LaneCarrier{});  // no effect chain: no carrier
}

// Sessions for the planner's caps: `n` tracks "<prefix>1".."<prefix>n", each with `fx` and
// one clip on source "s".
std::string capped_session(const std::string& prefix, int n, const std::string& kind, const std::string& fx,
                           const std::string& extra_tracks = "") {
  // Any extra tracks go in front of the numbered ones. Starting from them also makes the comma
  // test work: the first numbered track gets a comma just when something already stands before it.
  std::string tracks = extra_tracks;
  std::string clips;
  for (int i = 1; i <= n; ++i) {
    const std::string id = prefix + std::to_string(i);
    tracks += (tracks.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","kind":")" + kind +
              R"(","effects":)" + fx + "}";
    clips += (clips.empty() ? "" : ",") + std::string(R"({"trackId":")") + id +
             R"(","sourceId":"s","startFrame":0,"frameCount":10})";
  }
  return R"({"tracks":[)" + tracks + R"(],"clips":[)" + clips + "]}";
}

Payload parse(const std::string& text) {
  auto value = payload::decode_payload(payload::Json::parse(text), {});
  EXPECT_TRUE(value);
  // A payload that fails to decode has already been recorded as a test failure. Returning an empty
  // one avoids reading a missing value and lets the caller go on.
  return value ? std::move(*value) : Payload();
}

TEST(ProgramDerivation, PlannerCapsWriteTheirLinesOnceAndNotWhenQuiet) {
  TestSources sources;
  sources.add("s", 2, 48000);
  const std::string comp = R"([{"type":"compressor","effectId":"c"}])";
  const std::string delay = R"([{"type":"delay","effectId":"d"}])";
  // Neural amps a1..a4 with models on t1..t4.
  std::string amps;
  // The four amps have different effect ids but share the model "m". The fourth is still over the
  // cap of three, so the cap counts the amps that need a core and not the distinct models.
  for (int i = 1; i <= 4; ++i) {
    amps += (amps.empty() ? "" : ",") + std::string(R"({"id":"t)") + std::to_string(i) +
            R"(","kind":"audio","effects":[{"type":"neural-amp","effectId":"a)" + std::to_string(i) +
            R"(","params":{"modelId":"m"}}]})";
  }
  const std::string amp_clips =
      R"({"trackId":"t1","sourceId":"s","startFrame":0,"frameCount":10},{"trackId":"t2","sourceId":"s","startFrame":0,"frameCount":10},)"
      R"({"trackId":"t3","sourceId":"s","startFrame":0,"frameCount":10},{"trackId":"t4","sourceId":"s","startFrame":0,"frameCount":10})";
  struct Case {
    std::string session;
    std::string line;
  };
  // The first four sessions each go one past a cap, so the line names the last entry: 17 tracks or
  // buses against 16, 9 delays against 8, and 4 amps against 3. The fifth reaches no cap; it
  // repeats one effect id on a single track, which makes two stages share an id.
  const std::vector<Case> cases = {
      {capped_session("t", 17, "audio", comp),
       "engine-host: track t17 is past the 16-bus source effect cap; it renders unfiltered on the direct path (#4086)"},
      {capped_session("t", 9, "audio", delay),
       "engine-host: track t9 has a delay stage past the 8-buffer effect pool; it is bypassed and the rest of its "
       "chain still runs (#4087)"},
      {capped_session("b", 17, "bus", comp, R"({"id":"t0","kind":"audio","sends":[{"busId":"b1","enabled":true,"level":1}]})"),
       "engine-host: bus b17 is past the 16-bus materialized effect cap; its chain is not run and its material "
       "renders unfiltered (#4108)"},
      {R"({"tracks":[)" + amps + R"(],"clips":[)" + amp_clips + "]}",
       "engine-host: t4 neural amp a4 is past the 3-core NAM model cap; its analog and cabinet DSP keep running "
       "without a model core (#4512)"},
      {R"({"tracks":[{"id":"t1","kind":"audio","effects":[{"type":"neural-amp","effectId":"a1","params":{"modelId":"m"}},{"type":"neural-amp","effectId":"a1","params":{"modelId":"m"}}]}],"clips":[{"trackId":"t1","sourceId":"s","startFrame":0,"frameCount":10}]})",
       "engine-host: t1 has a later neural amp a1 sharing stage id 15819923244417822711; the duplicate stage is "
       "bypassed and the first occurrence keeps running (#4428)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DiagCapture capture;
    const auto loud = derive(parse(c.session), sources);
    const auto lines = capture.take();
    // The exact line is counted rather than the whole list compared, so the case fails when the
    // line is missing or written twice but tolerates other lines from the same session.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << testing::PrintToString(lines);
    const auto quiet = derive(parse(c.session), sources, true);
    EXPECT_TRUE(capture.take().empty());
    ASSERT_TRUE(loud.program.effect_buses && quiet.program.effect_buses);
    // Quiet must change what is written and not what is planned, so both runs end with the same
    // number of buses.
    EXPECT_EQ(loud.program.effect_buses->buses.size(), quiet.program.effect_buses->buses.size());
  }
}

TEST(ProgramDerivation, MaterializedBusesRunInFeedOrderAndWidthsFollowTheChain) {
  TestSources sources;
  sources.add("mono", 1, 48000);
  sources.add("stereo", 2, 48000);
  const std::string comp = R"([{"type":"compressor","effectId":"c"}])";
  // Bus A feeds bus B whatever their order in "tracks".
  for (const bool b_first : {false, true}) {
    const std::string a = R"({"id":"A","kind":"bus","effects":)" + comp +
                          R"(,"sends":[{"busId":"B","enabled":true,"level":1}]})";
    const std::string b = R"({"id":"B","kind":"bus","effects":)" + comp + "}";
    const std::string t = R"({"id":"t","kind":"audio","sends":[{"busId":"A","enabled":true,"level":1}]})";
    // Track t has no effects of its own and just sends to A, so the plan holds the two buses and
    // nothing for the track.
    const auto derived = derive(
        parse(R"({"tracks":[)" + (b_first ? b + "," + a : a + "," + b) + "," + t +
              R"(],"clips":[{"trackId":"t","sourceId":"stereo","startFrame":0,"frameCount":10}]})"),
        sources, true);
    ASSERT_TRUE(derived.program.effect_buses);
    const auto& buses = derived.program.effect_buses->buses;
    ASSERT_EQ(buses.size(), 2U);
    EXPECT_EQ(buses[0].bus_key, effect_bus_plan::bus_key("A", 0));
    EXPECT_EQ(buses[1].bus_key, effect_bus_plan::bus_key("B", 0));
    ASSERT_EQ(buses[0].outputs.size(), 1U);
    // The target is an index into this same list, and 1 is B. A feeding bus must come before the
    // one it feeds, so that its output is ready when the later one runs. With B first in the
    // session, the plan still has to put A at 0.
    EXPECT_EQ(buses[0].outputs[0].target, 1U);
  }
  // A mono track feeding a bus only by a pre-fader send leaves its input mono; a reverb
  // makes it stereo and a neural amp after the reverb mono again.
  struct Width {
    std::string chain;
    // The width expected after the chain. The width going in is checked separately and is mono in
    // all three cases.
    bool mono;
  };
  const std::vector<Width> widths = {
      {R"([{"type":"compressor","effectId":"c"}])", true},
      {R"([{"type":"reverb","effectId":"r"}])", false},
      {R"([{"type":"reverb","effectId":"r"},{"type":"neural-amp","effectId":"a"}])", true},
  };
  for (const Width& w : widths) {
    // The track gain of 0 leaves the pre-fader send as the single path that carries sound, since
    // it is taken before that gain. The mono clip therefore decides the width of the bus input.
    const auto derived = derive(
        parse(R"({"tracks":[{"id":"b","kind":"bus","effects":)" + w.chain +
              R"(},{"id":"t","kind":"audio","gain":0,"sends":[{"busId":"b","enabled":true,"preFader":true,"level":1}]}],)"
              R"("clips":[{"trackId":"t","sourceId":"mono","startFrame":0,"frameCount":10}]})"),
        sources, true);
    ASSERT_TRUE(derived.program.effect_buses);
    const auto& bus = derived.program.effect_buses->buses.back();
    EXPECT_TRUE(bus.mono) << w.chain;  // the input width
    // Walks the stages from the input width to the output width. For the last chain that is mono
    // in, stereo after the reverb, and mono again after the amp, so the result is true although a
    // stage in the middle is stereo.
    EXPECT_EQ(effect_bus_plan::chain_fold_mono({bus.stages, {}, {}}, bus.mono), w.mono) << w.chain;
  }
  // A track with one mono and one stereo clip is stereo for both.
  const auto both = derive(
      parse(R"({"tracks":[{"id":"t","kind":"audio","effects":)" + comp +
            R"(}],"clips":[{"trackId":"t","sourceId":"mono","startFrame":0,"frameCount":10},)"
            R"({"trackId":"t","sourceId":"stereo","startFrame":0,"frameCount":10}]})"),
      sources, true);
  ASSERT_TRUE(both.program.effect_buses);
  // Both clips share the track's one bus, and the single stereo clip is enough to make that bus
  // stereo. Were it mono, the stereo clip would lose its two sides before the compressor.
  ASSERT_EQ(both.program.effect_buses->buses.size(), 1U);
  EXPECT_FALSE(both.program.effect_buses->buses[0].mono);
  EXPECT_EQ(both.program.effect_buses->buses[0].clips.clips().size(), 2U);
}

TEST(ProgramDerivation, AFlatStereoTrackAtHardLeftKeepsOnlyTheLeftOnItsBus) {
  TestSources sources;
  sources.add("s", 2, 48000);
  const auto derived = derive(
      parse(R"({"tracks":[{"id":"t","kind":"audio","pan":-1,"effects":[{"type":"compressor","effectId":"c"}]}],)"
            R"("clips":[{"trackId":"t","sourceId":"s","startFrame":0,"frameCount":10}]})"),
      sources, true);
  ASSERT_TRUE(derived.program.effect_buses);
  // The first row adds both inputs into the left output and the second row leaves the right output
  // silent, so hard left moves the right channel over instead of discarding it. The comparison is
  // approximate because the cosine of a quarter turn does not come out as an exact zero.
  expect_near(derived.program.effect_buses->buses[0].direct.matrix, MixMatrix{1, 1, 0, 0});
  // The session sets no track gain, so the level stays at exactly 1. It is held beside the matrix
  // and not multiplied into it.
  EXPECT_EQ(derived.program.effect_buses->buses[0].direct.level, 1.0F);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::program
