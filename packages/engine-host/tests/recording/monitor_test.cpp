// Input monitoring: the monitored-track set, the block's folds into effect-bus scratches
// and the output, the render block's fold at the end of every block, no allocation.
#include <gtest/gtest.h>

#include <vector>

#include "monitor.hpp"
#include "program_slot.hpp"
#include "render_block.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::mix_matrix::MixMatrix;
using teh::mixer::MonitorTap;
using teh::monitor::MonitorBlock;
using teh::program::ChannelMode;
using teh::program::MonitorEntry;

// insert answers whether the set changed, so repeating an identical entry gives false, while a new
// channel count or mode replaces the track's entry and gives true.
TEST(MonitorSet, KeepsOneEntryPerTrackInByteOrder) {
  teh::monitor::MonitorSet set;
  EXPECT_TRUE(set.insert({"track-b", 2, ChannelMode::Stereo}));
  EXPECT_FALSE(set.insert({"track-b", 2, ChannelMode::Stereo}));
  EXPECT_TRUE(set.insert({"track-b", 1, ChannelMode::Stereo}));  // another channel count
  EXPECT_TRUE(set.insert({"track-b", 1, ChannelMode::Input1}));
  EXPECT_TRUE(set.insert({"Track-z", 2, ChannelMode::Stereo}));  // 'T' sorts before 't'
  EXPECT_TRUE(set.insert({"track", 2, ChannelMode::Stereo}));    // a prefix sorts first
  // The byte 0xC3 has to compare as unsigned to sort after 'b'; as a signed char it would be
  // negative and come first.
  EXPECT_TRUE(set.insert({"track-\xc3\xa9", 2, ChannelMode::Stereo}));
  std::vector<std::string> ids;
  for (const MonitorEntry& e : set.entries()) ids.push_back(e.track_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Track-z", "track", "track-b", "track-\xc3\xa9"}));
  // Three successful inserts for track-b left a single entry holding the last values, 1 channel
  // and Input1.
  EXPECT_EQ(set.entries()[2].channels, 1u);
  EXPECT_EQ(set.entries()[2].mode, ChannelMode::Input1);
  EXPECT_TRUE(set.remove("track"));
  EXPECT_FALSE(set.remove("track"));
  EXPECT_EQ(set.entries().size(), 3u);
}

// Builds a tap from the given channel or channels. Unless told otherwise it passes them through
// unchanged at gain 1 and is not carried; second matters only for a stereo tap.
MonitorTap tap(std::uint8_t first, bool stereo, std::uint8_t second = 1, MixMatrix m = MixMatrix::identity(),
               float gain = 1.0F, bool carried = false) {
  MonitorTap t;
  t.carried = carried;
  t.left_channel = first;
  t.stereo = stereo;
  t.right_channel = second;
  t.matrix = m;
  t.gain = gain;
  return t;
}

MonitorBlock filled(const std::vector<float>& input, std::size_t channels) {
  MonitorBlock block(teh::monitor::kMonitorBlockSamples);
  // The frame count comes from a division, so channels must not be 0 here. The test for zero
  // channels refills an existing block instead.
  block.fill(input, input.size() / channels, channels);
  return block;
}

TEST(MonitorBlock, FoldsOneFrameIntoStereoMonoAndWideOutputsOnce) {
  const std::vector<MonitorTap> taps{tap(0, true)};
  struct Case {
    std::size_t out_channels;
    std::vector<float> expected;
  };
  // The output starts at 1.0, so the fold must add and not overwrite. In stereo that gives 1 + 0.5
  // and 1 - 0.25; a mono output gets the average, 1 + (0.5 - 0.25) / 2 = 1.125; with four channels
  // the last two stay untouched.
  const Case cases[] = {
      {2, {1.5F, 0.75F}},
      {1, {1.125F}},
      {4, {1.5F, 0.75F, 1.0F, 1.0F}},
  };
  for (const Case& c : cases) {
    // A new block for each case, because fold_taps uses up the one it folds.
    MonitorBlock block = filled({0.5F, -0.25F}, 2);
    std::vector<float> out(c.out_channels, 1.0F);
    block.fold_taps(taps, c.out_channels, out, out.size(), false);
    EXPECT_EQ(out, c.expected) << c.out_channels;
    EXPECT_EQ(block.frames(), 0u);
    block.fold_taps(taps, c.out_channels, out, out.size(), false);  // consumed: adds nothing
    EXPECT_EQ(out, c.expected) << c.out_channels;
  }
}

TEST(MonitorBlock, ReadsOnlyChannelsTheInputHasAndRoundsOncePerOutput) {
  // Input 3 channels; taps read channel 2 (mono) and channels 1 and 5 (5 is past the input).
  MonitorBlock block = filled({0.0F, 0.25F, 1.0F, 0.0F, -0.5F, 0.5F}, 3);
  // A mono tap feeds only the left input of the matrix, so the two 9.0 entries must not show. In
  // frame 0, channel 2 holds 1.0 and gives 1.0 x 0.5 x 2 = 1.0 left and 1.0 x 0.25 x 2 = 0.5
  // right. The stereo tap adds 0.25 to both sides, its missing channel 5 reading as 0.
  const std::vector<MonitorTap> taps{tap(2, false, 1, MixMatrix{0.5F, 9.0F, 0.25F, 9.0F}, 2.0F),
                                     tap(1, true, 5, MixMatrix{1.0F, 1.0F, 1.0F, 1.0F}, 1.0F),
                                     tap(0, false, 1, MixMatrix::identity(), 1.0F, true)};
  std::vector<float> out(4, 0.0F);
  block.fold_taps(taps, 2, out, out.size(), true);  // the carried tap is skipped
  EXPECT_EQ(out, (std::vector<float>{1.0F + 0.25F, 0.5F + 0.25F, 0.5F - 0.5F, 0.25F - 0.5F}));

  MonitorBlock precise = filled({1.0F, 0.0F}, 2);
  std::vector<float> acc{1.0F, 0.0F};
  const float tiny = 0x1p-25F;  // below half an ulp of 1.0: lost when added twice in float
  const std::vector<MonitorTap> two{tap(0, false, 1, MixMatrix{tiny, 0, 0, 0}), tap(0, false, 1, MixMatrix{tiny, 0, 0, 0})};
  precise.fold_taps(two, 2, acc, 2, false);
  EXPECT_EQ(acc[0], 1.0F);  // each tap rounds once onto the output
}

TEST(MonitorBlock, ZeroChannelsAndNonFiniteInputAddNothing) {
  MonitorBlock empty = filled({}, 1);
  // Refilling with 0 channels must leave a block that folds nothing, even for a tap that asks for
  // channels 0 and 1.
  empty.fill({}, 0, 0);
  std::vector<float> out{0.25F, 0.25F};
  empty.fold_taps(std::vector<MonitorTap>{tap(0, true)}, 2, out, 2, false);
  EXPECT_EQ(out, (std::vector<float>{0.25F, 0.25F}));
  MonitorBlock nan = filled({NAN, 0.5F}, 2);
  nan.fold_taps(std::vector<MonitorTap>{tap(0, true)}, 2, out, 2, false);
  EXPECT_EQ(out, (std::vector<float>{0.25F, 0.25F}));  // NaN x 0 spoils the right contribution too
  MonitorBlock huge = filled({3e38F, 0.5F}, 2);
  // Each output channel is judged separately: the left result is too large and is dropped, while
  // the right still adds 0.5 x 4 = 2 to its 0.25.
  huge.fold_taps(std::vector<MonitorTap>{tap(0, true, 1, MixMatrix::identity(), 4.0F)}, 2, out, 2, false);
  EXPECT_EQ(out, (std::vector<float>{0.25F, 2.25F}));  // 1.2e39 is no float: dropped
}

TEST(MonitorBlock, FoldsBusSegmentsFromTheirOffset) {
  MonitorBlock block = filled({1, 2, 3, 4, 5, 6}, 2);  // 3 frames
  // With this matrix and gain the left is halved and the right is kept, 2 x 0.5 = 1, so frame 1,
  // holding (3, 4), becomes (1.5, 4).
  const MonitorTap t = tap(0, true, 1, MixMatrix{1, 0, 0, 2}, 0.5F);
  std::vector<float> scratch(8, 0.0F);
  // Four frames are asked for from frame 1 but only two remain, and they land at the start of the
  // scratch; the rest of it is left alone.
  block.fold_segment_into(t, 1, 4, scratch, scratch.size());  // frames 1 and 2 only
  EXPECT_EQ(scratch, (std::vector<float>{1.5F, 4.0F, 2.5F, 6.0F, 0, 0, 0, 0}));
  std::vector<float> past(4, 0.0F);
  // Frame 3 is just past the last one, so there is nothing to fold.
  block.fold_segment_into(t, 3, 2, past, past.size());
  block.fold_segment_into(t, 0, 3, past, 1);  // room for no stereo frame
  EXPECT_EQ(past, (std::vector<float>(4, 0.0F)));
  EXPECT_EQ(block.frames(), 3u);  // segments never consume the block
}

TEST(MonitorBlock, FoldsNeverAllocate) {
  std::vector<float> input(2 * 128, 0.5F);
  MonitorBlock block(teh::monitor::kMonitorBlockSamples);
  std::vector<MonitorTap> taps(16, tap(0, true));
  std::vector<float> out(2 * 128), scratch(2 * 128);
  // The probe starts after all buffers exist, so their own allocations don't count and only fill
  // and the two folds are measured.
  tarvik_test::alloc_probe::Probe probe;
  block.fill(input, 128, 2);
  block.fold_segment_into(taps[0], 0, 128, scratch, scratch.size());
  block.fold_taps(taps, 2, out, out.size(), false);
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{}));
}

TEST(MonitorBlock, TheRenderBlockFoldsMonitoredInputAtTheEndOfEveryBlock) {
  auto slot = teh::program_slot::ProgramSlot::make();
  teh::mixer::RenderProgram program;
  program.monitor_taps.push_back(tap(0, true));
  slot->install(std::move(program));
  teh::render_share::RenderShare share(48000, 2);
  auto state = teh::render::RenderState::seeded(slot, false, 48000);
  state.monitor = MonitorBlock(teh::monitor::kMonitorBlockSamples);
  // Monitoring must be heard with the transport stopped as well as playing, so both states run
  // through the same checks.
  for (const bool playing : {false, true}) {
    share.set_playing(playing);
    state.monitor.fill(std::vector<float>{0.5F, -0.25F, 0.125F, 0.0F}, 2, 2);
    // The 9.0 fill shows that the block overwrites old output before the monitored input is added;
    // otherwise the result would be 9.5 and so on.
    std::vector<float> out(4, 9.0F);
    teh::render::render_block_at_latency_frames(share, state, out, out.size(), 0);
    EXPECT_EQ(out, (std::vector<float>{0.5F, -0.25F, 0.125F, 0.0F})) << playing;
    EXPECT_EQ(state.monitor.frames(), 0u);
    // No new input arrived before this block. The previous one used up the monitor block, so
    // silence follows instead of the same input being heard twice.
    teh::render::render_block_at_latency_frames(share, state, out, out.size(), 0);
    EXPECT_EQ(out, (std::vector<float>(4, 0.0F)));
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
