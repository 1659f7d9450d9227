// Send meters: up to 64 track-to-bus send edges, measured like the track meters but
// without a master, and published only while a page watches them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clip_lane.hpp"
#include "meter_ballistics.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::send_meters {

using meter_ballistics::MeterRecord;
using meter_ballistics::MeterSettings;
using meter_ballistics::SharedRecord;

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

struct SendMeterShare {
  std::atomic<std::uint64_t> sequence{0};
  std::array<SharedRecord, meter_ballistics::kSlots> slots;
  std::atomic<std::uint64_t> watch_generation{0};
  std::atomic<std::uint64_t> layout_id{0};
  std::atomic<std::uint64_t> reported_sequence{0};
  std::atomic<std::uint64_t> reported_left{0};
  std::atomic<std::uint64_t> reported_right{0};
  std::atomic<std::uint64_t> ack{0};
};

struct SendMeterSnapshot {
  std::array<MeterRecord, meter_ballistics::kSlots> slots{};
  std::uint64_t watch_generation = 0;
  std::uint64_t layout_id = 0;
  std::uint64_t reported_sequence = 0;
  std::uint64_t reported_left = 0;
  std::uint64_t reported_right = 0;
};

// Any thread: copies the snapshot; false (try again later) while it is being written.
bool read_snapshot(const SendMeterShare& share, SendMeterSnapshot& out) noexcept;

class SendMeters {
 public:
  // Control side: allocates all state.
  SendMeters(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread: adds each clip's send-meter contributions for a chunk (<= 128 frames).
  void fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start, std::size_t frames) noexcept;
  std::span<float> contribute(std::size_t slot, std::size_t frames) noexcept { return slots_.contribute(slot, frames); }
  // Audio thread, once per chunk: measures every slot; the snapshot is written only
  // when `watch_generation` is not 0.
  void measure_chunk(SendMeterShare& share, std::uint64_t layout_id, std::uint64_t watch_generation,
                     std::size_t frames) noexcept;
  void reset() noexcept { slots_.reset(); }

  const meter_ballistics::MeterSlots& slots() const noexcept { return slots_; }

 private:
  meter_ballistics::MeterSlots slots_;
};

}  // namespace tarvik_engine_host::send_meters
