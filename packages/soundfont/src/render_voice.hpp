// Rendering one active voice for one chunk of the synthesiser's block.
#pragma once

#include <span>

#include "synth_channel.hpp"
#include "voice.hpp"

namespace tarvik_soundfont::render_voice {

// Audio thread: renders n = min(left.size(), right.size(), block size) frames of `voice`
// (active voices only) and adds them into both planes. `time`: synthesiser seconds at the
// chunk's start.
void render_voice(const synth::Channel& channel, voice::Voice& voice, std::span<float> left,
                  std::span<float> right, double time, double sample_rate) noexcept;

// The same work in three stages, so that a block can run the filters of several voices
// side by side (their recursions are independent) and still mix voices in order:
// `begin_chunk` runs everything up to the filter (frames as `render_voice` counts them),
// `filter_chunks` runs the pending filters of up to kFilterLanes voices, `mix_chunk` adds a
// voice's filtered plane into both planes. Audio thread.
inline constexpr std::size_t kFilterLanes = 4;
void begin_chunk(const synth::Channel& channel, voice::Voice& voice, std::size_t frames, double time,
                 double sample_rate) noexcept;
void filter_chunks(std::span<voice::Voice* const> voices) noexcept;
void mix_chunk(voice::Voice& voice, std::span<float> left, std::span<float> right) noexcept;

}  // namespace tarvik_soundfont::render_voice
