// The equaliser's run of bands as a diagonal: at step t band b filters frame t - b, so the
// bands of one step are independent of each other and only wait on the step before. The
// steps where every band is busy have an AVX2 form (eq_biquad_audio_avx2.cpp), two bands
// (four channels) per vector, with the baseline's arithmetic in the baseline's order and
// so the same bits (no FMA: the bands are checked bit for bit against a reference).
#pragma once

#include <cstddef>

#include "eq_biquad.hpp"

namespace tarvik_engine_host::eq_biquad::kernels {

// A run's coefficients, states and hand-overs, index 2 b + c for band b and channel c (0
// left, 1 right); each band's coefficients appear twice (once per channel), widened. Past
// the last band (index 2 bands and up) everything is 0: the AVX2 form runs an odd count's
// last band beside a spare one.
struct BandRun {
  std::size_t bands = 0;  // 1..kRunBands
  alignas(32) double b0[2 * kRunBands] = {};
  alignas(32) double b1[2 * kRunBands] = {};
  alignas(32) double b2[2 * kRunBands] = {};
  alignas(32) double a1[2 * kRunBands] = {};
  alignas(32) double a2[2 * kRunBands] = {};
  alignas(32) double z1[2 * kRunBands] = {};
  alignas(32) double z2[2 * kRunBands] = {};
  // in[2 b + c]: what band b takes at the next step (band 0: the next frame; band b > 0:
  // band b - 1's latest output); in[2 bands + c]: the last band's latest output.
  alignas(32) float in[2 * kRunBands + 4] = {};
};

// Audio thread, AVX2: steps [first, last) of the diagonal over interleaved stereo
// `samples`, every band busy (bands - 1 <= first): band 0 takes frame t, the last band
// yields frame t - (bands - 1) in place.
void busy_steps_avx2(BandRun& run, float* samples, std::size_t first, std::size_t last) noexcept;

}  // namespace tarvik_engine_host::eq_biquad::kernels
