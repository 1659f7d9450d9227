// Effect bus planning over the wire: the stepped engine host program, spoken to by an
// independent client (effect_plan_peer.py, python3-websockets). A "render"."render"
// reports on its first derivation only, so each cap line appears once on standard error.
// Planned buses whose chains hold only bypassed stages render exactly like the same
// sessions without "effects".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/effect_blocks.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using nlohmann::json;
using tarvik_test::HostProcess;
using tarvik_test::effect_blocks::noise;

constexpr int kFrames = 2400;

const auto& run = tarvik_test::run_command;

struct PeerRun {
  json renders = json::array();
  std::vector<std::string> lines;  // the host's standard error
};

// Starts the stepped host, plays `scenario` with the independent peer, then ends the host
// and collects everything it wrote on standard error.
PeerRun play(const json& scenario) {
  tarvik_test::TempDir dir;
  const auto file = dir / "scenario.json";
  std::ofstream(file) << scenario.dump();
  HostProcess host({});
  // Debian's interpreter, which has python3-websockets (another python3 may come first).
  const auto [status, out] = run("/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                                 "/packages/engine-host/tests/host/effect_plan_peer.py " +
                                 std::to_string(host.port()) + " '" + file.string() + "'");
  EXPECT_EQ(status, 0) << out;
  PeerRun result;
  const json parsed = json::parse(out, nullptr, false);
  if (!parsed.is_discarded() && parsed.contains("renders")) result.renders = parsed["renders"];
  host.kill_and_drain_stdout();
  while (auto line = host.next_err_line()) result.lines.push_back(std::move(*line));
  return result;
}

// A mono and a stereo noise source, and "dual": a stereo source whose two channels are
// the mono source.
json noise_sources() {
  const auto mono = noise(kFrames, 1);
  return json::array({json{{"id", "mono"}, {"channels", {mono}}, {"sampleRate", 48000}},
                      json{{"id", "stereo"}, {"channels", {noise(kFrames, 2), noise(kFrames, 3)}}, {"sampleRate", 48000}},
                      json{{"id", "dual"}, {"channels", {mono, mono}}, {"sampleRate", 48000}}});
}

// "t1", "b17", ...
std::string numbered(std::string prefix, int i) {
  prefix.append(std::to_string(i));
  return prefix;
}

json clip(const std::string& track, const std::string& source, int start = 0, int count = kFrames) {
  return {{"trackId", track}, {"sourceId", source}, {"startFrame", start}, {"frameCount", count}};
}

json track(const std::string& id, const std::string& kind, json members = json::object()) {
  json t{{"id", id}, {"kind", kind}};
  t.update(members);
  return t;
}

json send(const std::string& bus, double level, bool pre_fader) {
  return {{"busId", bus}, {"enabled", true}, {"preFader", pre_fader}, {"level", level}};
}

json effect(const std::string& type, const std::string& id, json params = json::object(), bool enabled = true) {
  json e{{"type", type}, {"effectId", id}, {"params", std::move(params)}};
  if (!enabled) e["enabled"] = false;
  return e;
}

json amp(const std::string& id, const std::string& model) { return effect("neural-amp", id, {{"modelId", model}}); }

json enabled_delay(const std::string& id) {
  return effect("delay", id, {{"delayTime", 0.01}, {"feedback", 0}, {"mix", 50}});
}

// ---------------------------------------------------------------------------------------
// Cap lines: each case renders one session and expects exactly its lines, once each.

struct LineCase {
  std::string name;
  json tracks;
  json clips;
  std::vector<std::string> lines;
  bool model_resident = false;  // "m1" registered before the render
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

// The planner's lines: caps passed and stage ids shared (the amp residence's lines about
// models that are not resident are not among them).
std::vector<std::string> cap_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::ranges::copy_if(lines, std::back_inserter(out), [](const std::string& l) {
    return l.find(" past the ") != std::string::npos || l.find(" sharing ") != std::string::npos;
  });
  return out;
}

// Seventeen audio tracks "t1".."t17", one mono clip each, the i-th with `chain(i)`.
template <class Chain>
std::pair<json, json> seventeen_tracks(int count, Chain chain) {
  json tracks = json::array(), clips = json::array();
  for (int i = 1; i <= count; ++i) {
    const std::string id = numbered("t", i);
    tracks.push_back(track(id, "audio", {{"effects", chain(i)}}));
    clips.push_back(clip(id, "mono"));
  }
  return {tracks, clips};
}

// Seventeen buses "b1".."b17" with compressor chains, fed by one track "t1" (one clip)
// through post-fader sends, and a master with or without a chain.
LineCase bus_cap(bool master_chain) {
  json tracks = json::array();
  json master = track("m", "master");
  if (master_chain) master["effects"] = {effect("compressor", "mc")};
  tracks.push_back(master);
  json sends = json::array();
  for (int i = 1; i <= 17; ++i) {
    const std::string id = numbered("b", i);
    tracks.push_back(track(id, "bus", {{"effects", {effect("compressor", numbered("c", i))}}}));
    sends.push_back(send(id, 0.5, false));
  }
  tracks.push_back(track("t1", "audio", {{"sends", sends}}));
  const std::string line = "its chain is not run and its material renders unfiltered (#4108)";
  std::vector<std::string> lines;
  if (master_chain) lines.push_back("engine-host: bus b16 is past the 16-bus materialized effect cap; " + line);
  lines.push_back("engine-host: bus b17 is past the 16-bus materialized effect cap; " + line);
  return {master_chain ? "BusCapWithMasterChain" : "BusCapWithoutMasterChain", tracks, json::array({clip("t1", "stereo")}),
          lines};
}

std::vector<LineCase> line_cases() {
  std::vector<LineCase> cases;
  {
    auto [tracks, clips] = seventeen_tracks(17, [](int) { return json::array({effect("compressor", "c")}); });
    cases.push_back({"SourceCap", tracks, clips,
                     {"engine-host: track t17 is past the 16-bus source effect cap; it renders unfiltered on the "
                      "direct path (#4086)"}});
  }
  cases.push_back(bus_cap(false));
  cases.push_back(bus_cap(true));
  {
    auto [tracks, clips] = seventeen_tracks(9, [](int) { return json::array({enabled_delay("d")}); });
    cases.push_back({"BufferCap", tracks, clips,
                     {"engine-host: track t9 has a delay stage past the 8-buffer effect pool; it is bypassed and the "
                      "rest of its chain still runs (#4087)"}});
  }
  // With the model resident, the render's settling loads it and derives once more,
  // quietly: the line is still written once.
  for (bool resident : {false, true}) {
    auto [tracks, clips] = seventeen_tracks(4, [](int i) { return json::array({amp(numbered("a", i), "m1")}); });
    cases.push_back({resident ? "ModelCoreCapModelResident" : "ModelCoreCap", tracks, clips,
                     {"engine-host: t4 neural amp a4 is past the 3-core NAM model cap; its analog and cabinet DSP keep "
                      "running without a model core (#4512)"},
                     resident});
  }
  cases.push_back({"DuplicateAmp", json::array({track("t1", "audio", {{"effects", {amp("a1", "m1"), amp("a1", "m1")}}})}),
                   json::array({clip("t1", "mono")}),
                   {"engine-host: t1 has a later neural amp a1 sharing stage id 15819923244417822711; the duplicate "
                    "stage is bypassed and the first occurrence keeps running (#4428)"}});
  // Within every cap: no line at all.
  {
    auto [tracks, clips] = seventeen_tracks(16, [](int i) {
      return i <= 3 ? json::array({amp(numbered("a", i), "m1"), enabled_delay("d")})
                    : json::array({effect("compressor", "c")});
    });
    cases.push_back({"WithinTheCaps", tracks, clips, {}});
  }
  return cases;
}

class EffectPlanLines : public testing::TestWithParam<LineCase> {};

TEST_P(EffectPlanLines, ARenderReportsEachCapLineOnce) {
  const LineCase& c = GetParam();
  const json state{{"tracks", c.tracks}, {"clips", c.clips}};
  json steps = json::array();
  if (c.model_resident) {
    steps.push_back({{"kind", "asset"},
                     {"assetKind", "nam-model"},
                     {"id", "m1"},
                     {"path", std::string(TARVIK_NAM_FIXTURES) + "/wavenet.nam"}});
  }
  steps.push_back({{"kind", "render"}, {"state", state}, {"frames", 480}});
  const PeerRun r = play({{"sources", noise_sources()}, {"steps", steps}});
  ASSERT_EQ(r.renders.size(), 1u);
  EXPECT_TRUE(r.renders[0].contains("channels")) << r.renders[0].dump();
  EXPECT_EQ(cap_lines(r.lines), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, EffectPlanLines, testing::ValuesIn(line_cases()),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Planned buses sound like the plain mix.

// Every stage bypassed: an eq with its one band disabled, a disabled compressor and a
// disabled plain (not ping-pong) delay.
json bypassed_chain(const std::string& prefix) {
  return json::array({effect("parametric-eq", prefix + "e",
                             {{"bands", {{{"type", "peaking"}, {"frequency", 1000}, {"gain", 6}, {"q", 1}, {"enabled", false}}}}}),
                      effect("compressor", prefix + "c", json::object(), false),
                      effect("delay", prefix + "d", {{"delayTime", 0.01}}, false)});
}

json with_chains(json tracks) {
  for (json& t : tracks) {
    if (!t.contains("effects")) t["effects"] = bypassed_chain(t["id"].get<std::string>());
  }
  return tracks;
}

json without_effects(json tracks) {
  for (json& t : tracks) t.erase("effects");
  return tracks;
}

struct MixCase {
  std::string name;
  json tracks;  // without "effects": every track, bus and master gets a bypassed chain
  json clips;
};

std::vector<MixCase> mix_cases() {
  const json no_effects = json::array();  // a track kept without a chain
  return {
      // Flat: pans, gains, a mono and a stereo clip on one track, mute and solo.
      {"FlatPansAndMute",
       {track("t1", "audio", {{"pan", -1}, {"gain", 0.7}}), track("t2", "audio", {{"pan", 0.4}}),
        track("t3", "audio", {{"muted", true}}), track("t4", "audio", {{"pan", 0.2}, {"effects", no_effects}}),
        track("t5", "audio", {{"pan", -0.3}})},
       {clip("t1", "mono"), clip("t2", "stereo", 100, 2000), clip("t3", "stereo"), clip("t4", "mono", 50, 1200),
        clip("t5", "mono", 0, 1000), clip("t5", "stereo", 1000, 1400)}},
      {"FlatSolo",
       {track("t1", "audio", {{"soloed", true}, {"pan", 0.6}}), track("t2", "audio"),
        track("t3", "audio", {{"soloed", true}, {"effects", no_effects}}), track("t4", "audio", {{"pan", 1}})},
       {clip("t1", "mono"), clip("t2", "stereo"), clip("t3", "stereo"), clip("t4", "mono")}},
      // Routed: master and buses with chains, post- and pre-fader sends of stereo tracks
      // and post-fader sends of mono tracks, a bus feeding a bus, a muted track.
      {"RoutedSends",
       {track("m", "master", {{"gain", 0.8}}), track("b1", "bus", {{"pan", 0.3}, {"sends", {send("b2", 0.6, false)}}}),
        track("b2", "bus", {{"pan", -0.4}, {"gain", 0.9}}),
        track("b3", "bus", {{"pan", 0.5}, {"effects", no_effects}}),
        track("t1", "audio", {{"gain", 0.5}, {"pan", -0.5}, {"sends", {send("b1", 0.5, false), send("b3", 0.7, true)}}}),
        track("t2", "audio", {{"pan", 0.25}, {"sends", {send("b1", 0.7, true), send("b2", 0.3, false)}}}),
        track("t3", "audio", {{"muted", true}, {"sends", {send("b1", 1.0, false)}}}),
        track("t4", "audio", {{"pan", 1}, {"effects", no_effects}, {"sends", {send("b2", 0.4, false)}}})},
       {clip("t1", "mono"), clip("t2", "stereo", 100, 2000), clip("t3", "stereo"), clip("t4", "mono", 300, 1500)}},
      // A mono track whose only feed into a bus is a pre-fader send: the bus input stays
      // mono, and the bus applies the mono law as the plain mix does. A mono clip on a
      // mono bus adds to it.
      {"RoutedMonoPreFaderBus",
       {track("m", "master"), track("b1", "bus", {{"pan", -0.6}, {"gain", 1.2}, {"sends", {send("b2", 0.5, false)}}}),
        track("b2", "bus", {{"pan", 0.2}}),
        track("t1", "audio", {{"gain", 0.3}, {"pan", 0.7}, {"sends", {send("b1", 0.8, true)}}}),
        track("t2", "audio", {{"pan", -0.2}, {"sends", {send("b2", 0.5, true)}}})},
       {clip("t1", "mono"), clip("b1", "mono", 200, 1000), clip("t2", "stereo")}},
      // Solo in a routed session: a soloed track into a soloed bus and into a bus that is
      // not soloed; a muted bus.
      {"RoutedSoloAndMutedBus",
       {track("m", "master", {{"pan", 0.1}}), track("b1", "bus", {{"soloed", true}, {"pan", -0.3}}),
        track("b2", "bus"), track("b3", "bus", {{"muted", true}}),
        track("t1", "audio", {{"soloed", true}, {"sends", {send("b1", 0.5, false), send("b2", 0.5, false)}}}),
        track("t2", "audio", {{"sends", {send("b1", 0.5, true)}}}),
        track("t3", "audio", {{"soloed", true}, {"pan", -1}, {"sends", {send("b3", 1.0, true), send("b1", 0.25, false)}}})},
       {clip("t1", "stereo"), clip("t2", "stereo"), clip("t3", "mono")}},
  };
}

void expect_all_near(const json& got, const json& want, double tolerance) {
  ASSERT_TRUE(got.contains("channels")) << got.dump();
  ASSERT_TRUE(want.contains("channels")) << want.dump();
  ASSERT_EQ(got["channels"].size(), 2u);
  ASSERT_EQ(want["channels"].size(), 2u);
  int bad = 0;
  double peak = 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    const auto a = got["channels"][c].get<std::vector<double>>();
    const auto b = want["channels"][c].get<std::vector<double>>();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      peak = std::max(peak, std::fabs(b[i]));
      if (!(std::fabs(a[i] - b[i]) <= tolerance) && bad++ < 5) {
        ADD_FAILURE() << "channel " << c << " frame " << i << ": " << a[i] << " vs " << b[i];
      }
    }
  }
  EXPECT_GT(peak, 0.01);  // the plain mix is not silence
}

TEST(EffectPlanMix, PlannedBusesSoundLikeThePlainMix) {
  const auto cases = mix_cases();
  json steps = json::array();
  for (const MixCase& c : cases) {
    steps.push_back({{"kind", "render"}, {"state", {{"tracks", with_chains(c.tracks)}, {"clips", c.clips}}}, {"frames", kFrames}});
    steps.push_back({{"kind", "render"}, {"state", {{"tracks", without_effects(c.tracks)}, {"clips", c.clips}}}, {"frames", kFrames}});
  }
  // The chains do run: the routed session with the master's band enabled (+6 dB at 1 kHz)
  // sounds different.
  json enabled = with_chains(cases[2].tracks);
  enabled[0]["effects"][0]["params"]["bands"][0]["enabled"] = true;
  steps.push_back({{"kind", "render"}, {"state", {{"tracks", enabled}, {"clips", cases[2].clips}}}, {"frames", kFrames}});
  const PeerRun r = play({{"sources", noise_sources()}, {"steps", steps}});
  ASSERT_EQ(r.renders.size(), 2 * cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_all_near(r.renders[2 * i], r.renders[2 * i + 1], 1e-6);
  }
  const json& band = r.renders[2 * cases.size()];
  ASSERT_TRUE(band.contains("channels")) << band.dump();
  double difference = 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    const auto a = band["channels"][c].get<std::vector<double>>();
    const auto b = r.renders[5]["channels"][c].get<std::vector<double>>();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) difference = std::max(difference, std::fabs(a[i] - b[i]));
  }
  EXPECT_GT(difference, 0.01);
}

// The one case left out above: a mono track's pre-fader send into a bus that also gets
// stereo material. The plain mix applies the bus's mono pan law to the raw mono signal;
// a materialized bus has one input width, stereo here, so the mono feed is spread onto
// both channels of the bus input (its right row takes the left row) and the bus applies
// its stereo law, as the bus-input mapping lays down. The bus then plays the send as a
// plain mix plays the same signal from a stereo source with two equal channels. (The
// track's gain is 0, so only the send reaches the output from it.)
TEST(EffectPlanMix, AMonoPreFaderSendIntoAStereoBusIsSpreadOntoBothChannels) {
  const json tracks = {track("m", "master"), track("b1", "bus", {{"pan", 0.3}, {"gain", 0.9}}),
                       track("t1", "audio", {{"gain", 0}, {"pan", -0.4}, {"sends", {send("b1", 0.8, true)}}}),
                       track("t2", "audio", {{"sends", {send("b1", 0.5, false)}}})};
  const json steps = {
      {{"kind", "render"},
       {"state", {{"tracks", with_chains(tracks)}, {"clips", {clip("t1", "mono"), clip("t2", "stereo")}}}},
       {"frames", kFrames}},
      {{"kind", "render"},
       {"state", {{"tracks", without_effects(tracks)}, {"clips", {clip("t1", "dual"), clip("t2", "stereo")}}}},
       {"frames", kFrames}}};
  const PeerRun r = play({{"sources", noise_sources()}, {"steps", steps}});
  ASSERT_EQ(r.renders.size(), 2u);
  expect_all_near(r.renders[0], r.renders[1], 1e-6);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
