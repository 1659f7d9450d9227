/*
 * Moves one connection's play position and turns its state into event payloads. Only advancing a
 * playing clock ends in publish here; stop and locate change the state without reporting it, and
 * both count up the generation so that a jump can be told from ordinary progress.
 */
#include "transport_clock.hpp"

#include <cmath>
#include <limits>

namespace tarvik_engine_host::transport_clock {

using payload::Payload;

std::expected<Events, HostError> TransportClock::advance(double seconds, double monotonic_ms) {
  if (seconds < 0.0) return std::unexpected(HostError::message("Advance must be non-negative"));
  // Tested after the sign, so a negative step is refused even on a stopped clock.
  if (!playing) return Events{};
  position_seconds += seconds;
  if (loop_region) {
    const double s = loop_region->start_seconds;
    const double e = loop_region->end_seconds;
    // The distance from the loop start is taken modulo the loop length, so one long step may pass
    // the loop several times: in a loop from 2 to 6, position 15 becomes 2 + fmod(13, 4) = 3.
    // Landing exactly on the end gives the start.
    if (s < e && position_seconds >= e) position_seconds = s + std::fmod(position_seconds - s, e - s);
  }
  return publish(monotonic_ms);
}

Events TransportClock::publish(double monotonic_ms) const {
  Events events;
  events.reserve(2);
  events.push_back(Payload::object({{"type", "clock-correspondence"},
                                    {"engineTimeAnchorSeconds", position_seconds},
                                    {"engineMonotonicTimeAnchorMs", monotonic_ms},
                                    {"rate", playing ? 1 : 0}}));
  Payload loop = loop_region ? Payload::object({{"startSeconds", loop_region->start_seconds},
                                                {"endSeconds", loop_region->end_seconds}})
                             : Payload(nullptr);
  events.push_back(Payload::object(
      {{"type", "transport-state"},
       {"state", Payload::object({{"isPlaying", playing},
                                  {"positionSeconds", position_seconds},
                                  {"loopRegion", std::move(loop)}})}}));
  return events;
}

void TransportClock::stop() {
  playing = false;
  // Unlike pause, which keeps the position, this goes back to the position set by the last locate.
  position_seconds = return_position_seconds;
  next_generation();
}

std::expected<void, HostError> TransportClock::locate(double seconds) {
  if (seconds < 0.0) return std::unexpected(HostError::message("Position must be non-negative"));
  position_seconds = seconds;
  return_position_seconds = seconds;
  next_generation();
  return {};
}

void TransportClock::next_generation() {
  if (locate_generation != std::numeric_limits<std::uint64_t>::max()) ++locate_generation;
}

}  // namespace tarvik_engine_host::transport_clock
