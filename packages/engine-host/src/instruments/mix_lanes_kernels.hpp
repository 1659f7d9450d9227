// The mix lanes' AVX2 form (mix_lanes_audio_avx2.cpp): four frames per step, the
// baseline's operations in its order (products and sums in double, one rounding to float
// per sample, no FMA), so the same bits. Called by mix_lanes_audio.cpp when that form is
// active.
#pragma once

#include <cstddef>

#include "mix_lanes.hpp"

namespace tarvik_engine_host::mix_lanes::kernels {

// Audio thread, AVX2: mix_lanes::add_planar.
void add_planar_avx2(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                     NonFinite non_finite, float* out, std::size_t frames) noexcept;

// Audio thread, AVX2: mix_lanes::add_interleaved.
void add_interleaved_avx2(const Matrix& m, float gain, NonFinite non_finite, const float* in, float* out,
                          std::size_t frames) noexcept;

}  // namespace tarvik_engine_host::mix_lanes::kernels
