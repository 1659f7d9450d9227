// Audio thread: note off (first in, first out per key; sustain; the mono re-trigger).
#include "synth.hpp"

namespace tarvik_soundfont::synth {

void Synth::note_off(std::uint8_t channel, std::uint8_t key) noexcept {
  if (channel >= kChannels || key >= 128) return;
  Channel& ch = channels[channel];
  // The kill resets both counters of the key, so this path leaves before the counting below.
  if (ch.drum && ch.drum_keys[key].note_off_kills) {
    kill_note(channel, key);
    return;
  }
  ch.keys_down[key] = false;
  // Notes pair off in order: two note ons of a key stamp their voices 0 and 1, the first note off
  // releases 0 and the second 1. The off count never passes the on count here.
  const std::uint32_t s = ch.note_off_counts[key];
  if (s < ch.note_on_counts[key]) ch.note_off_counts[key] = s + 1;
  if (ch.voice_count != 0) {
    const bool hold = ch.controllers[64] >= 8192 && ch.poly_mode;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
      voice::Voice& v = voices[i];
      if (!v.active || v.channel != channel) continue;
      ++seen;
      if (v.key != key || v.note_sequence != s || v.in_release) continue;
      if (hold) {
        v.sustained = true;
      } else {
        release_voice(v);
      }
    }
  }
  if (!ch.poly_mode) {
    int highest = -1;
    for (int k = 127; k >= 0; --k) {
      if (ch.keys_down[static_cast<std::size_t>(k)]) {
        highest = k;
        break;
      }
    }
    // The released key is already cleared, so the search finds another held key. It sounds again
    // only if the released key was the one playing, with the last velocity and without raising its
    // note count.
    if (highest < 0) {
      ch.mono_key = -1;
    } else if (ch.mono_key == key) {
      note_on_with(channel, static_cast<std::uint8_t>(highest), ch.mono_velocity, false, std::nullopt);
    }
  }
}

}  // namespace tarvik_soundfont::synth
