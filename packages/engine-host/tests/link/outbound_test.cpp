/*
 * Checks the outbound queue on a single thread, where each take is preceded by a queued item or a
 * close and so cannot block. Two paths lead into a batch: a FIFO shared by send and publish, and
 * replaceable slots for track meters, send meters and telemetry. Only publish is held to the
 * capacity, and a take empties both paths, FIFO first. Taking a meter also records its ticket,
 * which decides whether later publications count as stale.
 */
#include "outbound.hpp"

#include <gtest/gtest.h>

namespace tarvik_engine_host::outbound {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;

Payload ev(int n) { return Payload::object({{"n", n}}); }
Outgoing event_item(int n) { return Outgoing{Outgoing::Event{ev(n)}}; }
Outgoing frame_item() { return Outgoing{Outgoing::Frame{wire::WireFrame{}}}; }

TEST(Outbound, PublishIsBoundedOverEveryQueuedItemWhileSendIsNot) {
  Outbound q(2);
  q.send(frame_item());
  EXPECT_TRUE(q.publish(ev(1)));
  // The frame and ev(1) already fill the capacity of 2, so frames sent without a limit still use
  // up room for published events.
  EXPECT_FALSE(q.publish(ev(2)));
  EXPECT_EQ(q.dropped(), 1u);
  q.send(event_item(3));  // still queued past the bound
  const auto batch = q.take_blocking();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], frame_item());
  EXPECT_EQ(batch[1], event_item(1));
  EXPECT_EQ(batch[2], event_item(3));
}

TEST(Outbound, PublishAllCountsRefusalsAndKeepsTheFirst) {
  Outbound q(1);
  // With room for one, ev(1) goes in and the other two are refused; the return value and dropped()
  // both report 2.
  EXPECT_EQ(q.publish_all({ev(1), ev(2), ev(3)}), 2u);
  EXPECT_EQ(q.dropped(), 2u);
  const auto batch = q.take_blocking();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], event_item(1));
}

TEST(Outbound, MeterTicketsFollowTheTakenTicket) {
  Outbound q(4);
  // Ticket 0 always replaces.
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(1), 7), MeterPublish::Stored);
  (void)q.take_blocking();  // taken ticket becomes 7
  // A ticket equal to the taken one is stale: 7 is not newer than 7, so the writer has already had
  // this measurement.
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(2), 7), MeterPublish::Stale);
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(3), 0), MeterPublish::Stored);
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(4), 8), MeterPublish::Stored);
  auto batch = q.take_blocking();
  ASSERT_EQ(batch.size(), 1u);  // two publications before a take: only the second
  EXPECT_EQ(batch[0], event_item(4));
  // The last take raised the taken ticket from 7 to 8, so 8 is now refused as well.
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(5), 8), MeterPublish::Stale);
  // The send-meter slot has its own taken ticket.
  EXPECT_EQ(q.publish_latest_send_meter_with_ticket(ev(6), 8), MeterPublish::Stored);
}

TEST(Outbound, BatchOrderIsQueueThenTrackThenSendThenTelemetry) {
  Outbound q(8);
  // Publication runs in nearly the reverse of the expected order, so the batch order must come
  // from the kind of item and not from arrival time.
  EXPECT_TRUE(q.publish_latest_effect_telemetry({ev(90), ev(91)}));
  EXPECT_EQ(q.publish_latest_send_meter_with_ticket(ev(20), 0), MeterPublish::Stored);
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(10), 0), MeterPublish::Stored);
  q.send(event_item(1));
  EXPECT_TRUE(q.publish(ev(2)));
  const auto batch = q.take_blocking();
  const std::vector<Outgoing> expected{event_item(1), event_item(2), event_item(10), event_item(20),
                                       event_item(90), event_item(91)};
  EXPECT_EQ(batch, expected);
}

TEST(Outbound, CloseKeepsQueuedItemsForOneTakeAndDiscardsTheRest) {
  Outbound q(1);
  q.send(event_item(1));
  // The queue is already full with one item, yet the meter is stored: the slots lie outside the
  // capacity.
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(2), 0), MeterPublish::Stored);
  EXPECT_TRUE(q.publish_latest_effect_telemetry({ev(3)}));
  q.close();
  q.send(event_item(4));
  EXPECT_FALSE(q.publish(ev(5)));
  EXPECT_EQ(q.dropped(), 0u);  // a closed queue drops without counting
  EXPECT_EQ(q.publish_latest_meter_with_ticket(ev(6), 0), MeterPublish::Closed);
  EXPECT_EQ(q.publish_latest_send_meter_with_ticket(ev(6), 0), MeterPublish::Closed);
  EXPECT_FALSE(q.publish_latest_effect_telemetry({ev(7)}));
  const auto last = q.take_blocking();
  // Only the sent item survives the close. The meter and telemetry waiting in their slots are
  // gone, as is the item sent afterwards.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], event_item(1));
  // Once drained, a closed queue returns empty at once instead of blocking, which is what lets a
  // writer loop finish.
  EXPECT_TRUE(q.take_blocking().empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::outbound
