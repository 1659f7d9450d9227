// The transport and meter pump: its cursor, the meter, send-meter and telemetry
// payloads, the clip-ticket protocol, and the pump thread beside an audio-thread
// stand-in that publishes into the render share.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "driven.hpp"
#include "pump.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using payload::Payload;
using pump::PumpCursor;
using render_share::RenderShare;

// ---- cursor --------------------------------------------------------------------------

TEST(PumpCursor, ReportsWhatWasHeardAndRestartsAtALocateAfterTheLatency) {
  RenderShare share(48'000, 2);
  share.set_output_latency_frames(100);
  share.add_played_frames(1000);
  PumpCursor cursor = PumpCursor::start(share);
  EXPECT_EQ(cursor.base_played_frames, 900u);
  EXPECT_FALSE(cursor.observe_frame(share));  // nothing new heard

  share.add_played_frames(480);
  EXPECT_EQ(cursor.observe_frame(share), (std::pair<std::uint64_t, std::uint64_t>{480, 0}));

  // A locate to frame 10,000 at played count 1,480: nothing is reported until the
  // latency has been played out, then positions count from the target.
  share.request_locate(10'000, share.played_frames());
  share.add_played_frames(50);
  EXPECT_FALSE(cursor.observe_frame(share));
  share.add_played_frames(150);  // heard: 1,580 = base + 100
  EXPECT_EQ(cursor.observe_frame(share), (std::pair<std::uint64_t, std::uint64_t>{10'100, 1}));
}

struct LoopCase {
  const char* name;
  bool playing;
  std::uint64_t applied_at;  // played count at which the audio thread applied the loop
  std::uint64_t expected_position;
  bool adopted;
};

class PumpCursorLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(PumpCursorLoop, AdoptsALoopAppliedByTheAudioThread) {
  const LoopCase& c = GetParam();
  RenderShare share(48'000, 2);
  share.set_playing(true);
  PumpCursor cursor = PumpCursor::start(share);
  share.add_played_frames(1000);
  ASSERT_TRUE(cursor.observe_frame(share));  // position 1000
  share.set_playing(c.playing);
  // Loop (100, 600) applied at played count `applied_at`, render position 150 then.
  share.publish_applied_loop({c.applied_at, 150, {100, 600}}, 2);
  share.add_played_frames(200);  // heard: 1200
  const auto seen = cursor.observe_frame(share);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, c.expected_position);
  EXPECT_EQ(share.loop_applied() == 2 && cursor.loop_generation == 2, c.adopted);
  EXPECT_EQ(share.loop_acknowledged(), c.adopted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PumpCursorLoop,
    ::testing::Values(
        // playing, applied before now: 150 + (1200 - 1100) = 250
        LoopCase{"PlayingAppliedBeforeNow", true, 1100, 250, true},
        // playing, applied later than now: old loop (none): 1000 + 200
        LoopCase{"PlayingAppliedLater", true, 5000, 1200, false},
        // stopped: 1000 wrapped into (100, 600): 100 + 900 % 500 = 500
        LoopCase{"Stopped", false, 5000, 500, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- payloads ------------------------------------------------------------------------

pump::MeterIds ids_with_tracks(std::size_t count, std::uint64_t layout) {
  pump::MeterIds ids;
  ids.master_id = "master";
  for (std::size_t i = 0; i < count; ++i) ids.track_ids.push_back("t" + std::to_string(i));
  ids.track_layout_id = layout;
  return ids;
}

const Payload& frame_at(const Payload& event, std::size_t i) { return (*event.get("frames")->as_array())[i]; }
double value(const Payload& frame, std::string_view key) { return *frame.get(key)->as_number(); }

TEST(PumpPayloads, TrackMetersWidenFloatsAndReadZerosOutsideTheMeasuredLayout) {
  render_share::MeterSnapshot snapshot;
  snapshot.layout_id = 3;
  snapshot.master = {0.5F, 0.25F, 0.125F, 0.0F};
  for (auto& record : snapshot.records) record = {0.1F, 0.2F, 0.3F, 0.4F};
  const Payload event = pump::meter_event(ids_with_tracks(66, 3), snapshot, nullptr);
  EXPECT_EQ(*event.get("type"), Payload("track-meters"));
  ASSERT_EQ(event.get("frames")->as_array()->size(), 67u);
  EXPECT_EQ(frame_at(event, 0), pump::meter_frame("master", snapshot.master));
  EXPECT_EQ(payload::ecmascript_number(value(frame_at(event, 1), "peakL")), "0.10000000149011612");
  EXPECT_EQ(*frame_at(event, 64).get("trackId"), Payload("t63"));
  EXPECT_EQ(value(frame_at(event, 64), "rmsR"), static_cast<double>(0.4F));
  EXPECT_EQ(value(frame_at(event, 65), "peakL"), 0.0);  // the 65th track has no slot

  const Payload other = pump::meter_event(ids_with_tracks(1, 4), snapshot, nullptr);
  EXPECT_EQ(value(frame_at(other, 0), "peakL"), 0.0);
  EXPECT_EQ(value(frame_at(other, 1), "peakL"), 0.0);
}

TEST(PumpPayloads, TelemetryByKind) {
  pump::MeterIds ids;
  ids.telemetry_layout_id = 9;
  using Kind = effect_telemetry_layout::EffectTelemetryKind;
  for (int i = 0; i < 4; ++i) ids.telemetry_ids.push_back({"t", "fx" + std::to_string(i), Kind::GainReduction});
  ids.telemetry_ids.push_back({"t", "amp", Kind::Peak});
  render_share::TelemetrySnapshot snapshot;
  snapshot.layout_id = 9;
  snapshot.values = {6.0F, 0.0F, 0.0F, 0.0F, INFINITY, 0.0F, NAN, 0.0F, 0.5F, NAN};
  const auto events = pump::telemetry_events(ids, snapshot);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], Payload::object({{"type", "effect-telemetry"},
                                        {"trackId", "t"},
                                        {"effectId", "fx0"},
                                        {"values", Payload::object({{"gainReductionDb", -6.0}})}}));
  for (int i = 1; i < 4; ++i) {
    const double db = *events[i].get("values")->get("gainReductionDb")->as_number();
    EXPECT_EQ(db, 0.0);
    EXPECT_FALSE(std::signbit(db));
  }
  EXPECT_EQ(*events[4].get("values"), Payload::object({{"inputPeak", 0.5}, {"outputPeak", 0.0}}));
  EXPECT_TRUE(pump::telemetry_events(pump::MeterIds{}, snapshot).empty());
}

// ---- one tick at a time --------------------------------------------------------------

struct PumpFixture : ::testing::Test {
  std::shared_ptr<RenderShare> share = RenderShare::make(48'000, 2);
  std::shared_ptr<driven::Driven> d = driven::build(1024, share).first;
  std::shared_ptr<program_slot::SharedMeterIds> ids = std::make_shared<program_slot::SharedMeterIds>();
  std::shared_ptr<const clock::MonotonicClock> clock = std::make_shared<clock::MonotonicClock>();

  pump::Pump make() { return pump::Pump(std::make_shared<driven::DrivenTick>(d), share, clock, d->outbound, ids); }

  // The writer's side: every event waiting now (the queue holds at least the meters).
  std::vector<Payload> take() {
    std::vector<Payload> events;
    for (auto& item : d->outbound->take_blocking()) {
      events.push_back(std::get<outbound::Outgoing::Event>(item.value).payload);
    }
    return events;
  }
  static const Payload* find(const std::vector<Payload>& events, std::string_view type) {
    for (const Payload& e : events) {
      if (*e.get("type") == Payload(type)) return &e;
    }
    return nullptr;
  }
};

TEST_F(PumpFixture, AClipTicketIsRepublishedUntilTheWriterTookItThenAcknowledged) {
  ids->replace(ids_with_tracks(4, 1));
  render_share::MeterSnapshot snapshot;
  snapshot.layout_id = 1;
  snapshot.records[3] = {0.25F, 0.5F, 0.1F, 0.1F};
  snapshot.reported_seq = 5;
  snapshot.clip_left = 1U << 3;
  share->publish_track_meters(snapshot);
  pump::Pump pump = make();

  pump.tick();
  pump.tick();  // not yet taken: published again with the ticket
  EXPECT_EQ(share->track_meter_ack(), 0u);
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(value(frame_at(events[0], 4), "peakL"), 1.0);
  EXPECT_EQ(value(frame_at(events[0], 4), "peakR"), 0.5);

  pump.tick();  // the queue answers stale: acknowledge, publish the measured values
  EXPECT_EQ(share->track_meter_ack(), 5u);
  events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(value(frame_at(events[0], 4), "peakL"), 0.25);
}

TEST_F(PumpFixture, SendMetersAndTelemetryOnlyWhileWatched) {
  pump::MeterIds table = ids_with_tracks(1, 0);
  table.send_edges.push_back({"a", "bus"});
  table.send_layout_id = 2;
  table.telemetry_ids.push_back({"a", "comp", effect_telemetry_layout::EffectTelemetryKind::GainReduction});
  table.telemetry_layout_id = 4;
  ids->replace(table);
  render_share::SendSnapshot sends;
  sends.watch_generation = 1;
  sends.layout_id = 2;
  sends.records[0] = {0.5F, 0.5F, 0.5F, 0.5F};
  share->publish_send_meters(sends);
  render_share::TelemetrySnapshot telemetry;
  telemetry.layout_id = 4;
  telemetry.watch_generation = 1;
  telemetry.ticket = 3;
  telemetry.values[0] = 2.0F;
  share->publish_telemetry(telemetry);
  pump::Pump pump = make();

  pump.tick();
  auto events = take();
  EXPECT_EQ(events.size(), 1u);  // track meters only
  EXPECT_EQ(share->telemetry_ack(), 0u);

  share->store_send_watch((std::uint64_t{2} << 32) | 1);  // a newer watch than measured
  share->store_telemetry_watch((1U << 1) | 1U);
  share->acknowledge_telemetry(1);
  pump.tick();
  events = take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(value(frame_at(*find(events, "send-meters"), 0), "peakL"), 0.0);
  EXPECT_EQ(*find(events, "effect-telemetry")->get("values"), Payload::object({{"gainReductionDb", -2.0}}));
  EXPECT_EQ(share->telemetry_ack(), 3u);

  sends.watch_generation = 2;
  share->publish_send_meters(sends);
  pump.tick();
  events = take();
  EXPECT_EQ(value(frame_at(*find(events, "send-meters"), 0), "peakL"), 0.5);
  EXPECT_EQ(*frame_at(*find(events, "send-meters"), 0).get("destinationBusId"), Payload("bus"));
}

TEST_F(PumpFixture, TheTelemetryAcknowledgementIsRaisedNeverOred) {
  pump::MeterIds table;
  table.telemetry_ids.push_back({"a", "comp", effect_telemetry_layout::EffectTelemetryKind::GainReduction});
  ids->replace(table);
  share->store_telemetry_watch(1U);
  render_share::TelemetrySnapshot telemetry;
  telemetry.ticket = 3;
  share->publish_telemetry(telemetry);
  share->acknowledge_telemetry(4);
  pump::Pump pump = make();
  pump.tick();
  EXPECT_EQ(share->telemetry_ack(), 4u);  // an OR would give 7
}

// A read that meets the record mid-write sends nothing and acknowledges nothing; the
// next tick reads the record again.
TEST_F(PumpFixture, ATornTelemetryReadIsDiscardedAndRetriedOnTheNextTick) {
  pump::MeterIds table = ids_with_tracks(1, 0);  // track meters keep the writer's queue non-empty
  table.telemetry_ids.push_back({"a", "comp", effect_telemetry_layout::EffectTelemetryKind::GainReduction});
  ids->replace(table);
  share->store_telemetry_watch(1U);
  render_share::TelemetrySnapshot telemetry;
  telemetry.ticket = 2;
  telemetry.values[0] = 1.0F;
  share->publish_telemetry(telemetry);
  pump::Pump pump = make();
  pump.tick();
  auto events = take();
  ASSERT_NE(find(events, "effect-telemetry"), nullptr);
  EXPECT_EQ(*find(events, "effect-telemetry")->get("values"), Payload::object({{"gainReductionDb", -1.0}}));
  EXPECT_EQ(share->telemetry_ack(), 2u);

  telemetry.ticket = 4;
  telemetry.values[0] = 3.0F;
  share->publish_telemetry(telemetry);
  {
    const auto writing = share->hold_telemetry_write_for_tests();
    pump.tick();
    events = take();
    EXPECT_EQ(find(events, "effect-telemetry"), nullptr);
  }
  EXPECT_EQ(share->telemetry_ack(), 2u);
  pump.tick();
  events = take();
  ASSERT_NE(find(events, "effect-telemetry"), nullptr);
  EXPECT_EQ(*find(events, "effect-telemetry")->get("values"), Payload::object({{"gainReductionDb", -3.0}}));
  EXPECT_EQ(share->telemetry_ack(), 4u);
}

// ---- the thread ----------------------------------------------------------------------

TEST_F(PumpFixture, StoppedTwoSecondsBringTrackMetersAndNoTransportEvents) {
  ids->replace(ids_with_tracks(2, 0));
  std::atomic<bool> done{false};
  // The audio thread's stand-in: meters and played frames as a stopped device has them.
  std::thread audio([&] {
    render_share::MeterSnapshot snapshot;
    float level = 0.0F;
    while (!done.load()) {
      for (auto& record : snapshot.records) record.fill(level += 1e-3F);
      share->publish_track_meters(snapshot);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto began = std::chrono::steady_clock::now();
  auto started = pump::TransportPump::spawn_with_meter(std::make_shared<driven::DrivenTick>(d), share, clock,
                                                       d->outbound, ids);
  ASSERT_TRUE(started);
  std::atomic<int> meters{0};
  int transport = 0;
  std::thread writer([&] {
    for (;;) {
      auto batch = d->outbound->take_blocking();
      if (batch.empty()) return;
      for (auto& item : batch) {
        const Payload& event = std::get<outbound::Outgoing::Event>(item.value).payload;
        if (*event.get("type") == Payload("track-meters")) {
          ++meters;
        } else {
          ++transport;
        }
      }
    }
  });
  // Two seconds of ticks, or until 100 meter events where a loaded machine delays the pump
  // (at most a minute).
  std::this_thread::sleep_until(began + std::chrono::seconds(2));
  const auto limit = began + std::chrono::seconds(60);
  while (meters.load() < 100 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  started->stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  started->stop();  // a second stop finds the pump ended and returns
  d->outbound->close();
  writer.join();
  done = true;
  audio.join();
  EXPECT_GE(meters.load(), 100);
  // A tick every 16 ms, never faster: a stall of under four periods is caught up, and the
  // tick after the last check may still land.
  EXPECT_LE(meters.load(), elapsed / 0.016 + 6.0);
  EXPECT_EQ(transport, 0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
