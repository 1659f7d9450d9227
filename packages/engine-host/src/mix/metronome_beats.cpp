/*
 * Builds the event payload that announces one metronome beat, with beat 0 marked as the downbeat.
 */
#include "metronome_beats.hpp"

namespace tarvik_engine_host::metronome_beats {

payload::Payload metronome_beat_event(std::uint16_t beat) {
  return payload::Payload::object(
      {{"type", "metronome-beat"}, {"beat", static_cast<double>(beat)}, {"isDownbeat", beat == 0}});
}

}  // namespace tarvik_engine_host::metronome_beats
