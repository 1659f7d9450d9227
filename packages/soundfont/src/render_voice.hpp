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

}  // namespace tarvik_soundfont::render_voice
