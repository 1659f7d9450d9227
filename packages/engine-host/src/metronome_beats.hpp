// The transport pump's side of the metronome: new beat-log entries become
// "metronome-beat" events.
#pragma once

#include <cstdint>
#include <functional>

#include "metronome.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::metronome_beats {

inline constexpr std::uint32_t kMaxBeatsPerTick = 8;

// Any thread: {"type": "metronome-beat", "beat": beat, "isDownbeat": beat == 0}.
payload::Payload metronome_beat_event(std::uint16_t beat);

// Pump thread: publishes the beats logged since `last` (a beat serial), at most 8,
// oldest first, skipping entries that the audio thread has overwritten meanwhile;
// `last` becomes the head's serial.
void publish_metronome_beats(const std::function<void(payload::Payload)>& publish,
                             const metronome::BeatLogShare& share, std::uint32_t& last);

// Pump thread, at start: the head's serial, so earlier beats are never published.
std::uint32_t current_serial(const metronome::BeatLogShare& share) noexcept;

}  // namespace tarvik_engine_host::metronome_beats
