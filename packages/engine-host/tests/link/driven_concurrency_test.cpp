// The driven timeline (commands through the render share, events through the queue)
// and its tick, with the connection and pump threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driven.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using payload::Payload;

// Timeline and tick work on the same Driven, which is built on the share, so a test can command
// through one object and read the effect through another. Members are initialised in declaration
// order: the share must come before d, and d before the timeline and the tick.
struct DrivenFixture : ::testing::Test {
  std::shared_ptr<render_share::RenderShare> share = render_share::RenderShare::make(48'000, 2);
  std::shared_ptr<driven::Driven> d = driven::build(1024, share).first;
  driven::DrivenTimeline timeline{d};
  driven::DrivenTick tick{d};
  clock::MonotonicClock clock;

  // Everything queued so far (the queue is closed to take without waiting).
  std::vector<Payload> drain() {
    // A test calls this once, after the last command whose events it checks.
    d->outbound->close();
    std::vector<Payload> events;
    for (auto& item : d->outbound->take_blocking()) {
      // std::get throws if an item holds something other than an Event, so a stray kind of message
      // fails the test.
      events.push_back(std::get<outbound::Outgoing::Event>(item.value).payload);
    }
    return events;
  }
  // The share answers through the two out parameters; the sequence number is not needed here and
  // is dropped. A failed read is recorded by EXPECT_TRUE and the test goes on with a default
  // region.
  render_share::LoopRegion loop_request() const {
    render_share::LoopRegion region;
    std::uint64_t seq = 0;
    EXPECT_TRUE(share->read_loop_request(region, seq));
    return region;
  }
};

// The key must be present: get returns a pointer, and it is dereferenced unchecked.
const Payload& member(const Payload& p, std::string_view key) { return *p.get(key); }

TEST_F(DrivenFixture, PlaySendsItsEventsItselfAndSetsThePlayingFlag) {
  // The returned list is empty because the events go to the outbound queue. Each command queues a
  // clock correspondence and then a transport state, so play fills indices 0 and 1, and pause 2
  // and 3.
  EXPECT_TRUE(timeline.play(clock).empty());
  EXPECT_TRUE(share->playing());
  EXPECT_TRUE(timeline.is_playing());
  EXPECT_TRUE(timeline.pause(clock).empty());
  EXPECT_FALSE(share->playing());
  const auto events = drain();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(member(events[0], "type"), Payload("clock-correspondence"));
  EXPECT_EQ(member(events[0], "rate"), Payload(1));
  EXPECT_EQ(member(events[1], "type"), Payload("transport-state"));
  EXPECT_EQ(member(events[2], "rate"), Payload(0));
  EXPECT_EQ(share->locate_generation(), 0u);  // play and pause are no jumps
}

TEST_F(DrivenFixture, LocateWritesTheTruncatedTargetAfterThePlayedCount) {
  share->add_played_frames(1234);
  ASSERT_TRUE(timeline.locate(clock, 0.5));
  // 0.5 s at 48,000 frames per second is frame 24,000.
  EXPECT_EQ(share->locate_frame(), 24'000u);
  EXPECT_EQ(share->locate_played_frames(), 1234u);
  EXPECT_EQ(share->locate_generation(), 1u);

  auto refused = timeline.locate(clock, -1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Position must be non-negative");
  EXPECT_EQ(share->locate_generation(), 1u);

  ASSERT_TRUE(timeline.locate(clock, 1.0 / 48'000.0 * 2.9999));  // 2.9999 frames truncate to 2
  EXPECT_EQ(share->locate_frame(), 2u);
  EXPECT_TRUE(timeline.stop(clock).empty());  // stop returns to the located position
  // The two accepted locates and the stop each raised the generation by one; the refused locate
  // left it alone.
  EXPECT_EQ(share->locate_generation(), 3u);
  EXPECT_EQ(drain().size(), 6u);  // two events per accepted command, none for the refusal
}

TEST_F(DrivenFixture, LoopRegionsReachTheShareAsFramesAndTheEventsAsSet) {
  // The end lies before the start, so the share gets the empty region {0, 0}, while the event
  // still carries both bounds as given.
  EXPECT_TRUE(timeline.set_loop_region(transport_clock::LoopRegion{0.5, 0.25}, clock).empty());
  EXPECT_EQ(loop_request(), (render_share::LoopRegion{0, 0}));
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(member(member(events[1], "state"), "loopRegion"),
            Payload::object({{"startSeconds", 0.5}, {"endSeconds", 0.25}}));

  timeline.sync_loop_region(transport_clock::LoopRegion{1.00001, 2.0});  // 48000.48 rounds to 48000
  EXPECT_EQ(loop_request(), (render_share::LoopRegion{48'000, 96'000}));
  timeline.sync_loop_region(std::nullopt);
  EXPECT_EQ(loop_request(), (render_share::LoopRegion{0, 0}));
  // At a rate of 2, 0.25 s is 0.5 frames and becomes 1, and 1.25 s is 2.5 frames and becomes 3.
  EXPECT_EQ(driven::loop_request_frames(transport_clock::LoopRegion{0.25, 1.25}, 2),
            (render_share::LoopRegion{1, 3}));  // half frames round away from zero
  // The negative start is clamped to 0, and 1.25 frames round to 1.
  EXPECT_EQ(driven::loop_request_frames(transport_clock::LoopRegion{-1.0, 1.25}, 0),
            (render_share::LoopRegion{0, 1}));  // a rate of 0 counts as 1
  // A target beyond the integer range saturates; converting such a double directly would be
  // undefined behaviour.
  EXPECT_EQ(driven::locate_target_frame(1e300, 48'000), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DrivenFixture, AdvanceIsRefusedAndRepublishFollowsTheRate) {
  auto refused = timeline.advance(clock, 1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "advanceClock is unavailable on a driven timeline: it is stepped by its tick, not by the control stream");

  ASSERT_TRUE(timeline.locate(clock, 2.0));
  timeline.sync_loop_region(transport_clock::LoopRegion{1.0, 3.0});
  share->set_sample_rate(96'000);
  // The positions are kept in seconds and converted again: 2.0 s was frame 96,000 and is now
  // 192,000. This counts as a new locate, hence generation 2, but queues no event.
  timeline.republish_frames();
  EXPECT_EQ(share->locate_frame(), 192'000u);
  EXPECT_EQ(share->locate_generation(), 2u);
  EXPECT_EQ(loop_request(), (render_share::LoopRegion{96'000, 288'000}));
  EXPECT_EQ(drain().size(), 2u);  // the locate's events only
}

TEST_F(DrivenFixture, TheTickMovesAPlayingClockOnlyForTheCurrentLocate) {
  tick.observe_frame(48'000, 0, 48'000, clock);  // stopped: nothing
  timeline.play(clock);
  tick.observe_frame(24'000, 0, 48'000, clock);
  tick.observe_frame(96'000, 7, 48'000, clock);  // another locate is pending: ignored
  const auto events = drain();
  ASSERT_EQ(events.size(), 4u);
  // Only the second observation counts: 24,000 / 48,000 = 0.5 s. Events 0 and 1 belong to play.
  EXPECT_EQ(member(events[2], "engineTimeAnchorSeconds"), Payload(0.5));
  EXPECT_EQ(member(member(events[3], "state"), "positionSeconds"), Payload(0.5));
}

TEST_F(DrivenFixture, CommandsAndTicksFromTwoThreads) {
  std::atomic<bool> done{false};
  std::thread pump([&] {
    std::uint64_t frame = 0;
    while (!done.load()) {
      // The generation is read afresh on each pass, since a tick with an outdated one is ignored.
      tick.observe_frame(frame += 480, share->locate_generation(), share->sample_rate(), clock);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    timeline.play(clock);
    (void)timeline.locate(clock, i * 0.01);
    timeline.set_loop_region(transport_clock::LoopRegion{0.0, 1.0}, clock);
    timeline.pause(clock);
  }
  done = true;
  // The pump must have ended before the queue is closed and emptied. 200 rounds of four commands
  // with two events each make 1600; ticks that moved the clock come on top, so the check is a
  // lower bound.
  pump.join();
  EXPECT_GE(drain().size(), 1600u);  // the commands' events are never dropped
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
