// Feed slots: publication, retiring and pruning, the token, and the audio-side poll that
// never waits, allocates or frees.
#include "instrument_feed_slot.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using instrument_feed_slot::InstrumentFeedReader;
using instrument_feed_slot::InstrumentFeedSlot;
using midi_feed::InstrumentFeed;
using midi_feed::SharedFeed;

SharedFeed make_feed() { return std::make_shared<const InstrumentFeed>(); }

TEST(InstrumentFeedSlot, IdsAreUniqueAndNeverZero) {
  InstrumentFeedSlot a;
  InstrumentFeedSlot b;
  EXPECT_NE(a.id(), 0U);
  EXPECT_NE(a.id(), b.id());
}

TEST(InstrumentFeedSlot, RetiredFeedsAreFreedByALaterPublisher) {
  InstrumentFeedSlot slot;
  InstrumentFeedReader reader;
  std::weak_ptr<const InstrumentFeed> a;
  std::weak_ptr<const InstrumentFeed> b;
  {
    auto feed = make_feed();
    a = feed;
    slot.publish(std::move(feed));
  }
  {
    auto feed = make_feed();
    b = feed;
    slot.publish(std::move(feed));
  }
  EXPECT_FALSE(a.expired());  // retired, not freed
  EXPECT_EQ(slot.retired_count(), 1U);
  SharedFeed c = make_feed();
  slot.publish(c);
  EXPECT_TRUE(a.expired());  // nobody held it: pruned
  EXPECT_FALSE(b.expired());
  EXPECT_EQ(slot.retired_count(), 1U);
  EXPECT_EQ(slot.token(), 3U);
  EXPECT_TRUE(reader.poll(&slot));
  EXPECT_EQ(reader.feed(), c.get());
  EXPECT_FALSE(reader.poll(&slot));

  // A retired feed the reader still holds is kept until it lets go.
  slot.publish(make_feed());
  slot.publish(make_feed());
  EXPECT_EQ(slot.retired_count(), 2U);  // c (held by the reader and this test) and the previous one
  EXPECT_TRUE(reader.poll(&slot));
  EXPECT_EQ(c.use_count(), 2);  // the slot's retire list and this test: the reader let go
  EXPECT_FALSE(slot.feeds_unheld());
  reader.poll(nullptr);
  EXPECT_FALSE(slot.feeds_unheld());  // this test still holds c
  c.reset();
  EXPECT_TRUE(slot.feeds_unheld());
}

TEST(InstrumentFeedSlot, TokenGuardsLatePublications) {
  InstrumentFeedSlot slot;
  const std::uint64_t stale = slot.token();
  const SharedFeed newer = make_feed();
  slot.publish(newer);
  EXPECT_FALSE(slot.publish_if_token(stale, make_feed()));
  EXPECT_EQ(slot.feed(), newer);

  const std::uint64_t token = slot.token();
  EXPECT_TRUE(slot.publish_if_token(token, make_feed()));
  const SharedFeed last = make_feed();
  EXPECT_TRUE(slot.publish_if_token(token, last));
  EXPECT_EQ(slot.token(), token);
  EXPECT_EQ(slot.feed(), last);
}

TEST(InstrumentFeedReader, PollNeverWaitsAllocatesOrFrees) {
  InstrumentFeedSlot slot;
  InstrumentFeedSlot other;
  InstrumentFeedReader reader;
  const SharedFeed shared = make_feed();
  slot.publish(shared);
  other.publish(shared);

  {
    auto held = slot.hold_lock_for_tests();
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_FALSE(reader.poll(&slot));  // a publisher holds the lock: next block
    EXPECT_EQ(reader.feed(), nullptr);
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  }
  {
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_TRUE(reader.poll(&slot));
    EXPECT_EQ(reader.feed(), shared.get());
    EXPECT_FALSE(reader.poll(&slot));
    EXPECT_FALSE(reader.poll(&other));  // another slot, the very same feed
    EXPECT_EQ(reader.feed(), shared.get());
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  }
  other.publish(nullptr);
  {
    tarvik_test::alloc_probe::Probe probe;
    EXPECT_TRUE(reader.poll(&other));
    EXPECT_EQ(reader.feed(), nullptr);
    EXPECT_TRUE(reader.poll(&slot));
    EXPECT_TRUE(reader.poll(nullptr));  // no lane: let go once
    EXPECT_FALSE(reader.poll(nullptr));
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
