// The mix lanes: a stereo signal added through a 2x2 matrix and a gain into an interleaved
// stereo destination, the one sum behind the clip lanes, the instrument renderers' output,
// the effect buses' distribution and the meter taps. Per frame, in 64-bit floats:
// left = (m00 L + m01 R) g and right = (m10 L + m11 R) g, each added to its sample and the
// sum rounded to float. These run in the active processor form (mix_lanes_kernels.hpp);
// both forms give the same bits (the same operations in the same order, no FMA).
#pragma once

#include <cstddef>

namespace tarvik_engine_host::mix_lanes {

// Row-major: left from channel 0, left from channel 1, right from channel 0, right from
// channel 1 (widened to double for the sums).
struct Matrix {
  float m00 = 0.0F;
  float m01 = 0.0F;
  float m10 = 0.0F;
  float m11 = 0.0F;
};

// What the sums do with a contribution that is not finite: add it; add 0 in its place;
// add 0 to both channels of a frame where either contribution is not finite.
enum class NonFinite : unsigned char { add, zero, zero_frame };

// Audio thread: adds `frames` frames of the planes `left` and `right` through `m` to the
// interleaved stereo `out` (2 floats per frame). Frame i takes the gain `gains[i]`, or
// `gain` when `gains` is null. `non_finite` says what a contribution that is not finite
// adds.
void add_planar(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                NonFinite non_finite, float* out, std::size_t frames) noexcept;

// Audio thread: adds `frames` frames of the interleaved stereo `in` through `m` and `gain`
// to the interleaved stereo `out` (which must not overlap `in`), with the same rule for
// non-finite contributions.
void add_interleaved(const Matrix& m, float gain, NonFinite non_finite, const float* in, float* out,
                     std::size_t frames) noexcept;

}  // namespace tarvik_engine_host::mix_lanes
