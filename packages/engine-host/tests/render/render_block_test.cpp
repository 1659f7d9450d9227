// The render block: locate, loop requests and wraps, chunking at the loop end, new
// programs, tone mode, the stopped path, publication, instrument lanes on the meters, and
// no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "instrument_bank.hpp"
#include "instrument_feed_slot.hpp"
#include "instrument_mount.hpp"
#include "midi_feed.hpp"
#include "preview_command.hpp"
#include "real_banks.hpp"
#include "render_block.hpp"
#include "support/alloc_probe.hpp"
#include "support/resident_sources.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::mix_matrix::MixMatrix;
using teh::placed_clip::PlacedClip;
using teh::render::RenderState;
using teh::render_share::RenderShare;

// A stereo source whose frame k carries k + 1 on the left and -(k + 1) on the right.
std::shared_ptr<const teh::source_window::ResidentSource> ramp(std::size_t frames) {
  std::vector<float> left(frames), right(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    // Counting from 1 keeps the first source frame apart from silence, and the opposite sign on
    // the right exposes swapped channels.
    left[k] = static_cast<float>(k + 1);
    right[k] = -static_cast<float>(k + 1);
  }
  return teh::test_support::make_resident({std::move(left), std::move(right)});
}

// Builds a program of one clip at unity gain, so the expected output follows from the position
// alone: timeline frame p gives p - start + 1 on the left. With start 100, frame 102 plays as 3
// and -3. The layout id is stored for the track meters only and does not affect the audio.
teh::mixer::RenderProgram ramp_program(std::uint64_t start, std::uint64_t count, std::uint64_t track_layout = 0) {
  PlacedClip clip;
  clip.source = ramp(static_cast<std::size_t>(count));
  clip.start_frame = start;
  clip.frame_count = count;
  clip.route = MixMatrix::identity();
  teh::mixer::RenderProgram program;
  program.clips = teh::clip_lane::ClipLane({clip});
  program.layout_ids[teh::mixer::kTrackMeterLayout] = track_layout;
  return program;
}

// Ties one program slot, one share and one render state together the way the render call needs
// them. The slot is made before the state because the state is seeded from it; programs installed
// in the slot later reach the state through a render call.
struct Engine {
  explicit Engine(std::uint16_t channels = 2) : share(48000, channels) {
    slot = teh::program_slot::ProgramSlot::make();
    state = std::make_unique<RenderState>(RenderState::seeded(slot, false, 48000));
  }
  // The size counts interleaved samples, not frames. The buffer starts at 99 so that a sample the
  // renderer leaves unwritten shows up in a comparison instead of passing as silence.
  std::vector<float> block(std::size_t samples, std::uint64_t latency = 0) {
    std::vector<float> out(samples, 99.0F);
    teh::render::render_block_at_latency_frames(share, *state, out, samples, latency);
    return out;
  }
  std::shared_ptr<teh::program_slot::ProgramSlot> slot;
  RenderShare share;
  std::unique_ptr<RenderState> state;
};

TEST(RenderBlock, PlaysClipsFromTheLocatedPositionAndCountsPlayedFrames) {
  Engine e;
  e.slot->install(ramp_program(100, 1000));
  e.share.set_playing(true);
  e.share.request_locate(96, 0);
  // 17 samples hold 8 stereo frames and one spare sample. Frames 96 to 99 lie before the clip and
  // are silent; frames 100 to 103 give 1 to 4, so the position ends at 96 + 8 = 104.
  auto out = e.block(2 * 8 + 1, 7);  // a trailing partial frame stays silent
  const std::vector<float> expected{0, 0, 0, 0, 0, 0, 0, 0, 1, -1, 2, -2, 3, -3, 4, -4, 0};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(e.state->position, 104u);
  // Silent frames count as played too: the clip sounded for 4 frames, yet the count is 8.
  EXPECT_EQ(e.share.played_frames(), 8u);
  EXPECT_EQ(e.share.output_latency_frames(), 7u);
  EXPECT_EQ(e.state->clip_cursor, (teh::render::ClipCursor{0, 1}));
}

TEST(RenderBlock, ALocateAlwaysResetsEvenToTheSamePlace) {
  Engine e;
  e.share.set_playing(true);
  e.state->instruments.resize(2);
  (void)e.block(64);
  const auto resets = e.state->bus_pool->resets();
  // The target is the frame the engine already stands on, so only the request itself, not a change
  // of position, can cause the reset checked below.
  e.share.request_locate(e.state->position, 0);
  (void)e.block(64);
  EXPECT_EQ(e.state->bus_pool->resets(), resets + 1);
  // Exactly one invalidation over both blocks means that the plain block before the locate caused
  // none.
  EXPECT_EQ(e.state->instruments[0].hard_invalidations(), 1u);
}

TEST(RenderBlock, LoopEndSplitsTheChunkAndWrapsWithoutResettingTheBusPool) {
  Engine e;
  e.slot->install(ramp_program(0, 1000));
  e.share.set_playing(true);
  // Both requests are made before the block, and one render call has to take them together: the
  // loop for the wrap and the locate for the start at 12.
  e.share.request_loop({10, 14});
  e.share.request_locate(12, 0);
  auto out = e.block(2 * 6);
  // Frames 12, 13, then 10, 11, 12, 13.
  std::vector<float> left;
  for (std::size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
  EXPECT_EQ(left, (std::vector<float>{13, 14, 11, 12, 13, 14}));
  // The sixth frame was 13, which reaches the loop end at 14. The wrap is done within the same
  // block, so the position already reads 10 and never shows 14 to the caller.
  EXPECT_EQ(e.state->position, 10u);
  // Counted after the first block so that the reset made by the locate is left out. The next 4
  // frames run through the whole loop from 10 to 14 and wrap once more.
  const auto resets = e.state->bus_pool->resets();
  (void)e.block(2 * 4);
  EXPECT_EQ(e.state->bus_pool->resets(), resets);
  teh::render_share::AppliedLoop applied;
  ASSERT_TRUE(e.share.read_applied_loop(applied));
  EXPECT_EQ(applied.region, (teh::render_share::LoopRegion{10, 14}));
}

TEST(RenderBlock, ALoopRequestWaitsForThePumpsAcknowledgement) {
  Engine e;
  e.share.set_playing(true);
  e.share.request_loop({0, 100});
  (void)e.block(2);
  EXPECT_EQ(e.state->loop_end, 100u);
  e.share.request_loop({0, 50});
  (void)e.block(2);
  EXPECT_EQ(e.state->loop_end, 100u);  // the pump has not adopted the first one yet
  // Acknowledging the applied loop frees the waiting request: the {0, 50} loop takes effect in the
  // next block without being requested again.
  e.share.acknowledge_loop(e.share.loop_applied());
  (void)e.block(2);
  EXPECT_EQ(e.state->loop_end, 50u);
  // A loop applied past the position moves it into the loop and resets.
  e.state->position = 70;
  // The {0, 50} loop has to be acknowledged first, or the request for {10, 30} would wait just as
  // the second one did above.
  e.share.acknowledge_loop(e.share.loop_applied());
  e.share.request_loop({10, 30});
  const auto resets = e.state->bus_pool->resets();
  (void)e.block(0);
  // The position is folded into the loop by its distance from the start: 70 - 10 = 60, a multiple
  // of the length 20, so it lands on 10. The block has no samples, so no played frame shifts this
  // result.
  EXPECT_EQ(e.state->position, 10u + (70u - 10u) % 20u);
  EXPECT_EQ(e.state->bus_pool->resets(), resets + 1);
}

TEST(RenderBlock, NewProgramsResetTrackMetersOnlyWhenTheLayoutChanges) {
  Engine e;
  e.share.set_playing(true);
  e.slot->install(ramp_program(0, 4096, 7));
  (void)e.block(2 * 4096);
  // A copy of the meter, not a reference, so that it keeps the reading while later blocks change
  // the state.
  const auto measured = e.state->track_meters.master();
  // A new program with the same layout id. The zero-sample block takes it without measuring any
  // audio, so a changed reading could only come from a reset.
  e.slot->install(ramp_program(0, 4096, 7));
  (void)e.block(0);
  EXPECT_EQ(e.state->track_meters.master().reading(), measured.reading());
  e.slot->install(ramp_program(0, 4096, 8));
  (void)e.block(0);
  EXPECT_NE(e.state->track_meters.master().reading(), measured.reading());
}

TEST(RenderBlock, ToneModeWritesTheSameSineOnEveryChannel) {
  Engine e(3);
  e.state->tone = true;
  e.share.set_playing(true);
  // 14 samples over 3 channels are 4 whole frames and 2 spare samples. Unlike clip playback, tone
  // mode fills the partial frame as well, which is why the loop below runs to the end of the
  // buffer, while the position and played count advance by 4 only.
  auto out = e.block(3 * 4 + 2);
  float phase = 0.0F;
  for (std::size_t i = 0; i < out.size(); i += 3) {
    const float v = std::sin(6.2831855F * phase) * 0.15F;
    for (std::size_t c = i; c < std::min(out.size(), i + 3); ++c) EXPECT_FLOAT_EQ(out[c], v) << c;
    // The phase is measured in cycles and kept in [0, 1) by dropping the whole part. The expected
    // value accumulates in single precision, frame by frame, instead of being computed from the
    // frame index.
    phase += 440.0F / 48000.0F;
    phase -= std::floor(phase);
  }
  EXPECT_EQ(e.state->position, 4u);
  EXPECT_EQ(e.share.played_frames(), 4u);
}

TEST(RenderBlock, StoppedRendersNothingAndZeroSamplesStillTakeRequests) {
  Engine e;
  e.slot->install(ramp_program(0, 100));
  auto out = e.block(2 * 16);
  // The buffer was filled with 99, so zeros here show that a stopped engine writes silence and
  // does not simply leave the buffer alone.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0F; }));
  EXPECT_EQ(e.share.played_frames(), 0u);
  e.share.set_playing(true);
  e.share.request_locate(40, 0);
  (void)e.block(0);
  EXPECT_EQ(e.state->position, 40u);
  EXPECT_EQ(e.share.played_frames(), 0u);
  EXPECT_NE(e.state->program_generation, 0u);
}

// An "ora" lane (a held note over TimGM6mb's instance) reaches its track meter at unity and
// its send meter at the send's level: the two readings differ by that level alone.
TEST(RenderBlock, InstrumentLanesFeedTheirTrackAndSendMeters) {
  namespace ib = teh::instrument_bank;
  auto bank = ib::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
  ASSERT_TRUE(bank) << bank.error().message();
  const auto& manifest = teh::ora_params::manifest::parsed();
  ASSERT_TRUE(manifest);

  auto feed = std::make_shared<teh::midi_feed::InstrumentFeed>();
  feed->kind = teh::midi_feed::FeedKind::Ora;
  using K = teh::midi_feed::OraNoteEvent::Kind;
  feed->ora_events = {{K::NoteOn, 57, 1.0F, 0}, {K::NoteOff, 57, 0.0F, 96000}};
  // The span index has to describe the same note as the events: pitch 57, starting at 0 and ending
  // at 96000.
  feed->spans = teh::midi_feed::span_index({{0, 0, 57, 96000}});
  auto feed_slot = std::make_shared<teh::instrument_feed_slot::InstrumentFeedSlot>();
  feed_slot->publish(feed);

  teh::mixer::RenderProgram program;
  teh::mixer::InstrumentLane lane;
  lane.feed_slot = feed_slot;
  lane.route = {MixMatrix::identity(), 0.8F};
  lane.ora_snapshot = teh::ora_params::OraSnapshot{manifest->defaults};
  program.instrument_lanes = {lane};
  program.instrument_track_taps = {{{0, {MixMatrix::identity(), 0.8F}}}};
  // The send tap's level of 0.2 is a quarter of the track tap's 0.8. That ratio is the 0.25 used
  // in the comparison at the end.
  program.instrument_send_taps = {{{0, {MixMatrix::identity(), 0.2F}}}};
  program.layout_ids[teh::mixer::kTrackMeterLayout] = 1;
  program.layout_ids[teh::mixer::kSendMeterLayout] = 1;

  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "a preview while stopped");
    // Each pass gets a fresh engine, so the stopped pass cannot read meter levels left behind by
    // the playing one.
    Engine e;
    e.state->instruments = teh::instrument_mount::mount_prepared_synths(*bank, 48000, 1);
    e.slot->install(program);
    e.share.store_send_watch((std::uint64_t{1} << 32) | 1);
    e.share.set_playing(playing);
    if (!playing) {
      (void)e.block(256);  // takes the program
      // When stopped, the feed's note is not relied on; the same pitch and velocity are sent
      // straight to the mounted instrument. This comes after the block above so that the program
      // is already in place.
      e.state->instruments[0].dispatch_preview(teh::preview::PreviewCommand{teh::preview::OraNoteOn{57, 1.0F}},
                                               lane.ora_snapshot);
    }
    for (int i = 0; i < 40; ++i) (void)e.block(2 * 480);
    const auto track = e.state->track_meters.slots().slot(0).reading();
    const auto send = e.state->send_meters.slots().slot(0).reading();
    // Without a lower bound two silent meters would pass, since 0 is also a quarter of 0.
    ASSERT_GT(track[0], 0.01F);
    for (std::size_t k = 0; k < track.size(); ++k) {
      // The tolerance has a fixed part for readings near zero and a part that grows with the
      // level: a track reading of 0.5 allows 0.000006.
      EXPECT_NEAR(send[k], track[k] * 0.25F, 1e-6F + 1e-5F * track[k]) << "reading " << k;
    }
  }
}

TEST(RenderBlock, NeverAllocates) {
  struct Case {
    std::uint16_t channels;
    std::size_t samples;
    bool instruments;
  };
  // The cases cover whole stereo blocks, mono, a block with 3 samples beyond its 300 four-channel
  // frames, and an empty block.
  for (const Case c : {Case{2, 1024, false}, Case{1, 333, false}, Case{4, 4 * 300 + 3, true}, Case{2, 0, false}}) {
    Engine e(c.channels);
    if (c.instruments) e.state->instruments.resize(3);
    e.share.set_playing(true);
    e.share.store_send_watch((std::uint64_t{1} << 32) | 1);
    // The loop is 695 frames long, so every case that renders frames wraps many times while being
    // probed; 40 blocks of 512 stereo frames alone make 20480 frames.
    e.share.request_loop({5, 700});
    std::vector<float> out(c.samples);
    const auto program_generation = e.state->program_generation;
    // Installed before the probe starts, because building a program allocates. Taking it happens
    // inside the first probed block, and the generation check after the probe confirms that it
    // did.
    e.slot->install(ramp_program(0, 10000, 3));
    e.share.request_locate(3, 0);
    {
      tarvik_test::alloc_probe::Probe probe;
      // Calls the renderer directly because the block helper creates a vector on each call, which
      // the probe would count.
      for (int i = 0; i < 40; ++i) teh::render::render_block_at_latency_frames(e.share, *e.state, out, c.samples, 0);
      e.share.set_playing(false);
      // One more block after playback is switched off puts the change from playing to stopped
      // under the probe as well.
      teh::render::render_block_at_latency_frames(e.share, *e.state, out, c.samples, 0);
      EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
    }
    EXPECT_NE(e.state->program_generation, program_generation);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
