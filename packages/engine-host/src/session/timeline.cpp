/*
 * Puts the transport operations in front of one shared clock: each changes the clock's state and
 * then returns the events the clock publishes for the time passed in. Publishing comes after the
 * change, so the events are built from the new state. Syncing the loop region is the silent
 * exception.
 */
#include "timeline.hpp"

namespace tarvik_engine_host::timeline {

// Each operation takes the monotonic time first, before the clock changes.

Events SteppedTimeline::play(const clock::MonotonicClock& clock) {
  const double ms = clock.elapsed_ms();
  clock_.play();
  return clock_.publish(ms);
}

Events SteppedTimeline::pause(const clock::MonotonicClock& clock) {
  const double ms = clock.elapsed_ms();
  clock_.pause();
  return clock_.publish(ms);
}

Events SteppedTimeline::stop(const clock::MonotonicClock& clock) {
  const double ms = clock.elapsed_ms();
  clock_.stop();
  return clock_.publish(ms);
}

std::expected<Events, HostError> SteppedTimeline::locate(const clock::MonotonicClock& clock, double seconds) {
  const double ms = clock.elapsed_ms();
  // A refused position returns the clock's error and publishes nothing.
  if (auto moved = clock_.locate(seconds); !moved) return std::unexpected(std::move(moved.error()));
  return clock_.publish(ms);
}

Events SteppedTimeline::set_loop_region(std::optional<LoopRegion> region, const clock::MonotonicClock& clock) {
  const double ms = clock.elapsed_ms();
  clock_.loop_region = region;
  return clock_.publish(ms);
}

// Stores the region as set_loop_region does, but reads no time and yields no events, so a caller
// that needs the change announced has to use the other one.
void SteppedTimeline::sync_loop_region(std::optional<LoopRegion> region) { clock_.loop_region = region; }

std::expected<Events, HostError> SteppedTimeline::advance(const clock::MonotonicClock& clock, double seconds) {
  const double ms = clock.elapsed_ms();
  // The clock builds the events itself here, so there is no separate publish, and its error
  // reaches the caller unchanged.
  return clock_.advance(seconds, ms);
}

bool SteppedTimeline::is_playing() const { return clock_.playing; }

}  // namespace tarvik_engine_host::timeline
