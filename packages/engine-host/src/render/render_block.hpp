// One block of output on the real-time audio thread (or an offline render's worker):
// takes the transport and program changes posted in the render share, plays the current
// render program from the render state's position into an interleaved buffer, and
// publishes what it did (played frames, meters, metronome beats, ended aux auditions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "render.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::render {

// Effect buses, instruments and meter scratches take spans of at most this many frames.
inline constexpr std::size_t kMaxSpanFrames = 128;

// Audio thread: renders ⌊sample_count / channels⌋ whole frames into `buffer`
// (interleaved, `sample_count` samples overwritten; at most `buffer.size()`), with the
// device's current output latency in frames. Never blocks, allocates or frees.
void render_block_at_latency_frames(render_share::RenderShare& share, RenderState& state, std::span<float> buffer,
                                    std::size_t sample_count, std::uint64_t latency_frames) noexcept;

}  // namespace tarvik_engine_host::render
