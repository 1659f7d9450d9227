// Send meters: up to 64 track-to-bus send edges, measured like the track meters but
// without a master, and published only while a page watches them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clip_lane.hpp"
#include "instrument_mix.hpp"
#include "meter_ballistics.hpp"
#include "render_share.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::send_meters {

using meter_ballistics::MeterRecord;
using meter_ballistics::MeterSettings;

struct SendMeterEdge {
  std::string track_id;
  std::string bus_id;
  bool operator==(const SendMeterEdge&) const = default;
};

inline constexpr std::size_t kSendMeterCapacity = 64;

struct SendMeterLayout {
  std::vector<SendMeterEdge> edges;  // slot i belongs to edge i
  std::uint64_t generation = 0;      // supplied by the installer
  std::uint64_t dropped = 0;         // edges past the 64th

  // Connection thread: the edges from non-master senders to tracks declared with kind
  // "bus", in track and send order, exact pairs once. "enabled" is not consulted.
  static SendMeterLayout from_tracks(std::span<const payload::Payload> tracks, std::uint64_t generation);
};

// One publication, the render share's own record (publishing is one copy into the share).
using SendMeterSnapshot = render_share::SendSnapshot;

// Where the snapshots go (the render share's send-meter record and acknowledgement).
class SendMeterSink {
 public:
  // Audio thread: the acknowledgement word (acquire).
  virtual std::uint64_t send_meter_ack() const noexcept = 0;
  // Audio thread: writes the snapshot under the record's sequence counter.
  virtual void publish_send_meters(const SendMeterSnapshot& snapshot) noexcept = 0;

 protected:
  ~SendMeterSink() = default;
};

class SendMeters {
 public:
  // Control side: allocates all state.
  SendMeters(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread: adds each clip's send-meter contributions for a chunk (<= 128 frames).
  void fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                          std::size_t frames) noexcept;
  // Audio thread: the contribution contract for other producers (see MeterSlots).
  std::span<float> contribute(std::size_t slot, std::size_t frames) noexcept {
    return slots_.contribute(slot, frames);
  }
  // Audio thread, once per chunk: measures every slot; the snapshot is written only
  // when `watch_generation` is not 0.
  void measure_chunk(SendMeterSink& share, std::uint64_t layout_id, std::uint64_t watch_generation,
                     std::size_t frames) noexcept;
  // Audio thread: the same contract as the instrument renderers' tap scratch (slot s at
  // s * 256, zeroed and marked on its first contribution in a chunk).
  instrument_mix::TapScratch instrument_tap_scratch() noexcept {
    return {std::span<float>(slots_.scratch_), &slots_.dirty_};
  }
  void reset() noexcept { slots_.reset(); }

  const meter_ballistics::MeterSlots& slots() const noexcept { return slots_; }

 private:
  meter_ballistics::MeterSlots slots_;
  SendMeterSnapshot snapshot_;
};

}  // namespace tarvik_engine_host::send_meters
