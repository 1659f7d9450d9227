// Feed slots under contention: two publishers (one with tokens) against a polling reader,
// as the connection thread, the drum-kit thread and the audio thread use them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "instrument_feed_slot.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;

TEST(InstrumentFeedSlotConcurrency, PublishersAgainstAPollingReader) {
  instrument_feed_slot::InstrumentFeedSlot slot;
  std::atomic<bool> done{false};
  constexpr int kRounds = 5000;

  std::thread installer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto feed = std::make_shared<midi_feed::InstrumentFeed>();
      feed->track_id = "installer";
      slot.publish(std::move(feed));
    }
  });
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto feed = std::make_shared<midi_feed::InstrumentFeed>();
      feed->track_id = "worker";
      (void)slot.publish_if_token(slot.token(), std::move(feed));
    }
  });
  std::uint64_t changes = 0;
  std::thread audio([&] {
    instrument_feed_slot::InstrumentFeedReader reader;
    for (bool finished = false; !finished;) {
      finished = done.load(std::memory_order_acquire);  // one more poll after the publishers end
      if (reader.poll(&slot)) {
        ++changes;
        const auto* feed = reader.feed();
        if (feed == nullptr || (feed->track_id != "installer" && feed->track_id != "worker")) {
          ADD_FAILURE() << "a feed that was never published";
          return;
        }
      }
    }
    reader.poll(nullptr);
  });
  installer.join();
  worker.join();
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(slot.token(), static_cast<std::uint64_t>(kRounds));
  slot.publish(nullptr);
  slot.publish(nullptr);
  EXPECT_EQ(slot.retired_count(), 0U);  // every feed freed by a publisher once nobody held it
  EXPECT_GT(changes, 0U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
