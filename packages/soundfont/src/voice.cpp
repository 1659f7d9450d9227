/*
 * Builds an idle voice with its lists and scratch planes sized up front, so that later notes can
 * reuse the storage.
 */
#include "voice.hpp"
#include <algorithm>

namespace tarvik_soundfont::voice {

Voice Voice::empty(std::uint32_t voice_id, std::size_t block_size, double sample_rate,
                   std::size_t modulator_capacity) {
  Voice v;
  v.voice_id = voice_id;
  v.modulators.reserve(modulator_capacity);
  v.modulator_values.reserve(std::max<std::size_t>(modulator_capacity, 64));
  // The reservation above is at least 64 entries, so this fill does not reallocate.
  v.modulator_values.assign(64, 0);
  v.raw.assign(block_size, 0.0F);
  v.filtered.assign(block_size, 0.0F);
  const Generators zero{};
  v.volume_envelope = envelopes::VolumeEnvelope::init(zero, 0, sample_rate, 128.0);
  v.modulation_envelope = envelopes::ModulationEnvelope::init(zero, 0, 0.0);
  v.filter.reset(sample_rate);
  return v;
}

}  // namespace tarvik_soundfont::voice
