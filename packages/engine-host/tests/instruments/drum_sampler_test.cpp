// The drum sampler (block grid, layering and slot reuse, velocity, sample ends, resync and
// hard reset, the one sanctioned free) and the instrument output and meter mixing shared by
// all renderers (taps for a call's first 128 frames, slot marking, non-finite handling).
#include "drum_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "instrument_mix.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using drum_kit_prepare::SharedSample;
using drum_kit_prepare::sample::PreparedDrumSample;
using drum_sampler::DrumFeedEvents;
using drum_sampler::DrumHit;
using drum_sampler::DrumSampler;
using tarvik_test::alloc_probe::Counts;
using tarvik_test::alloc_probe::Probe;

const instrument_mix::Route kIdentity{{1.0F, 0.0F, 0.0F, 1.0F}, 1.0F};

// A mono sample whose frame i is `first` + i * `step`, or a stereo one with the right
// plane negated.
SharedSample make_sample(std::size_t frames, float first = 1.0F, float step = 1.0F, bool stereo = false) {
  auto left = std::make_shared<std::vector<float>>(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    (*left)[i] = first + static_cast<float>(i) * step;
  }
  auto s = std::make_shared<PreparedDrumSample>();
  s->planes.push_back(left);
  if (stereo) {
    auto right = std::make_shared<std::vector<float>>(*left);
    for (float& v : *right) {
      v = -v;
    }
    s->planes.push_back(right);
  }
  return s;
}

class Hits final : public DrumFeedEvents {
 public:
  struct Hit {
    std::uint64_t frame;
    SharedSample sample;
    float velocity = 1.0F;
  };
  explicit Hits(std::vector<Hit> hits) : hits_(std::move(hits)) {}
  std::size_t size() const noexcept override { return hits_.size(); }
  DrumHit at(std::size_t i) const noexcept override {
    return {hits_[i].frame, &hits_[i].sample, hits_[i].velocity};
  }

 private:
  std::vector<Hit> hits_;
};

std::vector<float> render(DrumSampler& sampler, const DrumFeedEvents* events, std::uint64_t position,
                          std::size_t frames, std::size_t chunk = 128, std::size_t channels = 2) {
  std::vector<float> out(frames * channels, 0.0F);
  for (std::size_t done = 0; done < frames; done += chunk) {
    const std::size_t k = std::min(chunk, frames - done);
    sampler.render_with(events, kIdentity, position + done, channels,
                        std::span<float>(out).subspan(done * channels, k * channels), {}, {});
  }
  return out;
}

TEST(DrumSampler, HitsStartOnTheGridFromTheirFirstFrameAndLayer) {
  const SharedSample s = make_sample(1000);
  const Hits hits({{130, s}, {300, s}, {300, s}});
  DrumSampler sampler;
  const std::vector<float> out = render(sampler, &hits, 0, 512, 50);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(out[2 * i], 0.0F) << i;
  }
  EXPECT_EQ(out[2 * 256], 1.0F);
  EXPECT_EQ(out[2 * 257 + 1], 2.0F);
  // Two hits at one frame sound both, over the first.
  EXPECT_EQ(out[2 * 384], 129.0F + 2.0F * 1.0F);
  EXPECT_EQ(sampler.hit_counter(), 3U);
}

TEST(DrumSampler, SlotsVelocityAndSampleEnds) {
  DrumSampler sampler;
  std::vector<Hits::Hit> list;
  std::vector<SharedSample> samples;
  for (int i = 0; i < 65; ++i) {
    samples.push_back(make_sample(1000, static_cast<float>(i)));
    list.push_back({0, samples.back()});
  }
  const Hits many(list);
  render(sampler, &many, 0, 128);
  EXPECT_EQ(sampler.voice(0).sample, samples[64]);  // the 65th cut the first
  EXPECT_EQ(sampler.voice(1).sample, samples[1]);

  DrumSampler velocities;
  const SharedSample s = make_sample(200);
  const Hits loud_and_negative({{0, s, 1.5F}, {0, s, -0.2F}});
  const std::vector<float> out = render(velocities, &loud_and_negative, 0, 128);
  EXPECT_EQ(velocities.voice(0).gain, 1.0F);
  EXPECT_EQ(velocities.voice(1).gain, 0.0F);
  EXPECT_EQ(out[0], 1.0F);                         // only the loud one is heard
  EXPECT_NE(velocities.voice(1).sample, nullptr);  // the silent one holds its voice
  EXPECT_TRUE(velocities.is_sounding());
  const std::vector<float> second = render(velocities, &loud_and_negative, 128, 128);
  EXPECT_EQ(second[2 * 71], 200.0F);  // the 200-frame sample's last frame
  EXPECT_EQ(second[2 * 72], 0.0F);
  EXPECT_EQ(velocities.voice(0).sample, nullptr);  // idle after the second block
  EXPECT_EQ(velocities.voice(1).sample, nullptr);

  // No voice and no events: the buffer is untouched, bit for bit.
  std::vector<float> untouched(256);
  for (std::size_t i = 0; i < untouched.size(); ++i) {
    const std::uint32_t bits = 0x7FC00001U + static_cast<std::uint32_t>(i);  // NaN payloads
    std::memcpy(&untouched[i], &bits, 4);
  }
  const std::vector<float> copy = untouched;
  velocities.render_with(nullptr, kIdentity, 256, 2, untouched, {}, {});
  velocities.render_with(nullptr, kIdentity, 384, 2, untouched, {}, {});
  EXPECT_EQ(std::memcmp(untouched.data(), copy.data(), copy.size() * 4), 0);
  EXPECT_FALSE(velocities.is_sounding());
}

TEST(DrumSampler, ResyncHardResetAndPreviews) {
  const SharedSample s = make_sample(100000);
  DrumSampler sampler;
  const Hits none({});
  render(sampler, &none, 0, 512);  // last block start 384
  const Hits added({{384, s}, {400, s}});
  sampler.request_resync();
  const std::vector<float> out = render(sampler, &added, 512, 128);
  EXPECT_EQ(sampler.hit_counter(), 1U);  // 400 starts at 512, 384 never
  EXPECT_EQ(out[0], 1.0F);

  sampler.hard_reset();
  EXPECT_FALSE(sampler.is_sounding());
  const Hits late({{999, s}});
  const std::vector<float> after = render(sampler, &late, 1000, 512);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return v == 0.0F; }));
  EXPECT_EQ(sampler.hit_counter(), 1U);  // the counter is never reset

  sampler.trigger(s, 1.0F, true);
  sampler.trigger(s, 1.0F, false);
  EXPECT_TRUE(sampler.is_previewing());
  sampler.release_previews();
  EXPECT_FALSE(sampler.is_previewing());
  EXPECT_NE(sampler.voice(2).sample, nullptr);
}

TEST(DrumSampler, OutputChannels) {
  const SharedSample s = make_sample(300, 0.25F, 0.5F, true);
  const Hits hits({{0, s}});
  DrumSampler a;
  DrumSampler b;
  DrumSampler c;
  const std::vector<float> stereo = render(a, &hits, 0, 256);
  const std::vector<float> mono = render(b, &hits, 0, 256, 100, 1);
  std::vector<float> three(256 * 3, 7.0F);
  c.render_with(&hits, kIdentity, 0, 3, three, {}, {});
  for (std::size_t i = 0; i < 256; ++i) {
    const float l = stereo[2 * i];
    const float r = stereo[2 * i + 1];
    ASSERT_EQ(r, -l);
    ASSERT_EQ(mono[i], static_cast<float>((static_cast<double>(l) + r) * 0.5));
    ASSERT_EQ(three[3 * i], static_cast<float>(7.0 + l));
    ASSERT_EQ(three[3 * i + 2], 7.0F);
  }
  // A mono sample plays equally on both sides before the route.
  DrumSampler d;
  const Hits mono_hits({{0, make_sample(10)}});
  const std::vector<float> m = render(d, &mono_hits, 0, 128);
  EXPECT_EQ(m[0], m[1]);
}

TEST(DrumSampler, RendersWithoutAllocatingAndFreesOnlyTheLastSampleReference) {
  DrumSampler sampler;
  std::vector<float> out(256);
  {
    const SharedSample held = make_sample(200);
    const Hits hits({{0, held}});
    Probe probe;
    for (std::uint64_t p = 0; p < 1024; p += 64) {
      sampler.render_with(&hits, kIdentity, p, 2, std::span<float>(out).first(128), {}, {});
    }
    EXPECT_EQ(probe.counts(), Counts{});  // the feed still holds the sample
  }
  {
    auto plane = std::make_shared<std::vector<float>>(200, 1.0F);
    auto s = std::make_shared<PreparedDrumSample>();
    s->planes.push_back(plane);
    sampler.trigger(s, 1.0F, false);
    s.reset();  // the voice holds the last reference to the sample (not to its plane)
    Probe probe;
    for (std::uint64_t p = 2048; p < 2048 + 512; p += 128) {
      sampler.render_with(nullptr, kIdentity, p, 2, out, {}, {});
    }
    const Counts counts = probe.counts();
    EXPECT_EQ(counts.allocations, 0U);
    EXPECT_EQ(counts.frees, 2U);  // the sample with its control block, and its plane list
  }
}

// The mixing rule every renderer shares.
TEST(InstrumentMix, TapsCoverTheFirst128FramesOfACall) {
  DrumSampler sampler;
  const SharedSample s = make_sample(1000);
  const Hits hits({{0, s}});
  std::vector<float> scratch(3 * 256, 9.0F);
  std::uint64_t written = 0b100;  // slot 2 already written this block
  std::fill(scratch.begin() + 512, scratch.end(), 1.0F);
  const std::vector<instrument_mix::MeterTap> taps{{1, {1.0F, 0.0F, 0.0F, 1.0F}, 0.5F},
                                                   {2, {0.0F, 0.0F, 1.0F, 0.0F}, 1.0F},
                                                   {3, {1.0F, 0.0F, 0.0F, 1.0F}, 1.0F}};
  std::vector<float> out(512, 0.0F);
  sampler.render_with(&hits, kIdentity, 0, 2, out, {taps, {scratch, &written}}, {});
  EXPECT_EQ(written, 0b110U);  // slot 3 lies past the scratch
  for (std::size_t j = 0; j < 128; ++j) {
    const float v = static_cast<float>(j + 1);
    ASSERT_EQ(scratch[256 + 2 * j], v * 0.5F) << j;  // one write per frame: 0..127 only
    ASSERT_EQ(scratch[512 + 2 * j], 1.0F);           // left row of slot 2 is zero
    ASSERT_EQ(scratch[512 + 2 * j + 1], 1.0F + v);   // added onto what was there
    ASSERT_EQ(scratch[2 * j], 9.0F);                 // slot 0 untouched
  }
  EXPECT_EQ(out[2 * 200], 201.0F);  // the output has every frame
}

TEST(InstrumentMix, NonFiniteSamplesReachSendTapsOnly) {
  auto plane = std::make_shared<std::vector<float>>(4, 1.0F);
  (*plane)[0] = std::numeric_limits<float>::infinity();
  auto s = std::make_shared<PreparedDrumSample>();
  s->planes.push_back(plane);
  s->planes.push_back(std::make_shared<std::vector<float>>(4, 1.0F));  // a finite right plane
  const Hits hits({{0, s}});
  DrumSampler sampler;
  std::vector<float> track(256, 0.0F);
  std::vector<float> send(256, 0.0F);
  std::uint64_t track_written = 0;
  std::uint64_t send_written = 0;
  const std::vector<instrument_mix::MeterTap> taps{{0, {1.0F, 0.0F, 0.0F, 1.0F}, 1.0F}};
  std::vector<float> out(8, 0.0F);
  sampler.render_with(&hits, kIdentity, 0, 2, out, {taps, {track, &track_written}},
                      {taps, {send, &send_written}});
  EXPECT_EQ(track[0], 0.0F);
  EXPECT_EQ(track[1], 0.0F);
  EXPECT_EQ(send[0], std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(send[1]));  // 0 * inf, as computed
  EXPECT_EQ(track[2], 1.0F);
  EXPECT_EQ(out[0], 0.0F);  // a non-finite contribution never reaches the output
  EXPECT_EQ(out[2], 1.0F);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
