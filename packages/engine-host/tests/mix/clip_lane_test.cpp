#include "clip_lane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <tuple>

#include "mix_graph.hpp"
#include "support/alloc_probe.hpp"
#include "support/cpu_forms.hpp"
#include "support/resident_sources.hpp"
#include "support/session_builders.hpp"

namespace tarvik_engine_host::clip_lane {
namespace {
namespace TARVIK_UNITY_ID {

using mix_matrix::MixMatrix;
using placed_clip::MeterTap;
using test_support::make_resident;

std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

PlacedClip clip(std::shared_ptr<const source_window::SourceWindow> src, std::uint64_t start,
                std::uint64_t count, MixMatrix route = MixMatrix::identity()) {
  PlacedClip c;
  c.source = std::move(src);
  c.start_frame = start;
  c.frame_count = count;
  c.route = route;
  return c;
}

std::vector<float> render(const ClipLane& lane, std::uint64_t from, std::size_t frames, std::size_t channels,
                          std::size_t block) {
  std::vector<float> out(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; f += block) {
    const std::size_t n = std::min(block, frames - f);
    lane.render_into(from + f, channels, std::span<float>(out).subspan(f * channels, n * channels),
                     n * channels);
  }
  return out;
}

TEST(SourceWindowTest, ChannelsPastTheCountReadPlaneZero) {
  auto src = make_resident({{1, 2, 3}});
  EXPECT_EQ(src->window(1, 1, 5).size(), 2u);
  EXPECT_EQ(src->window(7, 0, 1)[0], 1.0f);
  EXPECT_TRUE(src->window(0, 3, 1).empty());
  EXPECT_TRUE(src->window(0, UINT64_MAX, UINT64_MAX).empty());
  EXPECT_TRUE(make_resident({})->window(0, 0, 4).empty());
  EXPECT_EQ(src->text(), "ResidentSource { channels: [3 samples] }");
}

TEST(PlacedClipTest, FadesLoopsAndSourceEnds) {
  auto ones = make_resident({std::vector<float>(1000, 1.0f), std::vector<float>(1000, 1.0f)});
  {  // Fade-in of 4: 0, 1/4, 2/4, 3/4, then full level; a window that starts before
     // the clip writes it from the right frame.
    PlacedClip c = clip(ones, 3, 10);
    c.fade_in_frames = 4;
    const auto out = render(ClipLane({c}), 0, 10, 2, 10);
    const float want[] = {0, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1};
    for (int f = 0; f < 10; ++f) {
      EXPECT_EQ(out[f * 2], want[f]) << f;
      EXPECT_EQ(out[f * 2 + 1], want[f]) << f;
    }
  }
  {  // Fade longer than the clip never reaches full level; fade-out meets it.
    PlacedClip c = clip(ones, 0, 4);
    c.fade_in_frames = 8;
    c.fade_out_frames = 2;
    const auto out = render(ClipLane({c}), 0, 4, 1, 4);
    const float want[] = {0, 0.125f, 0.25f, 0.375f};  // fo = (4 - N) / 2 is 0.5 at N = 3
    for (int f = 0; f < 4; ++f) EXPECT_EQ(out[f], want[f]) << f;
  }
  {  // Loop D = 100, phase 250: reads offset + 50.., wraps to offset after 50 frames.
    auto counting = make_resident({ramp(400, 0, 1)});
    PlacedClip c = clip(counting, 0, 300);
    c.source_offset_frames = 100;
    c.loop_duration_frames = 100;
    c.loop_phase_frames = 250;
    c.fade_in_frames = 2;  // still counted from the clip start
    const auto out = render(ClipLane({c}), 0, 300, 1, 37);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 151.0f * 0.5f);
    EXPECT_EQ(out[49], 199.0f);
    EXPECT_EQ(out[50], 100.0f);
    EXPECT_EQ(out[149], 199.0f);
    EXPECT_EQ(out[150], 100.0f);
    EXPECT_EQ(out[299], 149.0f);
  }
  {  // Source duration ends the clip early; its fade-out is measured against the count.
    PlacedClip c = clip(ones, 0, 100);
    c.source_duration_frames = 10;
    c.fade_out_frames = 100;
    const auto out = render(ClipLane({c}), 0, 20, 1, 20);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[9], 0.91f);
    EXPECT_EQ(out[10], 0.0f);
  }
  {  // A source shorter than offset + elapsed plays silence.
    PlacedClip c = clip(make_resident({{1, 1, 1}}), 0, 10);
    const auto out = render(ClipLane({c}), 0, 10, 2, 3);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[6], 0.0f);
    EXPECT_EQ(out[19], 0.0f);
  }
  {  // Stereo clip into mono adds (s0 + s1) / 2; into four channels only 0 and 1.
    PlacedClip c = clip(make_resident({{1.0f}, {0.5f}}), 0, 1);
    EXPECT_EQ(render(ClipLane({c}), 0, 1, 1, 1)[0], 0.75f);
    const auto four = render(ClipLane({c}), 0, 1, 4, 1);
    EXPECT_EQ(four, (std::vector<float>{1.0f, 0.5f, 0.0f, 0.0f}));
  }
}

TEST(ClipLaneTest, OrderAndSearch) {
  auto src = make_resident({std::vector<float>(100000, 1.0f)});
  // Equal starts keep their order; a long early clip is found late in it.
  std::vector<PlacedClip> clips = {clip(src, 50, 10, {1, 0, 0, 0}), clip(src, 0, 100000),
                                   clip(src, 50, 10, {2, 0, 0, 0}), clip(src, 10, 5)};
  const ClipLane lane(std::move(clips));
  EXPECT_EQ(lane.clips()[0].frame_count, 100000u);
  EXPECT_EQ(lane.clips()[2].route.m00, 1.0f);
  EXPECT_EQ(lane.clips()[3].route.m00, 2.0f);
  EXPECT_EQ(lane.ends(), (std::vector<std::uint64_t>{100000, 100000, 100000, 100000}));
  std::vector<float> out(2, 0.0f);
  EXPECT_EQ(lane.render_into(90000, 2, out, 2), (LaneWindow{0, 4}));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(lane.render_into(100000, 2, out, 2).count, 0u);
  EXPECT_EQ(ClipLane(std::vector<PlacedClip>{}).render_into(0, 2, out, 2).count, 0u);
  // Starts near the top of the range saturate instead of wrapping.
  const ClipLane far({clip(src, UINT64_MAX - 1, 10)});
  EXPECT_EQ(far.ends()[0], UINT64_MAX);
  std::fill(out.begin(), out.end(), 0.0f);
  far.render_into(UINT64_MAX - 1, 2, out, 2);
  EXPECT_EQ(out[0], 1.0f);
}

// A small session mixed block by block equals the sum worked out from the formulas.
class MixSessionTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

double hand_cos(double theta) { return static_cast<float>(std::cos(theta)); }
double hand_sin(double theta) { return static_cast<float>(std::sin(theta)); }

TEST_P(MixSessionTest, SumsMatchTheFormulas) {
  const auto [rate, block] = GetParam();
  using test_support::arr;
  using test_support::obj;
  using test_support::send;
  // Master gain 0.8; mono track "a" (gain 0.5, pan -0.5) with a post-fader send 0.5 to
  // bus "b" (pan 0.3); stereo track "c" (pan 1) with a pre-fader send 0.25 to "b";
  // muted track "d"; track "e" silent under no solo.
  const auto tracks = arr({
      obj({{"id", "m"}, {"kind", "master"}, {"gain", 0.8}}),
      obj({{"id", "b"}, {"kind", "bus"}, {"pan", 0.3}}),
      obj({{"id", "a"}, {"gain", 0.5}, {"pan", -0.5}, {"sends", arr({send("b", 0.5)})}}),
      obj({{"id", "c"}, {"pan", 1.0}, {"sends", arr({send("b", 0.25, true)})}}),
      obj({{"id", "d"}, {"muted", true}}),
  });
  const auto graph = mix_graph::MixGraph::compile(*tracks.as_array(), mix_graph::NoLiveValues{});
  ASSERT_FALSE(graph.source_audible("d"));

  const std::size_t total = static_cast<std::size_t>(rate) / 10;  // 0.1 s
  std::vector<float> mono(total), left(total), right(total);
  for (std::size_t i = 0; i < total; ++i) {
    mono[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    left[i] = static_cast<float>(0.3 * std::cos(0.02 * static_cast<double>(i)));
    right[i] = static_cast<float>(0.2 - 0.0001 * static_cast<double>(i % 777));
  }
  const std::uint64_t a_start = static_cast<std::uint64_t>(rate) / 100;
  const std::uint64_t a_count = total / 2;
  const std::uint64_t fade = static_cast<std::uint64_t>(rate) / 200;
  PlacedClip a = clip(make_resident({mono}), a_start, a_count, *graph.route_for("a", true));
  a.gain = std::pow(10.0, -3.0 / 20.0);
  a.fade_in_frames = fade;
  a.fade_out_frames = fade * 2;
  const std::uint64_t loop = static_cast<std::uint64_t>(rate) / 37;  // not a divisor of blocks
  PlacedClip c = clip(make_resident({left, right}), 0, total, *graph.route_for("c", false));
  c.loop_duration_frames = loop;
  c.loop_phase_frames = loop / 3;
  c.source_offset_frames = 11;
  const ClipLane lane({a, c});
  const auto out = render(lane, 0, total, 2, static_cast<std::size_t>(block));

  // By hand: master M = 0.8 I; bus stereo law at p = 0.3: (cos, 0, sin, 1) of 0.3 pi/2.
  const double pi = std::numbers::pi;
  const double bc = hand_cos(0.3 * pi / 2), bs = hand_sin(0.3 * pi / 2);
  // Track a, mono law at p = -0.5, gain 0.5: theta = pi/8.
  const double ac = hand_cos(0.5 * pi / 4) * 0.5, as = hand_sin(0.5 * pi / 4) * 0.5;
  // a's route on a mono signal x (both inputs x): direct 0.8*(ac x, as x); post send
  // through the bus: 0.8 * B * (0.5 ac x, 0.5 as x) = 0.8*(bc*0.5ac x, bs*0.5ac x + 0.5as x).
  auto a_lr = [&](double x) {
    const double l = 0.8 * ac * x + 0.8 * bc * 0.5 * ac * x;
    const double r = 0.8 * as * x + 0.8 * (bs * 0.5 * ac * x + 0.5 * as * x);
    return std::pair{l, r};
  };
  // Track c, stereo law at p = 1: (cos(pi/2)~0, 0, 1, 1): right gets both inputs. Pre
  // send 0.25 of the raw stereo signal into the bus: 0.8 * B * 0.25 (u, v).
  const double cc = hand_cos(pi / 2);
  auto c_lr = [&](double u, double v) {
    const double l = 0.8 * cc * u + 0.8 * 0.25 * bc * u;
    const double r = 0.8 * (u + v) + 0.8 * 0.25 * (bs * u + v);
    return std::pair{l, r};
  };
  for (std::size_t t = 0; t < total; ++t) {
    double l = 0, r = 0;
    if (t >= a_start && t < a_start + a_count) {
      const double n = static_cast<double>(t - a_start);
      const double fi = std::min(n / static_cast<double>(fade), 1.0);
      const double fo =
          std::min(static_cast<double>(a_count - (t - a_start)) / static_cast<double>(fade * 2), 1.0);
      const double g = static_cast<float>(std::pow(10.0, -3.0 / 20.0) * std::min(fi, fo));
      const std::size_t src = t - a_start;
      const auto [al, ar] = a_lr(mono[src]);
      l += al * g;
      r += ar * g;
    }
    const std::size_t q = (loop / 3 + t) % loop;
    const auto [cl, cr] = c_lr(left[11 + q], right[11 + q]);
    l += cl;
    r += cr;
    ASSERT_NEAR(out[t * 2], l, 2e-6) << t;
    ASSERT_NEAR(out[t * 2 + 1], r, 2e-6) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, MixSessionTest,
                         ::testing::Combine(::testing::Values(44100, 48000, 96000),
                                            ::testing::Values(1, 7, 128, 509, 4096)));

TEST(ClipLaneTest, MixingAllocatesNothing) {
  auto src = make_resident({ramp(5000, 0, 1e-4f), ramp(5000, 1, -1e-4f)});
  std::vector<PlacedClip> clips;
  for (int i = 0; i < 16; ++i) {
    PlacedClip c = clip(src, static_cast<std::uint64_t>(i) * 10, 4000, {0.5f, 0.1f, 0.2f, 0.7f});
    c.fade_in_frames = 100;
    c.fade_out_frames = 300;
    if (i == 3) c.loop_duration_frames = 333;
    c.track_meter_taps.push_back(MeterTap{1, MixMatrix::identity()});
    clips.push_back(std::move(c));
  }
  const ClipLane lane(std::move(clips));
  std::vector<float> buffer(128 * 2);
  std::size_t mixed = 0;
  tarvik_test::alloc_probe::Probe probe;
  for (std::uint64_t pos = 0; pos < 5000; pos += 128) {
    mixed += lane.render_into(pos, 2, buffer, buffer.size()).count;
    mixed += lane.render_into(pos, 1, buffer, 128).count;
  }
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  EXPECT_GT(mixed, 0U);  // the clips were mixed, not skipped
}

// Clips with fade-in and fade-out ramps (short, long, meeting), a loop wrapping inside a
// block, a source ending inside the window and gains and pans of every sign, rendered in
// blocks of odd lengths from odd positions, in the baseline form and the AVX2 form: the
// same bits, stereo and mono.
TEST(ClipLaneTest, ProcessorFormsMixTheSameBits) {
  namespace cf = tarvik_common::cpu_form;
  if (!cf::supported(cf::Form::avx2_fma)) {
    GTEST_SKIP() << "this processor does not run " << cf::name(cf::Form::avx2_fma);
  }
  std::vector<float> l(6000);
  std::vector<float> r(6000);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
    r[i] = static_cast<float>(std::cos(0.0071 * static_cast<double>(i))) * 0.7f;
  }
  auto src = make_resident({l, r});
  auto short_src = make_resident({ramp(1500, -1, 1e-3f), ramp(1400, 1, -1e-3f)});
  std::vector<PlacedClip> clips;
  for (int i = 0; i < 12; ++i) {
    const float pan = -1.0f + static_cast<float>(i) / 6.0f;
    PlacedClip c = clip(i % 4 == 3 ? short_src : src, static_cast<std::uint64_t>(i) * 37, 3000 + 111 * i,
                        {0.8f - 0.1f * pan, 0.1f * pan, -0.05f * pan, 0.8f + 0.1f * pan});
    c.gain = std::pow(10.0, (static_cast<double>(i) - 8.0) / 20.0);
    c.fade_in_frames = static_cast<std::uint64_t>(i % 3 == 0 ? 7 : 301 * i);
    c.fade_out_frames = static_cast<std::uint64_t>(i % 2 == 0 ? 0 : 1999);
    c.source_offset_frames = static_cast<std::uint64_t>(13 * i);
    if (i == 5) {
      c.loop_duration_frames = 333;
      c.loop_phase_frames = 100;
    }
    if (i == 7) c.fade_in_frames = 5000;  // longer than the clip: meets the fade-out
    clips.push_back(std::move(c));
  }
  const ClipLane lane(std::move(clips));
  auto render_in = [&](cf::Form f, std::size_t channels, std::size_t block) {
    const tarvik_test::cpu_forms::Scope form(f);
    return render(lane, 3, 4500, channels, block);
  };
  for (const std::size_t channels : {1, 2}) {
    for (const std::size_t block : {1, 7, 128, 131}) {
      const std::vector<float> base = render_in(cf::Form::baseline, channels, block);
      const std::vector<float> avx2 = render_in(cf::Form::avx2_fma, channels, block);
      EXPECT_EQ(std::memcmp(base.data(), avx2.data(), base.size() * sizeof(float)), 0)
          << channels << " channels, blocks of " << block;
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::clip_lane
