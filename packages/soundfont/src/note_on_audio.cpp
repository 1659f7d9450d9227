// Audio thread: note on, voice allocation and stealing, and the kill of a key.
#include <algorithm>
#include <cmath>

#include "compute_modulator.hpp"
#include "portamento.hpp"
#include "synth.hpp"

namespace tarvik_soundfont::synth {

void Synth::note_on_prepared(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity,
                             std::span<const resolver::RecipeInputs> recipes) noexcept {
  note_on_with(channel, key, velocity, true, recipes);
}

// Takes the first free slot, otherwise the voice with the lowest priority. With no slots at all it
// returns voices.size(), which note_on_with recognises as out of range.
std::size_t Synth::choose_voice() noexcept {
  for (std::size_t i = 0; i < voice_slots; ++i) {
    if (!voices[i].active) return i;
  }
  if (voice_slots == 0) return voices.size();
  // Priorities are worked out once per time step and reused by later steals in that step.
  if (priority_time != current_time) {
    for (std::size_t i = 0; i < voice_slots; ++i) {
      voice::Voice& v = voices[i];
      // The lowest score is stolen first. A releasing melodic voice at velocity 100, in state 4
      // with attenuation 200, scores -10 + 4 - 4 - 1 = -11; a held drum voice at velocity 100 in
      // state 2 with no attenuation scores 5 + 4 - 2 = 7.
      v.steal_priority = (channels[v.channel].drum ? 5.0 : 0.0) - (v.in_release ? 10.0 : 0.0) +
                         static_cast<double>(v.velocity) / 25.0 - static_cast<double>(v.volume_envelope.state) +
                         v.volume_envelope.attenuation / -200.0;
    }
    priority_time = current_time;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < voice_slots; ++i) {
    // The strict comparison leaves ties to the lower slot.
    if (voices[i].steal_priority < voices[best].steal_priority) best = i;
  }
  return best;
}

void Synth::note_on_with(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, bool count,
                         std::optional<std::span<const resolver::RecipeInputs>> recipes) noexcept {
  if (channel >= kChannels) return;
  // 1. Velocity 0 is a note off.
  if (velocity == 0) {
    note_off(channel, key);
    return;
  }
  Channel& ch = channels[channel];
  // 2.
  if (!ch.preset || key >= 128) return;
  // 3. Portamento.
  std::int16_t from_key = -1;
  double duration = 0.0;
  // Controllers hold 14-bit values, so dividing by 128 gives back 0..127.
  const int p = ch.controllers[5] / 128;
  if ((ch.portamento_pending || ch.controllers[65] >= 8192) && p >= 1 && ch.portamento_key >= 0 &&
      ch.portamento_key != key && !ch.drum) {
    from_key = ch.portamento_key;
    // The glide time grows with the distance: 12 semitones take 12/40 of seconds(p).
    duration = portamento::seconds(p) / 40.0 * std::abs(static_cast<int>(key) - ch.portamento_key);
    ch.portamento_pending = false;
  }
  // 4.
  ch.portamento_key = key;
  ch.keys_down[key] = true;
  // 5. Mono mode.
  if (!ch.poly_mode) {
    if (ch.mono_key >= 0 && ch.mono_key != key) kill_note(channel, static_cast<std::uint8_t>(ch.mono_key));
    ch.mono_key = key;
    ch.mono_velocity = velocity;
  }
  // 6. Recipes.
  std::span<const resolver::RecipeInputs> list;
  if (recipes) {
    list = *recipes;
  } else {
    // Tuning shifts the key before resolution and the sum is cut to a whole key: 60 with a tuning
    // of 1.5 resolves 61. Outside 0..127 the list stays empty.
    const double k = static_cast<double>(key) + ch.tuning_semitones;
    if (k >= 0.0 && k <= 127.0) {
      list = mono_.resolve(*bank, presets[*ch.preset].preset_index, static_cast<std::uint8_t>(k), velocity,
                           static_cast<std::uint32_t>(sample_rate));
    }
  }
  // 7. Drum key parameters.
  double level = 1.0;
  double pitch = 0.0;
  double pan_override = 0.0;
  std::uint16_t drum_class = 0;
  if (ch.drum) {
    const DrumKeyParams& d = ch.drum_keys[key];
    if (!d.receive_note_on) return;
    pitch = d.pitch_cents;
    level = d.level;
    drum_class = d.exclusive_class;
    const double q = d.pan - 64.0;
    // A drum pan of 64 or 0 sets no override.
    if (q != 0.0 && q != -64.0) {
      const double cc10 = static_cast<double>(ch.controllers[10]) / 128.0 - 64.0;
      // The key's pan is shifted by the channel's: pan 96 with a centred controller 10 gives 32/63
      // of 500, about 254.
      pan_override = std::clamp(q + cc10, -63.0, 63.0) / 63.0 * 500.0;
      // Zero means no override further down, so an exact centre is stored as 1.
      if (pan_override == 0.0) pan_override = 1.0;
    }
  }
  // 8. Note sequence.
  const std::uint32_t s = ch.note_on_counts[key];
  if (count) ch.note_on_counts[key] = s + 1;
  // 9. One voice per recipe.
  for (const resolver::RecipeInputs& recipe : list) {
    const std::size_t index = choose_voice();
    if (index >= voice_slots) continue;  // no voice in use at all (voice cap 0)
    voice::Voice& v = voices[index];
    // An infinite priority keeps a slot just taken from being chosen again while a finite one
    // exists, until priorities are next recomputed.
    v.steal_priority = std::numeric_limits<double>::infinity();
    const auto sample = plane(recipe.sample_index);
    if (!sample) continue;
    v.begin_setup(recipe, channel, key, s, current_time);
    if (drum_class != 0) v.exclusive_class = drum_class;
    // Overrides replace the generators before the modulators are computed below, and the final pan
    // is read from the modulated values after that.
    if (ch.overrides_present) {
      for (std::size_t g = 0; g < ch.generator_overrides.size(); ++g) {
        if (ch.generator_overrides[g] != kUnsetOverride) v.generators[g] = ch.generator_overrides[g];
      }
    }
    // Exclusive class: cut the class's older voices of this channel.
    if (v.exclusive_class != 0 && ch.poly_mode) {
      std::size_t cuts = 0;
      for (std::size_t i = 0; i < voice_slots && cuts < ch.voice_count; ++i) {
        voice::Voice& o = voices[i];
        if (o.voice_id == v.voice_id || !o.active || o.channel != channel || o.exclusive_class != v.exclusive_class ||
            !o.started) {
          continue;
        }
        o.release_override = static_cast<std::int16_t>(-2320);
        o.in_release = false;
        // A cut voice sounds for at least 0.07 s: started at 1.00 and cut at 1.02, its release
        // time is 1.07.
        o.release_time = std::max(current_time, o.start_time + 0.07);
        ++cuts;
      }
    }
    compute_modulator::compute_modulators_full(ch, v);
    v.finish_setup(recipe, *sample, current_time, sample_rate);
    v.portamento_from_key = from_key;
    v.portamento_duration = duration;
    v.pan_override = pan_override;
    v.key_level = level;
    v.key_pitch_cents = pitch;
    v.pan = std::clamp(pan_override != 0.0 ? pan_override : static_cast<double>(v.modulated[17]), -500.0, 500.0);
  }
  // 10.
  ch.voice_count += list.size();
}

// Clearing both counts makes the key's next note start again at sequence 0. Voices are not stopped
// here but given a very short release, due no sooner than 0.03 s after their start.
void Synth::kill_note(std::uint8_t channel, std::uint8_t key) noexcept {
  if (channel >= kChannels || key >= 128) return;
  Channel& ch = channels[channel];
  ch.note_on_counts[key] = 0;
  ch.note_off_counts[key] = 0;
  if (ch.voice_count == 0) return;
  std::size_t seen = 0;
  // The scan stops once as many active voices of the channel were seen as it counts, sparing the
  // remaining slots.
  for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
    voice::Voice& v = voices[i];
    if (!v.active || v.channel != channel) continue;
    ++seen;
    if (v.key != key) continue;
    v.release_override = static_cast<std::int16_t>(-12000);
    v.in_release = false;
    v.release_time = std::max(current_time, v.start_time + 0.03);
  }
}

}  // namespace tarvik_soundfont::synth
