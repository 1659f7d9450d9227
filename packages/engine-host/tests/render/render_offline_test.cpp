// The offline render: results equal to the mix computed from the clip formulas over a
// table of rates, ranges and chunk splits; its refusals; cancellation; the metronome
// switched off; missing assets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "drum_kits.hpp"
#include "render_offline.hpp"
#include "sources.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace ro = teh::render_offline;
namespace rr = teh::render_request;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;

// One inner vector per channel. The number of planes decides how expected_mix routes the source:
// one plane is mono, otherwise the first two are read as left and right.
struct Source {
  std::string id;
  std::vector<std::vector<float>> planes;
};

// A deterministic non-trivial signal: a sine per plane.
Source sine_source(std::string id, std::size_t planes, std::size_t frames, double freq) {
  // The id is moved in first and the planes are added below, so a source asked for with zero
  // planes would come back empty.
  Source s{std::move(id), {}};
  for (std::size_t c = 0; c < planes; ++c) {
    std::vector<float> p(frames);
    for (std::size_t k = 0; k < frames; ++k) {
      // The plane index is a phase in radians, so the channels of a stereo source differ and a
      // left/right swap shows up. At frame 0, plane 0 holds 0 and plane 1 holds 0.5 x sin(1),
      // about 0.42.
      p[k] = static_cast<float>(0.5 * std::sin(0.001 * freq * static_cast<double>(k) + static_cast<double>(c)));
    }
    s.planes.push_back(std::move(p));
  }
  return s;
}

// Gain is a linear factor here, unlike the clip's gain in decibels. Pan runs from -1 (left) to 1
// (right), and route clamps values beyond that.
struct TrackPlan {
  std::string id;
  double gain;
  double pan;
};

// Positions and lengths are in frames. The start is on the session timeline, the offset is into
// the source, and a fade length of 0 means no fade.
struct ClipPlan {
  std::string track;
  std::size_t source;  // index into the sources
  std::uint64_t start;
  std::uint64_t count;
  std::uint64_t offset;
  double gain_db;
  std::uint64_t fade_in;
  std::uint64_t fade_out;
};

// The stage law of a track (gain 1) for a mono or stereo source.
std::array<double, 4> route(double pan, bool mono) {
  // The four results are ordered m00, m01, m10, m11: left from s0, left from s1, right from s0,
  // right from s1. expected_mix indexes them in that order.
  const double p = std::clamp(pan, -1.0, 1.0);
  if (mono) {
    // Maps pan -1..1 to an angle of 0..pi/2, which keeps the summed power constant. The centre
    // gives 0.707 on both sides; pan 0.6 gives about 0.309 left and 0.951 right.
    const double t = (p + 1.0) * std::numbers::pi / 4.0;
    return {static_cast<float>(std::cos(t)), 0.0, static_cast<float>(std::sin(t)), 0.0};
  }
  if (p > 0) {
    // Panning a stereo source right leaves its right channel at unity and folds the left one over.
    // At pan 1 the left output is silent and the right output is s0 + s1.
    const double t = p * std::numbers::pi / 2.0;
    return {static_cast<float>(std::cos(t)), 0.0, static_cast<float>(std::sin(t)), 1.0};
  }
  // The mirror case, which also covers the centre: pan 0 gives an angle of pi/2, so each channel
  // passes straight through. Pan -0.3 sends about 0.454 of the right channel to the left and keeps
  // 0.891 on the right.
  const double t = (p + 1.0) * std::numbers::pi / 2.0;
  return {1.0, static_cast<float>(std::cos(t)), 0.0, static_cast<float>(std::sin(t))};
}

// The mix of a flat session from the clip formulas: per frame, g = gain x min(fade in,
// fade out), L = (s0 m00 + s1 m01) g, R = (s0 m10 + s1 m11) g, summed over the clips.
std::array<std::vector<double>, 2> expected_mix(const std::vector<TrackPlan>& tracks,
                                                const std::vector<ClipPlan>& clips,
                                                const std::vector<Source>& sources, std::uint64_t start,
                                                std::uint64_t frames) {
  std::array<std::vector<double>, 2> out{std::vector<double>(frames), std::vector<double>(frames)};
  for (const ClipPlan& c : clips) {
    // The result of the search is dereferenced directly, so each clip must name a track that is in
    // the list.
    const TrackPlan& t = *std::ranges::find(tracks, c.track, &TrackPlan::id);
    const Source& s = sources[c.source];
    const bool mono = s.planes.size() == 1;
    const auto m = route(t.pan, mono);
    // Track gain is linear and clip gain is in decibels. Clip "a" has 0.5 x 10^(-6/20), about
    // 0.251.
    const double gain = static_cast<float>(t.gain) * std::pow(10.0, c.gain_db / 20.0);
    for (std::uint64_t f = 0; f < frames; ++f) {
      const std::uint64_t at = start + f;
      // A clip covers the half-open span start..start + count. Outside it the clip adds nothing,
      // and the subtraction below relies on this check to stay non-negative.
      if (at < c.start || at >= c.start + c.count) continue;
      const std::uint64_t n = at - c.start;
      // The first frame of a fade in has gain 0 and full gain comes at n = fade_in: with 300
      // frames, frame 150 has 0.5. The test for 0 avoids a division by zero.
      const double fi = c.fade_in > 0 ? std::min(double(n) / double(c.fade_in), 1.0) : 1.0;
      // Counts the frames left, including the current one, so a fade out does not reach 0 inside
      // the clip. For 2000 frames with a fade of 200, frame 1800 still has gain 1 and frame 1999
      // has 0.005.
      const double fo = c.fade_out > 0 ? std::min(double(c.count - n) / double(c.fade_out), 1.0) : 1.0;
      const double g = gain * std::min(fi, fo);
      const std::size_t k = c.offset + n;
      const auto& p0 = s.planes[0];
      // A mono source reads its single plane twice. That is harmless because route returns 0 for
      // m01 and m11 in the mono case.
      const auto& p1 = s.planes[mono ? 0 : 1];
      // A position past the end of the plane counts as silence, so a clip may be longer than the
      // material behind it.
      const double s0 = k < p0.size() ? p0[k] : 0.0;
      const double s1 = k < p1.size() ? p1[k] : 0.0;
      out[0][f] += (s0 * m[0] + s1 * m[1]) * g;
      out[1][f] += (s0 * m[2] + s1 * m[3]) * g;
    }
  }
  return out;
}

// Turns the same plans that expected_mix reads into a session document, so both sides of the
// comparison start from one description. A clip's source index becomes the id under which store_of
// registers that source.
Payload session_doc(const std::vector<TrackPlan>& tracks, const std::vector<ClipPlan>& clips,
                    const std::vector<Source>& sources, std::vector<std::pair<std::string, Payload>> extra = {}) {
  std::vector<Payload> t;
  for (const TrackPlan& s : tracks) t.push_back(obj({{"id", s.id}, {"kind", "audio"}, {"gain", s.gain}, {"pan", s.pan}}));
  std::vector<Payload> c;
  for (const ClipPlan& s : clips) {
    c.push_back(obj({{"trackId", s.track},
                     {"sourceId", sources[s.source].id},
                     {"startFrame", double(s.start)},
                     {"frameCount", double(s.count)},
                     {"sourceOffsetFrames", double(s.offset)},
                     {"gainDb", s.gain_db},
                     {"fadeInFrames", double(s.fade_in)},
                     {"fadeOutFrames", double(s.fade_out)}}));
  }
  std::vector<std::pair<std::string, Payload>> members{{"tracks", arr(std::move(t))}, {"clips", arr(std::move(c))}};
  for (auto& m : extra) members.push_back(std::move(m));
  return obj(std::move(members));
}

// Registers every source at a single rate. That rate has to match the request's, since the render
// refuses to resample.
teh::sources::SourceStore store_of(const std::vector<Source>& sources, double rate) {
  auto store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  for (const Source& s : sources) {
    std::vector<teh::media_decode::Plane> planes;
    for (const auto& p : s.planes) planes.push_back(std::make_shared<const std::vector<float>>(p));
    // A non-fatal check, because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(store.register_planes(s.id, std::move(planes), rate));
  }
  return store;
}

// Builds the request without going through rr::parse, so the metronome is switched off here by
// hand, as parse does for real requests.
rr::RenderRequest request(Payload state, std::uint32_t rate, std::uint64_t start, std::uint64_t frames,
                          std::string id = "r1") {
  rr::RenderRequest r;
  r.render_id = std::move(id);
  r.state = rr::suppress_metronome(state);
  r.start_frame = start;
  r.frame_count = frames;
  r.sample_rate = rate;
  return r;
}

struct Range {
  std::uint32_t rate;
  std::uint64_t start;
  std::uint64_t frames;
};

class OfflineMix : public ::testing::TestWithParam<Range> {};

TEST_P(OfflineMix, EqualsTheClipFormulas) {
  const Range range = GetParam();
  const std::vector<Source> sources{sine_source("st", 2, 3000, 7.0), sine_source("mo", 1, 2500, 3.0)};
  // With the clips below, "a" tests a stereo source panned left, "b" a mono source panned right
  // and "c" a stereo source at the centre.
  const std::vector<TrackPlan> tracks{{"a", 0.5, -0.3}, {"b", 0.8, 0.6}, {"c", 1.0, 0.0}};
  // The clips cover frames 0..1999, 700..2499 and 1500..2899, so all three sound together in
  // 1500..1999 and nothing sounds from 2900 on.
  const std::vector<ClipPlan> clips{
      {"a", 0, 0, 2000, 10, -6.0, 300, 200},
      {"b", 1, 700, 1800, 0, 0.0, 0, 500},
      {"c", 0, 1500, 1400, 100, 3.0, 64, 0},  // its source ends before the clip does
  };
  auto store = store_of(sources, range.rate);
  auto assets = teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  // The resources are given the addresses of both stores, so the stores are declared first and
  // outlive them.
  auto resources = ro::RenderResources::create(&store, &assets, {});
  auto result = ro::render(request(session_doc(tracks, clips, sources), range.rate, range.start, range.frames),
                           resources);
  ASSERT_TRUE(result) << result.error().text();
  const auto* members = result->as_object();
  ASSERT_EQ(members->size(), 3u);  // no "missingAssets"
  EXPECT_EQ(*result->get("sampleRate"), Payload(double(range.rate)));
  EXPECT_EQ(*result->get("frameCount"), Payload(double(range.frames)));
  const auto& channels = *result->get("channels")->as_array();
  ASSERT_EQ(channels.size(), 2u);
  const auto expected = expected_mix(tracks, clips, sources, range.start, range.frames);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& got = *channels[c].as_f32();
    // The length is checked fatally because the loop below indexes by the requested frame count.
    ASSERT_EQ(got.size(), range.frames);
    for (std::size_t f = 0; f < range.frames; ++f) {
      // The render delivers floats while the expected mix is summed in doubles, hence a tolerance.
      // A fatal check stops at the first wrong frame instead of reporting thousands.
      ASSERT_NEAR(got[f], expected[c][f], 2e-6) << "channel " << c << " frame " << f;
    }
  }
  // The progress count must end at the exact request length, even for a range of a single frame.
  EXPECT_EQ(resources.cancel->frames_rendered(), range.frames);
}

INSTANTIATE_TEST_SUITE_P(RatesAndRanges, OfflineMix,
                         ::testing::Values(Range{48000, 0, 3200}, Range{44100, 650, 1}, Range{44100, 511, 513},
                                           Range{96000, 1999, 1025}, Range{8000, 0, 512}),
                         [](const ::testing::TestParamInfo<Range>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, for example 44100Hz_from650_frames1.
                           return std::to_string(info.param.rate) + "Hz_from" + std::to_string(info.param.start) +
                                  "_frames" + std::to_string(info.param.frames);
                         });

TEST(OfflineRender, Refusals) {
  const std::vector<Source> sources{sine_source("st", 2, 100, 7.0)};
  auto store = store_of(sources, 44100);
  auto assets = teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  auto resources = ro::RenderResources::create(&store, &assets, {});
  const std::vector<TrackPlan> tracks{{"a", 1.0, 0.0}, {"bus", 1.0, 0.0}};
  const std::vector<ClipPlan> clips{{"a", 0, 0, 100, 0, 0.0, 0, 0}};

  auto rate = ro::render(request(session_doc(tracks, clips, sources), 48000, 0, 100), resources);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().text(), "Render does not resample: source st at 44100 Hz, request at 48000 Hz");

  auto send = [](std::string bus) { return arr({obj({{"busId", bus}, {"enabled", true}, {"level", 1.0}})}); };
  // Two buses send to each other. The quote inside the first id lets the checks below see that ids
  // are escaped in the refusal.
  const Payload cycle = obj({{"tracks", arr({obj({{"id", "x\"1"}, {"kind", "bus"}, {"sends", send("y")}}),
                                             obj({{"id", "y"}, {"kind", "bus"}, {"sends", send("x\"1")}})})}});
  auto graph = ro::render(request(cycle, 44100, 0, 100), resources);
  ASSERT_FALSE(graph);
  EXPECT_TRUE(graph.error().text().starts_with(
      "Render cannot resolve this session's bus graph: MixGraphRefusal { message: \"Mix graph contains an enabled "
      "send cycle: "))
      << graph.error().text();
  EXPECT_TRUE(graph.error().text().ends_with("\" }")) << graph.error().text();
  EXPECT_NE(graph.error().text().find("x\\\"1"), std::string::npos) << graph.error().text();

  // The shared resources carry no instrument mount, so a MIDI track is enough to trigger this
  // refusal.
  const Payload midi = obj({{"tracks", arr({obj({{"id", "m1"}, {"kind", "midi"}})})}});
  auto unmounted = ro::render(request(midi, 44100, 0, 100), resources);
  ASSERT_FALSE(unmounted);
  EXPECT_EQ(unmounted.error().text(), "Render cannot sound instrument track m1: this host mounted no instrument bank");

  // A drum kit that never becomes audible.
  teh::drum_kits::set_catalogue_for_tests(teh::drum_kits::DrumCatalogue{{{"k1", {}}, {"k2", {}}}});
  // Works on a copy, which leaves the shared resources without a mount.
  auto mounted = resources;
  mounted.instrument_mount = [](std::uint32_t) { return ro::MountedInstruments{}; };
  mounted.kit_preparation_timeout = std::chrono::milliseconds(20);
  // The kit value is a zero-based index into the catalogue: 1.0 selects the second entry, so the
  // refusal names k2.
  const Payload drums = obj({{"tracks", arr({obj({{"id", "d1"},
                                                  {"kind", "midi"},
                                                  {"instrument", obj({{"instrumentId", "drum-sampler"},
                                                                      {"values", obj({{"kit", 1.0}})}})}})})}});
  auto kits = ro::render(request(drums, 44100, 0, 100), mounted);
  // The catalogue lives outside this test. It is restored before the fatal check, which could
  // otherwise return early and leave the replacement in place for later tests.
  teh::drum_kits::set_catalogue_for_tests(std::nullopt);
  ASSERT_FALSE(kits);
  EXPECT_EQ(kits.error().text(), "Render cannot sound drum kit(s) k2: preparation did not finish within 5s");
}

TEST(OfflineRender, CancelledRendersStopAtACheckpoint) {
  auto store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  auto assets = teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  auto resources = ro::RenderResources::create(&store, &assets, {});
  resources.cancel->cancel();
  auto at_start = ro::render(request(obj({}), 48000, 0, 100, "early"), resources);
  ASSERT_FALSE(at_start);
  EXPECT_EQ(at_start.error().text(), "Render cancelled: early");

  // Cancelled by the mount, that is before derivation.
  auto mounting = ro::RenderResources::create(&store, &assets, {});
  // The cancel can come only from this callback, so the test also requires the mount to be called
  // for an empty session. The lambda holds the token itself, not the resources that store the
  // lambda.
  mounting.instrument_mount = [token = mounting.cancel](std::uint32_t) {
    token->cancel();
    return ro::MountedInstruments{};
  };
  auto at_mount = ro::render(request(obj({}), 48000, 0, 100, "m"), mounting);
  ASSERT_FALSE(at_mount);
  EXPECT_EQ(at_mount.error().text(), "Render cancelled: m");

  // Cancelled while rendering chunks: stops after a chunk, before the end. An optimised
  // build may finish a silent minute before the cancelling thread is scheduled, so the
  // render is tried again until the cancel lands mid-render; a render that never looks at
  // the token between chunks completes every attempt and fails the test.
  const std::uint64_t frames = 48000 * 60;
  bool cancelled_mid_render = false;
  for (int attempt = 0; attempt < 50 && !cancelled_mid_render; ++attempt) {
    // Each attempt needs a fresh token, because the cancelling thread waits for a frame count that
    // starts at 0.
    auto running = ro::RenderResources::create(&store, &assets, {});
    // Waits for the first progress report and then cancels. The loop ends only when the render
    // advances its count, so the request has to be one that reaches the chunk rendering.
    std::jthread canceller([token = running.cancel] {
      while (token->frames_rendered() == 0) std::this_thread::yield();
      token->cancel();
    });
    auto mid = ro::render(request(obj({}), 48000, 0, frames, "mid"), running);
    canceller.join();
    if (mid) continue;
    cancelled_mid_render = true;
    EXPECT_EQ(mid.error().text(), "Render cancelled: mid");
    EXPECT_LT(running.cancel->frames_rendered(), frames);
    // A count that is a multiple of the chunk length shows that the render stopped between chunks
    // and not inside one.
    EXPECT_EQ(running.cancel->frames_rendered() % ro::kChunkFrames, 0u);
  }
  EXPECT_TRUE(cancelled_mid_render);
}

TEST(OfflineRender, MetronomeIsSilentAndMissingAssetsAreListed) {
  auto store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  auto assets = teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  auto resources = ro::RenderResources::create(&store, &assets, {});
  const Payload amp = obj({{"type", "neural-amp"}, {"effectId", "fx"}, {"params", obj({{"modelId", "m"}})}});
  // At 240 bpm the one-second render spans four beats, so an active metronome would be heard. The
  // track has no clips and leaves the output silent.
  const Payload state = obj({{"bpm", 240.0},
                             {"metronome", obj({{"enabled", true}, {"gain", 1.0}})},
                             {"tracks", arr({obj({{"id", "a"}, {"kind", "audio"}, {"effects", arr({amp, amp})}})})}});
  auto result = ro::render(request(state, 48000, 0, 48000), resources);
  ASSERT_TRUE(result) << result.error().text();
  for (const Payload& channel : *result->get("channels")->as_array()) {
    const auto& samples = *channel.as_f32();
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0F; }));
  }
  // Two identical amps give a single entry, and the missing model is reported beside a successful
  // result instead of failing the render.
  EXPECT_EQ(*result->get("missingAssets"),
            arr({obj({{"kind", "nam-model"}, {"id", "m"}, {"label", "m"}, {"reason", "missing"}})}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
