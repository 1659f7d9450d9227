/*
 * Checks how a render is wired and how its callbacks behave, with no audio device: blocks go
 * straight to process or to the output callback, and the tests read back samples, counters, the
 * capture ring and log lines. ToneRender moves the wired state into a DuplexRender but keeps the
 * share, the pending attachment and the latency cell, which is how a test sees what a block
 * changed. Freshly wired tone renders begin at the same frame, so one can serve as the reference
 * for another. Mounts are counted by a mounter that returns default instances, and allocations by
 * a probe held around the measured blocks.
 */
#include "duplex_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_wiring.hpp"
#include "capture_stream.hpp"
#include "instrument_mount.hpp"
#include "support/alloc_probe.hpp"
#include "support/line_capture.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace eh = tarvik_engine_host;
namespace ad = tarvik_platform::audio_devices;
namespace cad = tarvik_coreaudio_duplex;
using eh::audio_wiring::Wired;
using eh::duplex_render::DuplexRender;
using eh::instrument_mount::PreparedBank;

// Counts what it mounts; instances are silent.
class CountingMounter final : public eh::instrument_mount::Mounter {
 public:
  std::vector<eh::instrument::InstrumentState> mount_synths(const PreparedBank& bank, std::uint32_t rate,
                                                            std::size_t count) const override {
    ++synth_mounts;
    last_rate = rate;
    last_label = bank.label;
    return std::vector<eh::instrument::InstrumentState>(count);
  }
  std::vector<eh::instrument_mount::NotePlanner> mount_planners(const PreparedBank&, std::uint32_t rate,
                                                                std::size_t count) const override {
    ++planner_mounts;
    last_rate = rate;
    return std::vector<eh::instrument_mount::NotePlanner>(count);
  }
  // The counters are mutable because the mount methods are const, and they are how a test sees
  // that a mount took place.
  mutable int synth_mounts = 0;
  mutable int planner_mounts = 0;
  mutable std::uint32_t last_rate = 0;
  mutable std::string last_label;
};

// Only the label is filled in; it shows up in the mount log line and in the mounter's last_label.
PreparedBank test_bank() {
  PreparedBank bank;
  bank.label = "test-bank.sf3";
  return bank;
}

TEST(WireRender, BuildsTheShareTransportSlotAndPreviewQueue) {
  CountingMounter mounter;
  auto wired = eh::audio_wiring::wire_render(44100, 0, false, std::nullopt, mounter);
  ASSERT_TRUE(wired.has_value());
  EXPECT_EQ(wired->share->sample_rate(), 44100u);
  // Zero render channels are raised to one, so the share never starts without a channel.
  EXPECT_EQ(wired->share->channel_count(), 1);
  EXPECT_FALSE(wired->share->playing());
  EXPECT_EQ(wired->share->played_frames(), 0u);
  EXPECT_EQ(wired->state.sample_rate, 44100u);
  EXPECT_TRUE(wired->state.instruments.empty());
  EXPECT_FALSE(wired->planners.has_value());
  EXPECT_TRUE(wired->state.preview.has_value());
  EXPECT_EQ(wired->timeline, wired->tick);
  EXPECT_EQ(wired->timeline->share, wired->share);
  EXPECT_EQ(wired->state.slot, wired->slot);
  // Without a bank the mounter is not called at all, neither for synths nor for planners.
  EXPECT_EQ(mounter.synth_mounts + mounter.planner_mounts, 0);
}

TEST(WireRender, ABankMountsSixteenInstancesAndTheToneRefusesIt) {
  eh::test_support::LineCapture lines;
  CountingMounter mounter;
  auto wired = eh::audio_wiring::wire_render(48000, 2, false, test_bank(), mounter);
  ASSERT_TRUE(wired.has_value());
  EXPECT_EQ(wired->state.instruments.size(), 16u);
  ASSERT_TRUE(wired->planners.has_value());
  EXPECT_EQ(wired->planners->size(), 16u);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "engine-host: instrument bank test-bank.sf3 mounted at 48000 Hz, block 128, 64 voices, "
                              "16 instance(s)"}));

  // The refusal comes back as an error value. The capture was emptied by the take above, so the
  // empty result further down shows that no mount was logged for this attempt.
  auto tone = eh::audio_wiring::wire_render(48000, 2, true, test_bank(), mounter);
  ASSERT_FALSE(tone.has_value());
  EXPECT_EQ(tone.error().text,
            "--instrument-bank cannot be combined with --tone: the tone diagnostic renders no session at all");
  EXPECT_TRUE(lines.take().empty());
  EXPECT_TRUE(eh::audio_wiring::wire_render(48000, 2, true, std::nullopt, mounter).has_value());

  // Each mount callback owns its bank copy and mounts 16 at any rate.
  auto shared = std::make_shared<CountingMounter>();
  auto planners = eh::audio_wiring::planners_callback(test_bank(), shared);
  auto both = eh::audio_wiring::synths_and_planners_callback(test_bank(), shared);
  EXPECT_EQ(planners(96000).size(), 16u);
  EXPECT_EQ(shared->last_rate, 96000u);
  auto mounted = both(22050);
  EXPECT_EQ(mounted.instruments.size(), 16u);
  EXPECT_EQ(mounted.planners.size(), 16u);
  EXPECT_EQ(shared->last_label, "test-bank.sf3");
  // The planners callback mounted planners once, and the combined callback mounted synths and
  // planners once each, which gives 1 and 2.
  EXPECT_EQ(shared->synth_mounts, 1);
  EXPECT_EQ(shared->planner_mounts, 2);
}

// A render object over a freshly wired tone render, with R render channels.
struct ToneRender {
  // With a bank the tone is switched off, because wiring refuses the two together. The bank is
  // withheld from wire_render and given to the DuplexRender instead, so construction mounts
  // nothing and a test can count the mounts caused by later reconfiguration.
  explicit ToneRender(std::uint16_t r, std::optional<PreparedBank> bank = std::nullopt,
                      std::shared_ptr<const eh::instrument_mount::Mounter> mounter = eh::instrument_mount::silent_mounter())
      : wired(*eh::audio_wiring::wire_render(48000, r, bank ? false : true, std::nullopt, *mounter)) {
    wired.state.monitor = eh::monitor::MonitorBlock(eh::duplex_render::kMonitorSamples);
    wired.share->set_playing(true);
    auto [callback, attach] = eh::capture_stream::attach(wired.share, 1 << 16);
    pending = attach;
    share = wired.share;
    // The scratch holds 2048 frames of R channels, so a longer block that goes through it is split
    // into sub-blocks. After this move wired.state must not be used; tests read the state through
    // the render.
    render.emplace(std::move(wired.state), std::vector<float>(std::size_t{r} * 2048, 0.0F), std::move(bank),
                   std::move(mounter), wired.share, std::move(callback), latency);
  }
  // One block of n frames into a unit of `samples` output samples with `in` input channels.
  std::vector<float> block(std::size_t n, std::size_t samples, std::uint32_t in = 2) {
    std::vector<float> captured(n * in, 0.25F);
    std::vector<float> out(samples, 9.0F);
    render->process({captured, in}, out, cad::BlockTiming{0, 0, 48000, static_cast<std::uint32_t>(n)});
    return out;
  }
  Wired wired;
  std::shared_ptr<eh::render_share::RenderShare> share;
  eh::capture_stream::PendingAttach pending;
  std::shared_ptr<eh::duplex_render::LatencyCell> latency = std::make_shared<eh::duplex_render::LatencyCell>(0);
  std::optional<DuplexRender> render;
};

// A 6-wide unit carrying a 2-channel tone: channels 3..6 are silent and channels 1..2
// are exactly the direct render of the same frames, across the 2048-frame sub-blocks;
// a trailing partial frame gets the leading samples of its rendered frame.
TEST(DuplexRenderProcess, AWideUnitGetsTheRenderInItsFirstChannelsWithoutGaps) {
  ToneRender direct(2);
  // One frame more than the 3000 whole ones, because the wide block's partial last frame is
  // compared with frame 3000 of this reference.
  const std::vector<float> reference = direct.block(3001, 3001 * 2);

  ToneRender wide(2);
  // 18004 samples are 3000 frames of six channels plus the first four channels of one more.
  const std::vector<float> out = wide.block(3000, 3000 * 6 + 4);
  for (std::size_t frame = 0; frame < 3000; ++frame) {
    ASSERT_EQ(out[frame * 6], reference[frame * 2]) << frame;
    ASSERT_EQ(out[frame * 6 + 1], reference[frame * 2 + 1]) << frame;
    for (std::size_t c = 2; c < 6; ++c) ASSERT_EQ(out[frame * 6 + c], 0.0F) << frame << " " << c;
  }
  // Sample 18000 begins frame 3000 of the wide output (3000 * 6), and that frame begins at 6000 in
  // the two-channel reference (3000 * 2).
  EXPECT_EQ(out[18000], reference[6000]);
  EXPECT_EQ(out[18001], reference[6001]);
  EXPECT_EQ(out[18002], 0.0F);
  EXPECT_EQ(out[18003], 0.0F);
  // The tone: 440 Hz at amplitude 0.15, one unbroken sine through frame 2048.
  float peak = 0.0F;
  for (std::size_t frame = 0; frame < 3000; ++frame) {
    peak = std::max(peak, std::abs(out[frame * 6]));
    const double expected = 0.15 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / 48000.0);
    // Near a zero crossing the tone moves by about 0.0086 per frame (0.15 * 2 * pi * 440 / 48000).
    // A single frame lost or repeated between sub-blocks would therefore exceed the tolerance of
    // 0.002.
    ASSERT_NEAR(out[frame * 6], expected, 2e-3) << frame;
  }
  EXPECT_NEAR(peak, 0.15F, 1e-3F);
}

// A unit narrower than the render takes the sub-block path: each frame carries the
// leading samples of one rendered frame (never R-channel frames packed together).
TEST(DuplexRenderProcess, ANarrowerUnitGetsTheLeadingChannelOfEachFrame) {
  ToneRender direct(2);
  const std::vector<float> reference = direct.block(100, 200);
  ToneRender narrow(2);
  const std::vector<float> out = narrow.block(100, 100);
  // Output sample 1 must equal reference[2], the left sample of the second frame. Packing stereo
  // frames together would put reference[1] there.
  for (std::size_t frame = 0; frame < 100; ++frame) ASSERT_EQ(out[frame], reference[frame * 2]) << frame;
}

// The captured block reaches the capture ring whole (a short one too), and the latency
// cell reaches the share.
TEST(DuplexRenderProcess, CaptureAndLatency) {
  ToneRender r(2);
  r.latency->store(176);
  r.block(128, 256, 2);
  EXPECT_EQ(r.pending.signals->callback_frames.load(), 128u);
  EXPECT_EQ(r.pending.ring->read_available(), 256u);
  EXPECT_EQ(r.share->output_latency_frames(), 176u);
  // Only 100 mono samples are captured for a block of 128 frames. The ring grows by those 100,
  // from 256 to 356, while callback_frames still grows by the full 128.
  std::vector<float> captured(100, 0.5F);
  std::vector<float> out(256);
  r.render->process({captured, 1}, out, cad::BlockTiming{0, 0, 48000, 128});
  EXPECT_EQ(r.pending.signals->callback_frames.load(), 256u);
  EXPECT_EQ(r.pending.ring->read_available(), 356u);
  // An empty block must be accepted, with nothing to read or write.
  std::vector<float> none;
  r.render->process({none, 2}, none, cad::BlockTiming{0, 0, 48000, 0});
  EXPECT_EQ(r.render->state().monitor.frames(), 0u);
  EXPECT_EQ(r.render->state().monitor.capacity(), eh::duplex_render::kMonitorSamples);
}

TEST(DuplexRenderProcess, NeverAllocatesOnEitherPath) {
  ToneRender wide(2);
  ToneRender direct(2);
  std::vector<float> captured(4096 * 2, 0.1F);
  std::vector<float> wide_out(4096 * 6);
  std::vector<float> direct_out(4096 * 2);
  // At 4096 frames each block is twice the scratch length, so the wide render loops over
  // sub-blocks. It runs once before the probe starts; the direct render does not, so its first
  // block is measured too.
  wide.render->process({captured, 2}, wide_out, cad::BlockTiming{0, 0, 48000, 4096});
  tarvik_test::alloc_probe::Counts counts;
  {
    tarvik_test::alloc_probe::Probe probe;
    for (int i = 0; i < 4; ++i) {
      wide.render->process({captured, 2}, wide_out, cad::BlockTiming{0, 0, 48000, 4096});
      direct.render->process({captured, 2}, direct_out, cad::BlockTiming{0, 0, 48000, 4096});
    }
    counts = probe.counts();
  }
  EXPECT_EQ(counts, tarvik_test::alloc_probe::Counts{});
}

TEST(DuplexRenderReconfigure, ResizesOnWidthAndRemountsOnRate) {
  auto mounter = std::make_shared<CountingMounter>();
  ToneRender r(2, test_bank(), mounter);
  // Neither rate nor width changes, so the scratch stays at 2 * 2048 = 4096 samples and nothing is
  // mounted.
  r.render->reconfigure(48000, 2);
  EXPECT_EQ(r.render->scratch_size(), 4096u);
  EXPECT_EQ(mounter->synth_mounts, 0);

  // A width of 0 becomes one channel, and the scratch shrinks to 2048 samples. A width change
  // alone does not mount again.
  r.render->reconfigure(48000, 0);
  EXPECT_EQ(r.share->channel_count(), 1);
  EXPECT_EQ(r.render->scratch_size(), 2048u);
  EXPECT_EQ(mounter->synth_mounts, 0);

  // Both change here: the scratch grows to 6 * 2048, and the new rate mounts the bank's sixteen
  // instances once at 44100.
  r.render->reconfigure(44100, 6);
  EXPECT_EQ(r.share->channel_count(), 6);
  EXPECT_EQ(r.share->sample_rate(), 44100u);
  EXPECT_EQ(r.render->scratch_size(), 6u * 2048);
  EXPECT_EQ(r.render->state().sample_rate, 44100u);
  EXPECT_EQ(mounter->synth_mounts, 1);
  EXPECT_EQ(mounter->last_rate, 44100u);
  EXPECT_EQ(r.render->state().instruments.size(), 16u);

  // Without a bank a rate change mounts nothing.
  ToneRender plain(2);
  plain.render->reconfigure(96000, 2);
  EXPECT_EQ(plain.render->state().sample_rate, 96000u);
  EXPECT_TRUE(plain.render->state().instruments.empty());
}

TEST(OutputStreamCallback, LatencyIsTheTruncatedSpanToPlayback) {
  using std::chrono::nanoseconds;
  const ad::Instant at{1'000'000'000};
  // 176 frames at 48 kHz, rounded up to the nanosecond as the device layer reports it.
  EXPECT_EQ(eh::duplex_render::output_latency_frames(at, at + nanoseconds(3'666'667), 48000), 176u);
  // One nanosecond less gives 175.99997 frames, which truncates to 175; this is why the device
  // layer's rounding up matters for the 176 above.
  EXPECT_EQ(eh::duplex_render::output_latency_frames(at, at + nanoseconds(3'666'666), 48000), 175u);
  EXPECT_EQ(eh::duplex_render::output_latency_frames(at, at, 48000), 0u);
  // A playback time before the callback time gives zero, not a wrapped unsigned value.
  EXPECT_EQ(eh::duplex_render::output_latency_frames(at, at - nanoseconds(5), 48000), 0u);
  // A rate of 0 is treated as 1, so a span of one second counts as one frame.
  EXPECT_EQ(eh::duplex_render::output_latency_frames(at, at + nanoseconds(1'000'000'000), 0), 1u);

  CountingMounter mounter;
  auto wired = *eh::audio_wiring::wire_render(48000, 2, true, std::nullopt, mounter);
  wired.share->set_playing(true);
  auto share = wired.share;
  auto render = std::make_shared<eh::duplex_render::OutputRender>(std::move(wired.state), share);
  ad::OutputCallback callback = eh::duplex_render::output_stream_callback(render);
  std::vector<float> out(256);
  // This first call runs before the probe, so only a repeated callback is checked for allocations.
  callback(out, ad::OutputInfo{at, at + nanoseconds(3'666'667)});
  tarvik_test::alloc_probe::Counts counts;
  {
    tarvik_test::alloc_probe::Probe probe;
    callback(out, ad::OutputInfo{at, at + nanoseconds(3'666'667)});
    counts = probe.counts();
  }
  EXPECT_EQ(counts, tarvik_test::alloc_probe::Counts{});
  EXPECT_EQ(share->output_latency_frames(), 176u);
  // Two calls of 256 samples in two channels are 128 frames each, 256 in all.
  EXPECT_EQ(share->played_frames(), 256u);
  EXPECT_NE(out[2], 0.0F);

  eh::test_support::LineCapture lines;
  // The error callback needs no render: it writes one line with the error's name.
  eh::duplex_render::output_stream_error_callback()(ad::LayerError(ad::LayerError::DeviceNotAvailable{}));
  EXPECT_EQ(lines.take(), (std::vector<std::string>{"engine-host: audio stream error: DeviceNotAvailable"}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
