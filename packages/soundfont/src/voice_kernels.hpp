// The voice loop's AVX2 + FMA kernels (voice_kernels_audio_avx2.cpp). Each computes what
// the portable loop beside its caller computes, operation for operation in the same order
// (no fused multiply-add), so both forms give the same samples bit for bit. Declarations
// only here: both forms' files include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik_soundfont::voice_kernels {

// Audio thread: the oscillator's 4-point Hermite reads for `lanes` positions at[] (a
// multiple of 4, at most 64) in a plane of `frames` frames (at least 4): lane j reads the
// frames data[trunc(at[j])..+3] at fraction at[j] - trunc(at[j]) where 0 <= at[j] < limit
// (limit <= frames - 3). Returns the lanes outside that range (bit j), whose value is left
// unspecified for the caller to fold.
std::uint64_t interpolate_avx2(const float* data, std::size_t frames, const double* at, double limit, float* value,
                               std::size_t lanes) noexcept;

// Audio thread: the low-pass biquads of four voices side by side over n samples, lane k
// reading raw[k] and writing out[k][i] = y x ramp[k] (ramp[k] += d[k] after each sample).
// The arrays hold one entry per lane: coefficients b0..a2, history x1..y2 and ramp are
// read and left as the loop ends; flush[k] is set where a flush of y would have changed it.
struct Biquad4 {
  double b0[4], b1[4], b2[4], a1[4], a2[4];
  double x1[4], x2[4], y1[4], y2[4];
  double ramp[4], d[4];
  const float* raw[4];
  float* out[4];
  bool flush[4];
};
void biquad4_avx2(Biquad4& lanes, std::size_t n) noexcept;

// Audio thread: left[i] += out[i] x l and right[i] += out[i] x r, in double, stored as float.
void mix_avx2(const float* out, float* left, float* right, std::size_t n, double l, double r) noexcept;

}  // namespace tarvik_soundfont::voice_kernels
