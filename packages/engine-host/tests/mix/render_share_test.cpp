/*
 * Drives the render share from one thread, so that each hand-over between the control, pump and
 * audio sides can be checked step by step, and then checks the render state that plays programs
 * from a slot. The share keeps latest values rather than queues: a newer locate replaces an older
 * one, and acknowledgement words tell the other side how far its records have been taken. For
 * loops the order matters: request, publish as applied, adopt, acknowledge, and only then apply
 * the next one.
 */
#include "render_share.hpp"

#include <gtest/gtest.h>

#include "render.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using namespace tarvik_engine_host::render_share;

TEST(SequenceCounter, AReaderGivesUpWhileAWriteIsOpenAndKeepsItsCopy) {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<int> field{1};
  int copy = 0;
  auto read = [&] { return seq_read(counter, [&] { copy = field.load(std::memory_order_relaxed); }); };
  ASSERT_TRUE(read());
  EXPECT_EQ(copy, 1);
  {
    // The write stays open until the end of this block. The field already holds 2, yet the reader
    // must refuse and leave kept at 1 without running its copy.
    SeqWrite write(counter);
    field.store(2, std::memory_order_relaxed);
    int kept = copy;
    EXPECT_FALSE(seq_read(counter, [&] { kept = field.load(std::memory_order_relaxed); }));
    EXPECT_EQ(kept, 1);
    // published() gives the count the counter will show once the write closes; one write moves it
    // from 0 to 2.
    EXPECT_EQ(write.published(), 2U);
  }
  ASSERT_TRUE(read());
  EXPECT_EQ(copy, 2);
  EXPECT_EQ(counter.load(), 2U);
}

TEST(RenderShare, StartsAtZeroWithTheDeviceRateAndAtLeastOneChannel) {
  const RenderShare share(44100, 0);
  EXPECT_EQ(share.sample_rate(), 44100U);
  EXPECT_EQ(share.channel_count(), 1U);
  MeterSnapshot meters;
  // A value the read has to overwrite; otherwise a read that copied nothing would look the same as
  // one that copied zeros.
  meters.layout_id = 99;
  ASSERT_TRUE(share.read_meters(meters));
  EXPECT_EQ(meters, MeterSnapshot{});
  EXPECT_FALSE(share.playing());
  EXPECT_EQ(share.played_frames(), 0U);
}

TEST(RenderShare, TwoLocatesBeforeTheAudioSideRunsLeaveOnlyTheLatestTarget) {
  RenderShare share(48000, 2);
  share.request_locate(1000, 10);
  // Replaces the first target instead of queueing behind it, but the generation still counts both
  // requests.
  share.request_locate(2000, 20);
  EXPECT_EQ(share.locate_generation(), 2U);
  EXPECT_EQ(share.locate_frame(), 2000U);
  EXPECT_EQ(share.locate_played_frames(), 20U);
}

TEST(RenderShare, MetronomeCommandWordsCarryAFreshSequenceAndTheCode) {
  RenderShare share(48000, 2);
  EXPECT_EQ(share.post_metronome_command(MetronomeCommand::StartCountIn), 5U);
  EXPECT_EQ(share.post_metronome_command(MetronomeCommand::ExitCountIn), 10U);
  EXPECT_EQ(share.post_metronome_command(MetronomeCommand::CancelCountIn), 15U);
  EXPECT_EQ(share.metronome_command(), 15U);
}

TEST(RenderShare, AcknowledgementsNeverGoBack) {
  RenderShare share(48000, 2);
  share.acknowledge_telemetry(4);
  share.acknowledge_telemetry(3);  // an OR would give 7 and acknowledge 5, 6, 7 early
  EXPECT_EQ(share.telemetry_ack(), 4U);
}

TEST(RenderShare, ALoopRequestWaitsForThePumpToAdoptThePreviousAppliedLoop) {
  RenderShare share(48000, 2);
  LoopRegion region;
  std::uint64_t seq = 0;
  share.request_loop({100, 200});
  ASSERT_TRUE(share.loop_acknowledged());
  ASSERT_TRUE(share.read_loop_request(region, seq));
  share.publish_applied_loop({5, 100, region}, seq);
  // The second request stays stored while the first loop waits to be adopted, and is read after
  // the acknowledgement below.
  share.request_loop({300, 400});
  EXPECT_FALSE(share.loop_acknowledged()) << "the pump has not adopted the first loop";
  AppliedLoop applied;
  ASSERT_TRUE(share.read_applied_loop(applied));
  EXPECT_EQ(applied, (AppliedLoop{5, 100, {100, 200}}));
  share.acknowledge_loop(share.loop_applied());
  EXPECT_TRUE(share.loop_acknowledged());
  ASSERT_TRUE(share.read_loop_request(region, seq));
  EXPECT_EQ(region, (LoopRegion{300, 400}));
  share.publish_applied_loop({9, 300, region}, seq);
  ASSERT_TRUE(share.read_applied_loop(applied));
  EXPECT_EQ(applied, (AppliedLoop{9, 300, {300, 400}}));
}

// The watch word holds the count in its lower half and the generation from bit 32 up; both must be
// non-zero.
TEST(RenderShare, SendMetersCountAsWatchedOnlyWithCountAndGeneration) {
  EXPECT_FALSE(RenderShare::send_watched(0));
  EXPECT_FALSE(RenderShare::send_watched(3));           // count without generation
  EXPECT_FALSE(RenderShare::send_watched(1ULL << 32));  // generation without count
  EXPECT_TRUE(RenderShare::send_watched((1ULL << 32) | 1));
}

// ---- render state ----

TEST(RenderState, SeededPlaysTheSlotsCurrentProgramAndPollsNewOnesWithoutAllocating) {
  auto slot = program_slot::ProgramSlot::make();
  mixer::RenderProgram first;
  first.layout_ids = {1, 2, 3};
  slot->install(first);
  auto state = render::RenderState::seeded(slot, false, 48000);
  EXPECT_EQ(state.program_generation, 1U);
  EXPECT_EQ(state.program->layout_ids[0], 1U);
  EXPECT_EQ(state.bus_pool->sample_rate(), 48000U);
  EXPECT_EQ(state.bus_pool->adoptions(), 1U);

  mixer::RenderProgram second;
  second.layout_ids = {4, 5, 6};
  slot->install(second);
  {
    // Installing stays outside the probe; only the polls must not allocate. The second poll finds
    // nothing new and returns false.
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_TRUE(state.poll_program());
    EXPECT_FALSE(state.poll_program());
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  }
  EXPECT_EQ(state.program->layout_ids[0], 4U);
  EXPECT_EQ(state.program_generation, 2U);
  // Seeding counted as the first adoption, and the poll that found the new program as the second.
  EXPECT_EQ(state.bus_pool->adoptions(), 2U);
}

TEST(RenderState, RetuneKeepsPositionAndOnlyReplacesInstrumentsWithANonEmptyList) {
  auto state = render::RenderState::seeded(program_slot::ProgramSlot::make(), false, 48000);
  state.instruments.resize(2);
  state.position = 777;
  state.retune(48000, std::vector<instrument::InstrumentState>(5));
  EXPECT_EQ(state.instruments.size(), 2U) << "same rate changes nothing";
  state.retune(44100, {});
  EXPECT_EQ(state.sample_rate, 44100U);
  EXPECT_EQ(state.bus_pool->sample_rate(), 44100U);
  EXPECT_EQ(state.instruments.size(), 2U) << "an empty list keeps the mounted instances";
  state.retune(96000, std::vector<instrument::InstrumentState>(3));
  EXPECT_EQ(state.instruments.size(), 3U);
  // The position has survived two real rate changes, to 44100 and to 96000.
  EXPECT_EQ(state.position, 777U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
