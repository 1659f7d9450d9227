// Track meters: the master output plus 64 track and bus slots, measured on the audio
// thread from the output chunk and the per-slot scratch, published 60 times per second
// of rendered audio with a clip report that is delivered at least once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "clip_lane.hpp"
#include "instrument_mix.hpp"
#include "meter_ballistics.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::track_meters {

using meter_ballistics::MeterRecord;
using meter_ballistics::MeterSettings;

// One publication: 64 slot records, the master record, the layout measured against and
// the clip report (sequence 0: none; slot masks; master bits 1 left, 2 right). It is the
// render share's own record, so publishing is one copy into the share.
using TrackMeterSnapshot = render_share::MeterSnapshot;
static_assert(meter_ballistics::kSlots == render_share::kMeterSlots);

// Where the snapshots go: the render share (its sequence-counted record and the
// acknowledgement word that the pump raises once a clip report was delivered).
class TrackMeterSink {
 public:
  // Audio thread: the acknowledgement word (acquire).
  virtual std::uint64_t track_meter_ack() const noexcept = 0;
  // Audio thread: writes the snapshot under the record's sequence counter.
  virtual void publish_track_meters(const TrackMeterSnapshot& snapshot) noexcept = 0;

 protected:
  ~TrackMeterSink() = default;
};

class TrackMeters {
 public:
  // Control side, before the device starts and on a rate change: allocates all state.
  TrackMeters(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread: adds each clip's track-meter contributions for a chunk of at most
  // 128 frames.
  void fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                          std::size_t frames) noexcept;
  // Audio thread: the contribution contract for other producers (see MeterSlots).
  std::span<float> contribute(std::size_t slot, std::size_t frames) noexcept {
    return slots_.contribute(slot, frames);
  }
  // Audio thread: the same contract as the instrument renderers' tap scratch (slot s at
  // s * 256, zeroed and marked on its first contribution in a chunk).
  instrument_mix::TapScratch instrument_tap_scratch() noexcept {
    return {std::span<float>(slots_.scratch_), &slots_.dirty_};
  }
  // Audio thread, once per chunk: measures the master from the output chunk (channels
  // 0 and 1; channel 0 twice for a mono buffer) and every slot from the scratch, and
  // publishes when an interval completes.
  void measure_aligned(TrackMeterSink& share, std::uint64_t layout_id, std::span<const float> buffer,
                       std::size_t sample_count, std::size_t buffer_channels, std::size_t frames) noexcept;
  // Audio thread: master and slots reset, clip report cleared.
  void reset() noexcept;

  const meter_ballistics::StereoMeterBallistics& master() const noexcept { return master_; }
  const meter_ballistics::MeterSlots& slots() const noexcept { return slots_; }

 private:
  meter_ballistics::StereoMeterBallistics master_;
  meter_ballistics::MeterSlots slots_;
  TrackMeterSnapshot snapshot_;  // filled at each publication
};

}  // namespace tarvik_engine_host::track_meters
