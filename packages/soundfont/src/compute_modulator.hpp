// Modulator evaluation: a voice's generators, the channel's controllers and the voice's
// modulators turned into the modulated generators rendering reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth_channel.hpp"
#include "voice.hpp"

namespace tarvik_soundfont::compute_modulator {

// Audio thread: evaluates modulator `index` of the voice, stores its 16-bit value and
// returns the unreduced result.
double compute_modulator(const synth::Channel& channel, voice::Voice& voice, std::int32_t pitch_wheel,
                         std::size_t index) noexcept;

// Audio thread: rebuilds every modulated generator (16-bit clamp after each modulator,
// limits at the end).
void compute_modulators_full(const synth::Channel& channel, voice::Voice& voice) noexcept;

// Audio thread: refreshes the destinations of the modulators reading one source (base plus
// stored values, limits only).
void compute_modulators_partial(const synth::Channel& channel, voice::Voice& voice, bool is_cc,
                                std::uint16_t source_index) noexcept;

}  // namespace tarvik_soundfont::compute_modulator
