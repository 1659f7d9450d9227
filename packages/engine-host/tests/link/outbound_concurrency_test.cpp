// Producers on several threads against one writer: every sent item arrives once, in
// each producer's order; published events are either delivered or counted as dropped;
// meter values only move forward; close wakes the writer.
#include "outbound.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvik_engine_host::outbound {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;

TEST(OutboundConcurrency, ProducersAndOneWriter) {
  constexpr int kSends = 2000;
  constexpr int kPublishes = 2000;
  constexpr int kMeters = 2000;
  // A bound of 64 against 2000 publishes lets the publisher outrun the writer, so refusals can
  // happen but are not required. The check at the end holds for either outcome.
  Outbound q(64);

  // Plain variables are enough here: the writer thread alone touches them until writer.join(), and
  // the join orders its writes before the checks below.
  std::vector<int> sent_seen;
  int published_seen = 0;
  double last_meter = -1;
  bool meters_rise = true;
  std::thread writer([&] {
    for (;;) {
      auto batch = q.take_blocking();
      // An empty batch is the end signal. Items queued before close() come out in an earlier,
      // non-empty batch, so returning here loses none of them.
      if (batch.empty()) return;
      for (Outgoing& item : batch) {
        const auto* event = std::get_if<Outgoing::Event>(&item.value);
        ASSERT_NE(event, nullptr);
        const std::string& kind = *event->payload.get("k")->as_string();
        const double n = *event->payload.get("n")->as_number();
        if (kind == "send") sent_seen.push_back(static_cast<int>(n));
        if (kind == "pub") ++published_seen;
        if (kind == "meter") {
          // Gaps are fine, since an untaken meter is replaced by a newer one; a repeat or a step
          // back fails. Starting from -1 lets the first value, at least 1, pass.
          meters_rise = meters_rise && n > last_meter;
          last_meter = n;
        }
      }
    }
  });

  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) {
      q.send(Outgoing{Outgoing::Event{Payload::object({{"k", "send"}, {"n", i}})}});
    }
  });
  std::size_t refused = 0;
  std::thread publisher([&] {
    for (int i = 0; i < kPublishes; ++i) {
      if (!q.publish(Payload::object({{"k", "pub"}, {"n", i}}))) ++refused;
    }
  });
  std::thread meters([&] {
    // Counting starts at 1 because ticket 0 replaces unconditionally and would bypass the ordering
    // under test.
    for (int i = 1; i <= kMeters; ++i) {
      (void)q.publish_latest_meter_with_ticket(Payload::object({{"k", "meter"}, {"n", i}}),
                                               static_cast<std::uint64_t>(i));
      (void)q.publish_latest_effect_telemetry({Payload::object({{"k", "tele"}, {"n", i}})});
    }
  });
  sender.join();
  publisher.join();
  meters.join();
  // Close only after the producers have joined: a closed queue discards sends and refuses
  // publishes without counting them, which would upset both totals below.
  q.close();
  writer.join();

  ASSERT_EQ(sent_seen.size(), static_cast<std::size_t>(kSends));
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(sent_seen[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(static_cast<std::size_t>(published_seen) + refused, static_cast<std::size_t>(kPublishes));
  EXPECT_EQ(q.dropped(), refused);
  EXPECT_TRUE(meters_rise);
}

TEST(OutboundConcurrency, CloseWakesABlockedWriter) {
  Outbound q(4);
  // Either order passes: close() may come before the take or while it waits. A missed wake-up
  // would show as a hang in join().
  std::thread writer([&] { EXPECT_TRUE(q.take_blocking().empty()); });
  q.close();
  writer.join();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::outbound
