// The voice loop's AVX2 + FMA kernels (voice_kernels_audio_avx2.cpp). Each computes what
// the portable loop beside its caller computes, operation for operation in the same order
// (a fused multiply-add only where the product is exact), so both forms give the same
// samples bit for bit. Declarations only here: both forms' files include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik_soundfont::voice_kernels {

// The oscillator's walk through a plane for the AVX2 form (see `read_avx2`).
struct Walk {
  const float* data;  // the plane, at least 4 frames (lanes left to the fold read frames 0..3)
  double limit;        // positions in [0, limit) read their four points inside the plane (limit <= frames - 3)
  double step;         // added to the position after each sample
  double cursor;       // the next sample's position; left where the pass stops
  bool looping;
  double loop_start, loop_end;  // looping: a position at or past loop_end moves back by `loop_back`
  double last;                  // not looping: the plane ends at the first position not below last (>= 1)
};

// Audio thread: the oscillator's pass over `lanes` samples (at most 64): position j is the
// cursor's, which then advances by the step (one serial sum, as the portable pass), and
// value[j] its 4-point Hermite read, four lanes per vector (one gather per point), while the
// next lanes' positions are summed. Writes `placed` samples (fewer than lanes when a non-looping plane ended,
// then ended = true), their positions at[] and values value[] (nothing past the last
// placed); returns the lanes whose points lie outside [0, limit) (bit j), whose value is
// left unspecified for the caller to fold.
std::uint64_t read_avx2(Walk& walk, double* at, float* value, std::size_t lanes, std::size_t& placed,
                        bool& ended) noexcept;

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

// Audio thread: out[i] = raw[i] x g, in double, stored as float.
void scale_avx2(const float* raw, float* out, std::size_t n, double g) noexcept;

// Audio thread: left[i] += out[i] x l and right[i] += out[i] x r, in double, stored as float.
void mix_avx2(const float* out, float* left, float* right, std::size_t n, double l, double r) noexcept;

}  // namespace tarvik_soundfont::voice_kernels
