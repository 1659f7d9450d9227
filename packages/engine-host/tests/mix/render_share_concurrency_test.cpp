// The render share's sequence-counted records, logs and acknowledgement words under
// concurrent writers and readers, with the audio-side calls counted for allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "render_share.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host::render_share;
using tarvik_test::alloc_probe::Counts;
using tarvik_test::alloc_probe::Probe;

// The fields set here all carry the same k, so a snapshot mixed from two blocks can't match. Block
// numbers go up to 20000, which a float holds exactly.
MeterSnapshot meters_for(std::uint64_t k) {
  MeterSnapshot s;
  for (auto& record : s.records) {
    record.fill(static_cast<float>(k));
  }
  s.master.fill(static_cast<float>(k));
  s.layout_id = s.reported_seq = s.clip_left = s.clip_right = k;
  s.master_clip_bits = static_cast<std::uint32_t>(k);
  return s;
}

// Rebuilds the whole expected snapshot from layout_id alone and compares. The zeros read before
// the first publish pass as k = 0.
bool consistent(const MeterSnapshot& s) { return s == meters_for(s.layout_id); }

TelemetrySnapshot telemetry_for(std::uint64_t k) {
  TelemetrySnapshot s;
  s.values.fill(static_cast<float>(k));
  s.layout_id = s.watch_generation = s.ticket = k;
  s.stale_blocks = static_cast<std::uint32_t>(k);
  return s;
}

TEST(RenderShareConcurrency, ReadersOnlyEverSeeWholeRecordsInOrder) {
  constexpr std::uint64_t kBlocks = 20000;
  RenderShare share(48000, 2);
  std::atomic<bool> audio_done{false};
  Counts audio_counts;

  std::thread audio([&] {
    // Prepared before the probe: the audio thread owns fixed records of its own.
    auto meters = std::make_unique<MeterSnapshot>();
    auto telemetry = std::make_unique<TelemetrySnapshot>();
    std::array<std::uint64_t, kAuxEndLogEntries> log{};
    Probe probe;
    for (std::uint64_t k = 1; k <= kBlocks; ++k) {
      // The same pattern as meters_for and telemetry_for, written in place; if one side changes,
      // the other has to follow or the reader reports a torn record.
      for (auto& record : meters->records) {
        record.fill(static_cast<float>(k));
      }
      meters->master.fill(static_cast<float>(k));
      meters->layout_id = meters->reported_seq = meters->clip_left = meters->clip_right = k;
      meters->master_clip_bits = static_cast<std::uint32_t>(k);
      share.publish_track_meters(*meters);
      telemetry->values.fill(static_cast<float>(k));
      telemetry->layout_id = telemetry->watch_generation = telemetry->ticket = k;
      telemetry->stale_blocks = static_cast<std::uint32_t>(k);
      share.publish_telemetry(*telemetry);
      // The upper half of the word is the sequence k and the lower half a value derived from it, k
      // x 7, so a reader can check a slot by itself: k = 3 gives 3 above and 21 below.
      log[k % kAuxEndLogEntries] = (k << 32) | ((k * 7) & 0xffff'ffffU);
      share.publish_aux_end_log(log, (k << 32) | ((k * 7) & 0xffff'ffffU));
      share.add_played_frames(128);
    }
    audio_counts = probe.counts();
    audio_done = true;
  });

  bool torn = false;
  std::uint64_t meter_reads = 0;
  std::uint64_t last_meter = 0;
  std::uint64_t last_telemetry = 0;
  MeterSnapshot meters;
  TelemetrySnapshot telemetry;
  for (bool last_round = false; !last_round;) {
    // The flag is loaded before the reads, so once it is seen set, one more full round runs
    // against a finished writer and picks up the last block.
    last_round = audio_done.load();
    if (share.read_meters(meters)) {
      ++meter_reads;
      torn |= !consistent(meters) || meters.layout_id < last_meter;
      last_meter = meters.layout_id;
    }
    if (share.read_telemetry(telemetry)) {
      torn |= telemetry != telemetry_for(telemetry.ticket) || telemetry.ticket < last_telemetry;
      last_telemetry = telemetry.ticket;
      share.acknowledge_telemetry(telemetry.ticket);
    }
    const std::uint64_t head = share.aux_end_head() >> 32;
    // Looks at up to eight of the newest entries: head 20 gives 13 to 20, head 5 gives 1 to 5, and
    // head 0 gives none.
    for (std::uint64_t c = head > 7 ? head - 7 : 1; c <= head; ++c) {
      const std::uint64_t entry = share.aux_end_log_entry(c % kAuxEndLogEntries);
      // The writer may already have reused the slot for a later sequence, so the lower half is
      // checked only when the upper half matches.
      if ((entry >> 32) == c) {
        torn |= (entry & 0xffff'ffffU) != ((c * 7) & 0xffff'ffffU);
      }
    }
  }
  audio.join();

  EXPECT_FALSE(torn);
  EXPECT_GT(meter_reads, 0U);
  EXPECT_EQ(last_meter, kBlocks);  // the final read after the writer finished succeeds
  EXPECT_EQ(share.telemetry_ack(), kBlocks);
  EXPECT_EQ(share.played_frames(), kBlocks * 128);
  EXPECT_EQ(audio_counts, (Counts{0, 0}));
}

TEST(RenderShareConcurrency, AcknowledgementsRaisedFromTwoThreadsEndAtTheMaximum) {
  RenderShare share(48000, 2);
  // One thread takes the even t and the other the odd. Track acknowledgements rise to 49999, while
  // send acknowledgements fall from 50000, so there the maximum is the first value of thread a and
  // the later, smaller ones must not lower it.
  auto raise = [&](std::uint64_t from) {
    for (std::uint64_t t = from; t < 50000; t += 2) {
      share.acknowledge_track_meters(t);
      share.acknowledge_send_meters(50000 - t);
    }
  };
  std::thread a(raise, 0);
  std::thread b(raise, 1);
  a.join();
  b.join();
  EXPECT_EQ(share.track_meter_ack(), 49999U);
  EXPECT_EQ(share.send_meter_ack(), 50000U);
}

// Control requests loops; the audio side applies a request only after the pump adopted
// the previous applied loop; the pump adopts and acknowledges.
TEST(RenderShareConcurrency, LoopRequestsAreAppliedOneHandShakeAtATime) {
  constexpr std::uint64_t kRequests = 2000;
  RenderShare share(48000, 2);
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  Counts audio_counts;
  std::atomic<std::uint64_t> applied_start{0};

  std::thread audio([&] {
    Probe probe;
    std::uint64_t seen_seq = 0;
    std::uint64_t position = 0;
    while (!stop.load()) {
      LoopRegion region;
      std::uint64_t seq = 0;
      ++position;
      // The acknowledgement is tested first, so a new request stays unread while the pump still
      // has to adopt the last applied loop. A sequence already seen is not applied twice.
      if (share.loop_acknowledged() && share.read_loop_request(region, seq) && seq != seen_seq) {
        // Each request keeps end = 2 x start + 1, such as 10 and 21, so a start and an end from
        // different requests break it.
        if (region.end != 2 * region.start + 1) {
          bad = true;
        }
        seen_seq = seq;
        share.publish_applied_loop(AppliedLoop{position, position, region}, seq);
        applied_start = region.start;
      }
    }
    audio_counts = probe.counts();
  });
  std::thread pump([&] {
    std::uint64_t adopted = 0;
    while (!stop.load()) {
      const std::uint64_t applied = share.loop_applied();
      AppliedLoop record;
      // A failed read leaves adopted as it was, and the next round tries again.
      if (applied != adopted && share.read_applied_loop(record)) {
        if (record.region.end != 2 * record.region.start + 1 || record.played_frames != record.position) {
          bad = true;
        }
        adopted = applied;
        share.acknowledge_loop(applied);
      }
    }
  });
  // Requests are posted without waiting, so the audio side may skip some; only the last, with
  // start 2000, is certain to be applied.
  for (std::uint64_t i = 1; i <= kRequests; ++i) {
    share.request_loop(LoopRegion{i, 2 * i + 1});
  }
  while (applied_start.load() != kRequests) {
    std::this_thread::yield();
  }
  stop = true;
  audio.join();
  pump.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(audio_counts, (Counts{0, 0}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
