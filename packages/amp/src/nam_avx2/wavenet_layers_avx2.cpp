// Audio thread: the fused WaveNet layer passes of the AVX2 + FMA form (see wavenet_layers.hpp).
// No allocation, no lock; every loop bound is the block's.
#include <immintrin.h>

#include "wavenet_layers.hpp"

namespace tarvik_amp::nam::fused {

namespace {

// Columns held at once: 8 accumulators of 8 floats, leaving registers for the weights.
template <long C>
inline constexpr long kColumns = C == 16 ? 4 : 8;

// acc(:, c) += w * x(:, c) for the B columns of x, each of C floats: per input channel k,
// column k of w (V vectors) times x(k, c) broadcast.
template <long C, long B>
[[gnu::always_inline]] inline void add_product(__m256 (&acc)[B][C / 8], const float* w, const float* x) noexcept {
  // V is the number of 8-float vectors in a column: 2 for 16 channels, 1 for 8. With 16 channels
  // and 4 columns the loop needs 8 accumulators, 2 weight vectors and 1 broadcast, 11 of the 16
  // AVX registers.
  constexpr long V = C / 8;
#pragma GCC unroll 16
  for (long k = 0; k < C; ++k) {
    __m256 wk[V];
#pragma GCC unroll 2
    // Each weight column is loaded once and reused for all B columns of x. The loads are
    // unaligned, so the matrices need no special alignment.
    for (long v = 0; v < V; ++v) wk[v] = _mm256_loadu_ps(w + k * C + 8 * v);
#pragma GCC unroll 8
    for (long c = 0; c < B; ++c) {
      const __m256 s = _mm256_broadcast_ss(x + c * C + k);
#pragma GCC unroll 2
      for (long v = 0; v < V; ++v) acc[c][v] = _mm256_fmadd_ps(wk[v], s, acc[c][v]);
    }
  }
}

// Computes B output columns starting at j. The accumulators begin as bias plus mixin, gather every
// tap, and reach z in one store at the end, so no partial sum goes through memory.
template <long C, long B>
[[gnu::always_inline]] inline void convolve_columns(const float* const* taps, long kernel, const float* bias,
                                                    const float* mixin, const float* cond, const float* in,
                                                    long dilation, float* z, long j) noexcept {
  constexpr long V = C / 8;
  __m256 acc[B][V];
#pragma GCC unroll 2
  for (long v = 0; v < V; ++v) {
    const __m256 b = _mm256_loadu_ps(bias + 8 * v);
    const __m256 m = _mm256_loadu_ps(mixin + 8 * v);
#pragma GCC unroll 8
    for (long c = 0; c < B; ++c) acc[c][v] = _mm256_fmadd_ps(m, _mm256_set1_ps(cond[j + c]), b);
  }
  for (long t = 0; t < kernel; ++t) {
    // With kernel 3, dilation 4 and j = 0 the taps read from columns -8, -4 and 0. The caller must
    // therefore keep dilation * (kernel - 1) valid columns in front of `in`.
    add_product<C, B>(acc, taps[t], in + (j - dilation * (kernel - 1 - t)) * C);
  }
#pragma GCC unroll 8
  for (long c = 0; c < B; ++c) {
#pragma GCC unroll 2
    for (long v = 0; v < V; ++v) _mm256_storeu_ps(z + (j + c) * C + 8 * v, acc[c][v]);
  }
}

// The residual and bias seed the accumulators, so the 1x1 product is added straight on top of
// them. Within a group, `in` and z are read in full before `out` is stored.
template <long C, long B>
[[gnu::always_inline]] inline void mix_out_columns(const float* w1x1, const float* b1, const float* z, const float* in,
                                                   float* head, float* out, long j) noexcept {
  constexpr long V = C / 8;
  __m256 acc[B][V];
#pragma GCC unroll 8
  for (long c = 0; c < B; ++c) {
#pragma GCC unroll 2
    for (long v = 0; v < V; ++v) {
      const long at = (j + c) * C + 8 * v;
      acc[c][v] = _mm256_add_ps(_mm256_loadu_ps(b1 + 8 * v), _mm256_loadu_ps(in + at));
      // The head is added to, not overwritten, so its earlier contents carry through; the caller
      // has to clear it before the first layer that should count.
      _mm256_storeu_ps(head + at, _mm256_add_ps(_mm256_loadu_ps(head + at), _mm256_loadu_ps(z + at)));
    }
  }
  add_product<C, B>(acc, w1x1, z + j * C);
#pragma GCC unroll 8
  for (long c = 0; c < B; ++c) {
#pragma GCC unroll 2
    for (long v = 0; v < V; ++v) _mm256_storeu_ps(out + (j + c) * C + 8 * v, acc[c][v]);
  }
}

template <long C>
void convolve_block(const float* const* taps, long kernel, const float* bias, const float* mixin, const float* cond,
                    const float* in, long dilation, float* z, long n) noexcept {
  constexpr long B = kColumns<C>;
  long j = 0;
  // Full groups first, then single columns: 10 columns at C = 16 run as 4 + 4 + 1 + 1. A column
  // goes through the same operations in the same order either way, so its result does not depend
  // on the grouping, and nothing past column n is touched.
  for (; j + B <= n; j += B) convolve_columns<C, B>(taps, kernel, bias, mixin, cond, in, dilation, z, j);
  for (; j < n; ++j) convolve_columns<C, 1>(taps, kernel, bias, mixin, cond, in, dilation, z, j);
}

template <long C>
void mix_out_block(const float* w1x1, const float* b1, const float* z, const float* in, float* head, float* out,
                   long n) noexcept {
  constexpr long B = kColumns<C>;
  long j = 0;
  // The same split as in convolve_block, so both passes accept any n, including 0.
  for (; j + B <= n; j += B) mix_out_columns<C, B>(w1x1, b1, z, in, head, out, j);
  for (; j < n; ++j) mix_out_columns<C, 1>(w1x1, b1, z, in, head, out, j);
}

}  // namespace

void convolve_avx2(long channels, const float* const* taps, long kernel, const float* bias, const float* mixin,
              const float* cond, const float* in, long dilation, float* z, long n) noexcept {
  // Any count other than 16 takes the 8-channel path, so callers must first check with
  // serves_channels. Choosing here, once per block, keeps C a compile-time constant in the inner
  // loops.
  if (channels == 16) {
    convolve_block<16>(taps, kernel, bias, mixin, cond, in, dilation, z, n);
  } else {
    convolve_block<8>(taps, kernel, bias, mixin, cond, in, dilation, z, n);
  }
}

void mix_out_avx2(long channels, const float* w1x1, const float* b1, const float* z, const float* in, float* head,
             float* out, long n) noexcept {
  if (channels == 16) {
    mix_out_block<16>(w1x1, b1, z, in, head, out, n);
  } else {
    mix_out_block<8>(w1x1, b1, z, in, head, out, n);
  }
}

}  // namespace tarvik_amp::nam::fused
