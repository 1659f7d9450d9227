// A placed clip's fade gains (the ramps of its fade-in and fade-out) in the AVX2 form
// (placed_clip_avx2.cpp): four frames per step, the baseline's operations in its order, so
// the same bits. Called by placed_clip.cpp when that form is active.
#pragma once

#include <cstddef>

namespace tarvik_engine_host::placed_clip::kernels {

// A clip's level over its frames: at N frames since its start (exact in double),
// float(gain * min(fade-in min(N / fade_in, 1), fade-out min(max(count - N, 0) / fade_out, 1)));
// a fade of 0 frames is none (1).
struct FadeRamp {
  double gain = 1.0;
  double fade_in = 0.0;
  double fade_out = 0.0;
  double count = 0.0;
};

// Audio thread, AVX2: gains[j] for N = first + j, j in [0, frames).
void fade_gains_avx2(const FadeRamp& ramp, double first, float* gains, std::size_t frames) noexcept;

}  // namespace tarvik_engine_host::placed_clip::kernels
