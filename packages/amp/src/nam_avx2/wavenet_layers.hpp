// The AVX2 + FMA form's WaveNet layer, in two fused passes over a block: the dilated
// convolution with its bias and input mixin, then the 1x1 with its bias, the residual and the
// head sum. Each group of columns is held in registers for the whole pass, with nothing
// packed or copied. Eigen's general product packs both operands on every call, which for a
// 16 x 16 layer costs as much as the product.
//
// Plain pointers and no Eigen here: this file alone is built with FMA, and an Eigen template
// instantiated in it could stand in, at link time, for the unfused copy the rest of the
// shared object uses. Matrices are column-major; a block is columns of `channels` floats.
#pragma once

namespace tarvik_amp::nam::fused {

// The channel counts the passes serve: the standard (16 then 8) and lighter A1 sizes.
constexpr bool serves_channels(long channels) noexcept { return channels == 8 || channels == 16; }
// Taps a layer may have.
inline constexpr long kMaxKernel = 8;

// z(:, j) = bias + mixin * cond[j] + sum over taps t of taps[t] * in(:, j - dilation * (kernel - 1 - t)),
// for j in [0, n). `in` points at the block's first column, with the history before it;
// `taps` holds `kernel` C x C matrices, the oldest tap first.
void convolve_avx2(long channels, const float* const* taps, long kernel, const float* bias, const float* mixin,
              const float* cond, const float* in, long dilation, float* z, long n) noexcept;

// head(:, j) += z(:, j); out(:, j) = b1 + in(:, j) + w1x1 * z(:, j), for j in [0, n).
void mix_out_avx2(long channels, const float* w1x1, const float* b1, const float* z, const float* in, float* head,
             float* out, long n) noexcept;

}  // namespace tarvik_amp::nam::fused
