/*
 * Drives a transport whose position moves only when advance is given a number of seconds, so
 * expected positions can be computed exactly. Calls that change it return a pair of events, the
 * clock correspondence first and the transport state second, and the small helpers read them by
 * that index. locate and advance can also fail, and then leave the state as it was.
 * sync_loop_region stands apart: it takes no clock and reports nothing.
 */
#include "timeline.hpp"

#include <gtest/gtest.h>

namespace tarvik_engine_host::timeline {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;

// The reference points into events, so they must outlive it; a temporary lasts only to the end of
// the full expression. at() throws on an empty list, such as the one a paused advance returns.
const Payload& state_of(const Events& events) { return *events.at(1).get("state"); }
double position_of(const Events& events) { return *state_of(events).get("positionSeconds")->as_number(); }
double rate_of(const Events& events) { return *events.at(0).get("rate")->as_number(); }

// GoogleTest builds a new fixture for each test, so each starts with a stopped timeline at 0.
class SteppedTimelineTest : public ::testing::Test {
 protected:
  clock::MonotonicClock clock;
  SteppedTimeline tl;
};

TEST_F(SteppedTimelineTest, EventsHaveTheirMembersInOrder) {
  const Events events = tl.set_loop_region(LoopRegion{3, 1}, clock);
  ASSERT_EQ(events.size(), 2u);
  const Payload& corr = events[0];
  ASSERT_NE(corr.as_object(), nullptr);
  std::vector<std::string> keys;
  // Walks the members directly, because looking them up by key would not reveal their order.
  for (const auto& m : *corr.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "engineTimeAnchorSeconds", "engineMonotonicTimeAnchorMs", "rate"}));
  EXPECT_EQ(*corr.get("type")->as_string(), "clock-correspondence");
  // The value comes from a running clock, so only a lower bound can be checked.
  EXPECT_GE(*corr.get("engineMonotonicTimeAnchorMs")->as_number(), 0.0);
  // A region with start after end is stored and reported as given.
  const Payload expected_state = Payload::object(
      {{"isPlaying", false},
       {"positionSeconds", 0.0},
       {"loopRegion", Payload::object({{"startSeconds", 3.0}, {"endSeconds", 1.0}})}});
  EXPECT_EQ(events[1], Payload::object({{"type", "transport-state"}, {"state", expected_state}}));
  // Cleared: null.
  EXPECT_TRUE(state_of(tl.set_loop_region(std::nullopt, clock)).get("loopRegion")->is_null());
}

TEST_F(SteppedTimelineTest, RateFollowsPlaying) {
  EXPECT_EQ(rate_of(tl.play(clock)), 1.0);
  EXPECT_EQ(rate_of(tl.pause(clock)), 0.0);
  (void)tl.play(clock);
  EXPECT_EQ(rate_of(tl.stop(clock)), 0.0);
  EXPECT_FALSE(tl.is_playing());
}

TEST_F(SteppedTimelineTest, NegativeLocateAndAdvanceAreRefusedWithoutChange) {
  ASSERT_TRUE(tl.locate(clock, 2.0));
  const auto locate = tl.locate(clock, -1);
  ASSERT_FALSE(locate);
  EXPECT_EQ(locate.error().text(), "Position must be non-negative");
  // The timeline is paused here, yet the negative step is an error and not an empty success: the
  // sign is checked before the play state.
  const auto advance = tl.advance(clock, -0.5);
  ASSERT_FALSE(advance);
  EXPECT_EQ(advance.error().text(), "Advance must be non-negative");
  // Paused: advancing reports nothing and does not move.
  const auto paused = tl.advance(clock, 1);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->empty());
  EXPECT_EQ(tl.state().position_seconds, 2.0);
  // Only the first locate counted; the refused one did not raise the generation.
  EXPECT_EQ(tl.state().locate_generation, 1u);
}

TEST_F(SteppedTimelineTest, AdvanceWrapsOnlyInsideAnOrderedLoop) {
  struct Case {
    LoopRegion region;
    double expected;
  };
  // Both cases go from 2.5 to 3.5. The loop from 1 to 3 is 2 long, so 3.5 wraps to 1.5; the
  // reversed region is ignored and 3.5 stands.
  for (const Case& c : {Case{{1, 3}, 1.5}, Case{{3, 1}, 3.5}}) {
    SteppedTimeline t;
    (void)t.set_loop_region(c.region, clock);
    ASSERT_TRUE(t.locate(clock, 2.5));
    (void)t.play(clock);
    const auto events = t.advance(clock, 1);
    ASSERT_TRUE(events);
    EXPECT_EQ(position_of(*events), c.expected);
  }
}

TEST_F(SteppedTimelineTest, StopReturnsToTheLastLocatedPosition) {
  (void)tl.play(clock);
  ASSERT_TRUE(tl.advance(clock, 3));
  EXPECT_EQ(position_of(tl.stop(clock)), 0.0);  // never located: back to 0
  ASSERT_TRUE(tl.locate(clock, 10));
  (void)tl.play(clock);
  ASSERT_TRUE(tl.advance(clock, 5));
  EXPECT_EQ(tl.state().position_seconds, 15.0);
  EXPECT_EQ(position_of(tl.stop(clock)), 10.0);
  // The two stops and the one locate each add one; play and advance add none.
  EXPECT_EQ(tl.state().locate_generation, 3u);
}

TEST_F(SteppedTimelineTest, SyncLoopRegionReportsNothing) {
  tl.sync_loop_region(LoopRegion{1, 2});
  ASSERT_TRUE(tl.state().loop_region);
  EXPECT_EQ(*tl.state().loop_region, (LoopRegion{1, 2}));
  EXPECT_EQ(tl.render_share(), nullptr);
}

TEST(TransportClock, GenerationSaturates) {
  transport_clock::TransportClock c;
  // At the maximum, an ordinary increment would wrap to 0 and make the generation run backwards,
  // so stop has to leave it there.
  c.locate_generation = std::numeric_limits<std::uint64_t>::max();
  c.stop();
  EXPECT_EQ(c.locate_generation, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::timeline
