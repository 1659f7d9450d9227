// Audio thread: the synthesiser's block render and the voice scans shared by its channel
// operations.
#include <algorithm>
#include <array>

#include "compute_modulator.hpp"
#include "render_voice.hpp"
#include "synth.hpp"

namespace tarvik_soundfont::synth {
namespace {

// Voices staged at once in a block's chunk.
constexpr std::size_t kRenderWindow = 16;

}  // namespace

void Synth::render_block(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t frames = std::min(left.size(), right.size());
  const std::size_t block = std::max<std::size_t>(block_size, 1);
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    const std::span<float> l = left.subspan(at, n);
    const std::span<float> r = right.subspan(at, n);
    std::fill(l.begin(), l.end(), 0.0F);
    std::fill(r.begin(), r.end(), 0.0F);
    for (Channel& ch : channels) ch.voice_count = 0;
    // Voices are staged in order through a small window: their filters run side by side
    // in groups, their planes are mixed in voice order (the sums stay as a voice-by-voice
    // render gives them).
    std::array<voice::Voice*, kRenderWindow> window{};
    std::size_t held = 0;
    std::size_t filters = 0;
    const auto drain = [&]() noexcept {
      render_voice::filter_chunks(std::span<voice::Voice* const>(window.data(), held));
      for (std::size_t w = 0; w < held; ++w) render_voice::mix_chunk(*window[w], l, r);
      held = 0;
      filters = 0;
    };
    for (std::size_t i = 0; i < voice_slots; ++i) {
      voice::Voice& v = voices[i];
      if (!v.active) continue;
      Channel& ch = channels[v.channel];
      render_voice::begin_chunk(ch, v, n, current_time, sample_rate);
      ++ch.voice_count;
      if (v.chunk_stage == 0) continue;
      window[held++] = &v;
      if (v.chunk_stage == 2) ++filters;
      if (filters == render_voice::kFilterLanes || held == window.size()) drain();
    }
    drain();
    frames_rendered += n;
    current_time += static_cast<double>(n) / sample_rate;
  }
}

std::size_t Synth::active_voices() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < voice_slots; ++i) n += voices[i].active ? 1 : 0;
  return n;
}

void Synth::release_voice(voice::Voice& v) const noexcept {
  v.release_time = std::max(current_time, v.start_time + 0.03);
}

void Synth::recompute_for_source(Channel& ch, bool is_cc, std::uint16_t index) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
    voice::Voice& v = voices[i];
    if (!v.active || v.channel != ch.number) continue;
    ++seen;
    compute_modulator::compute_modulators_partial(ch, v, is_cc, index);
  }
}

void Synth::clear_keys(Channel& ch) noexcept {
  ch.keys_down.fill(false);
  ch.note_on_counts.fill(0);
  ch.note_off_counts.fill(0);
}

}  // namespace tarvik_soundfont::synth
