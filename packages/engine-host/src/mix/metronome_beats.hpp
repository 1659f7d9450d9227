// The transport pump's side of the metronome: new beat-log entries become
// "metronome-beat" events.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "metronome.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::metronome_beats {

inline constexpr std::uint32_t kMaxBeatsPerTick = 8;

// Any thread: {"type": "metronome-beat", "beat": beat, "isDownbeat": beat == 0}.
payload::Payload metronome_beat_event(std::uint16_t beat);

// Pump thread, at start: the head's serial, so earlier beats are never published.
template <class Share>
std::uint32_t current_serial(const Share& share) noexcept {
  return static_cast<std::uint32_t>(share.beat_head() >> 32);
}

// Pump thread: publishes the beats logged since `last` (a beat serial), at most 8,
// oldest first, skipping entries that the audio thread has overwritten meanwhile;
// `last` becomes the head's serial. `share` offers beat_head() (acquire) and
// beat_log_entry(i) (the render share, or a BeatLogShare).
template <class Share>
void publish_metronome_beats(const std::function<void(payload::Payload)>& publish, const Share& share,
                             std::uint32_t& last) {
  const std::uint32_t head = current_serial(share);
  if (head == last) return;
  const std::uint32_t k = std::min<std::uint32_t>(head - last, kMaxBeatsPerTick);
  last = head;
  for (std::uint32_t i = k; i > 0; --i) {
    const std::uint32_t c = head - i + 1;
    const std::uint64_t entry = share.beat_log_entry(c % metronome::kBeatLogEntries);
    if (static_cast<std::uint32_t>(entry >> 32) != c) continue;  // overwritten meanwhile
    publish(metronome_beat_event(static_cast<std::uint16_t>(entry & 0xffffu)));
  }
}

}  // namespace tarvik_engine_host::metronome_beats
