// Track meters: the master output plus 64 track and bus slots, measured on the audio
// thread from the output chunk and the per-slot scratch, published 60 times per second
// of rendered audio into a sequence-counted snapshot with a clip report.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "clip_lane.hpp"
#include "meter_ballistics.hpp"

namespace tarvik_engine_host::track_meters {

using meter_ballistics::MeterRecord;
using meter_ballistics::MeterSettings;
using meter_ballistics::SharedRecord;

// The shared record that the audio thread writes and the pump reads (part of the
// render share). Writer: counter odd, fields, counter even; a reader keeps its copy
// only if the counter was even before and unchanged after.
struct TrackMeterShare {
  std::atomic<std::uint64_t> sequence{0};
  std::array<SharedRecord, meter_ballistics::kSlots> slots;
  SharedRecord master;
  std::atomic<std::uint64_t> layout_id{0};
  std::atomic<std::uint64_t> reported_sequence{0};
  std::atomic<std::uint64_t> reported_left{0};
  std::atomic<std::uint64_t> reported_right{0};
  std::atomic<std::uint8_t> reported_master{0};
  // Raised (atomic maximum) by the consumer to a report's sequence once delivered.
  std::atomic<std::uint64_t> ack{0};
};

struct TrackMeterSnapshot {
  std::array<MeterRecord, meter_ballistics::kSlots> slots{};
  MeterRecord master;
  std::uint64_t layout_id = 0;
  std::uint64_t reported_sequence = 0;
  std::uint64_t reported_left = 0;
  std::uint64_t reported_right = 0;
  std::uint8_t reported_master = 0;
};

// Any thread: copies the snapshot; false (try again later) while it is being written.
bool read_snapshot(const TrackMeterShare& share, TrackMeterSnapshot& out) noexcept;

class TrackMeters {
 public:
  // Control side, before the device starts and on a rate change: allocates all state.
  TrackMeters(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread: adds each clip's track-meter contributions for a chunk of at most
  // 128 frames.
  void fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start, std::size_t frames) noexcept;
  // Audio thread: the contribution contract for other producers (see MeterSlots).
  std::span<float> contribute(std::size_t slot, std::size_t frames) noexcept { return slots_.contribute(slot, frames); }
  // Audio thread, once per chunk: measures the master from the output chunk (channels
  // 0 and 1; channel 0 twice for a mono buffer) and every slot from the scratch, and
  // publishes when an interval completes.
  void measure_aligned(TrackMeterShare& share, std::uint64_t layout_id, std::span<const float> buffer,
                       std::size_t sample_count, std::size_t buffer_channels, std::size_t frames) noexcept;
  // Audio thread: master and slots reset, clip report cleared.
  void reset() noexcept;

  const meter_ballistics::StereoMeterBallistics& master() const noexcept { return master_; }
  const meter_ballistics::MeterSlots& slots() const noexcept { return slots_; }

 private:
  void publish(TrackMeterShare& share, std::uint64_t layout_id) noexcept;

  meter_ballistics::StereoMeterBallistics master_;
  meter_ballistics::MeterSlots slots_;
};

}  // namespace tarvik_engine_host::track_meters
