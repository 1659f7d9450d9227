// One connection's transport: position, playing flag and optional loop region, and the
// two events that report it ("clock-correspondence" and "transport-state").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::transport_clock {

// (start seconds, end seconds); any pair is stored, also one with start >= end.
struct LoopRegion {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  bool operator==(const LoopRegion&) const = default;
};

using Events = std::vector<payload::Payload>;

struct TransportClock {
  std::optional<LoopRegion> loop_region;
  double position_seconds = 0.0;
  double return_position_seconds = 0.0;  // where "stop" returns to: the last located position
  std::uint64_t locate_generation = 0;   // counts locates and stops, saturating
  bool playing = false;

  // Owner's thread: moves a playing clock by `seconds`, wrapping inside a loop region
  // whose start is before its end. Refuses negative seconds; a stopped clock is left
  // alone and reports nothing.
  std::expected<Events, HostError> advance(double seconds, double monotonic_ms);

  // Owner's thread: ["clock-correspondence", "transport-state"] from the current state.
  Events publish(double monotonic_ms) const;

  // Owner's thread: the state changes shared by every timeline.
  void play() { playing = true; }
  void pause() { playing = false; }
  void stop();
  std::expected<void, HostError> locate(double seconds);

 private:
  void next_generation();
};

}  // namespace tarvik_engine_host::transport_clock
