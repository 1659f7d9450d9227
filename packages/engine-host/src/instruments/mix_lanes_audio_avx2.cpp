// The mix lanes for AVX2 (see mix_lanes_kernels.hpp): four frames per step, products and
// sums in double as in the baseline, in its order. Intrinsics and internal functions only:
// nothing here may be a definition the linker could share with the baseline form.
#include <immintrin.h>

#include "mix_lanes_kernels.hpp"

namespace tarvik_engine_host::mix_lanes::kernels {
namespace {

// All ones in each lane of `v` that is finite (|v| < infinity fails for infinities and NaN
// alike, as the baseline's isfinite does).
__m256d finite(__m256d v) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_cmp_pd(magnitude, _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
}

// The contributions `l` and `r` of four frames under `Rule`.
template <NonFinite Rule>
void apply(__m256d& l, __m256d& r) noexcept {
  if constexpr (Rule == NonFinite::zero) {
    l = _mm256_and_pd(finite(l), l);
    r = _mm256_and_pd(finite(r), r);
  } else if constexpr (Rule == NonFinite::zero_frame) {
    const __m256d both = _mm256_and_pd(finite(l), finite(r));
    l = _mm256_and_pd(both, l);
    r = _mm256_and_pd(both, r);
  }
}

// The same for one frame (the tails).
template <NonFinite Rule>
void add_frame(float* to, double l, double r) noexcept {
  if constexpr (Rule == NonFinite::zero) {
    l = __builtin_isfinite(l) ? l : 0.0;
    r = __builtin_isfinite(r) ? r : 0.0;
  } else if constexpr (Rule == NonFinite::zero_frame) {
    if (!(__builtin_isfinite(l) && __builtin_isfinite(r))) {
      l = 0.0;
      r = 0.0;
    }
  }
  to[0] = static_cast<float>(static_cast<double>(to[0]) + l);
  to[1] = static_cast<float>(static_cast<double>(to[1]) + r);
}

// Adds the interleaved pairs lo = (l0, r0, l1, r1) and hi = (l2, r2, l3, r3) to the four
// stereo frames at `out`, each sum rounded to float.
void add_frames4(float* out, __m256d lo, __m256d hi) noexcept {
  const __m256 old = _mm256_loadu_ps(out);
  const __m128 first = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(old)), lo));
  const __m128 second = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(old, 1)), hi));
  _mm256_storeu_ps(out, _mm256_set_m128(second, first));
}

template <bool PerFrame, NonFinite Rule>
void planar(const Matrix& m, const float* left, const float* right, const float* gains, float gain, float* out,
            std::size_t frames) noexcept {
  const __m256d m00 = _mm256_set1_pd(m.m00);
  const __m256d m01 = _mm256_set1_pd(m.m01);
  const __m256d m10 = _mm256_set1_pd(m.m10);
  const __m256d m11 = _mm256_set1_pd(m.m11);
  const __m256d fixed = _mm256_set1_pd(gain);
  std::size_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(left + i));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(right + i));
    const __m256d g = PerFrame ? _mm256_cvtps_pd(_mm_loadu_ps(gains + i)) : fixed;
    __m256d l = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(a, m00), _mm256_mul_pd(b, m01)), g);
    __m256d r = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(a, m10), _mm256_mul_pd(b, m11)), g);
    apply<Rule>(l, r);
    // (l0, r0, l2, r2) and (l1, r1, l3, r3), then the frames in order.
    const __m256d even = _mm256_unpacklo_pd(l, r);
    const __m256d odd = _mm256_unpackhi_pd(l, r);
    add_frames4(out + 2 * i, _mm256_permute2f128_pd(even, odd, 0x20), _mm256_permute2f128_pd(even, odd, 0x31));
  }
  const double d00 = m.m00;
  const double d01 = m.m01;
  const double d10 = m.m10;
  const double d11 = m.m11;
  for (; i < frames; ++i) {
    const double g = PerFrame ? static_cast<double>(gains[i]) : static_cast<double>(gain);
    const double a = left[i];
    const double b = right[i];
    add_frame<Rule>(out + 2 * i, (a * d00 + b * d01) * g, (a * d10 + b * d11) * g);
  }
}

// Four interleaved frames (L, R) of `pairs` through the matrix: (m00, m11) times the pairs
// plus (m01, m10) times the pairs swapped gives (m00 L + m01 R, m11 R + m10 L) for each
// frame, the baseline's sums (a sum of two terms has the same bits in either order).
__m256d through(__m256d pairs, __m256d straight, __m256d crossed, __m256d g) noexcept {
  const __m256d swapped = _mm256_permute_pd(pairs, 0b0101);
  return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(pairs, straight), _mm256_mul_pd(swapped, crossed)), g);
}

template <NonFinite Rule>
void interleaved(const Matrix& m, float gain, const float* in, float* out, std::size_t frames) noexcept {
  const __m256d straight = _mm256_setr_pd(m.m00, m.m11, m.m00, m.m11);
  const __m256d crossed = _mm256_setr_pd(m.m01, m.m10, m.m01, m.m10);
  const __m256d g = _mm256_set1_pd(gain);
  std::size_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const __m256 x = _mm256_loadu_ps(in + 2 * i);
    __m256d lo = through(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), straight, crossed, g);
    __m256d hi = through(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), straight, crossed, g);
    if constexpr (Rule == NonFinite::zero) {
      lo = _mm256_and_pd(finite(lo), lo);
      hi = _mm256_and_pd(finite(hi), hi);
    } else if constexpr (Rule == NonFinite::zero_frame) {
      // Each frame's mask and its neighbour's (the pair swapped) together.
      const __m256d flo = finite(lo);
      const __m256d fhi = finite(hi);
      lo = _mm256_and_pd(_mm256_and_pd(flo, _mm256_permute_pd(flo, 0b0101)), lo);
      hi = _mm256_and_pd(_mm256_and_pd(fhi, _mm256_permute_pd(fhi, 0b0101)), hi);
    }
    add_frames4(out + 2 * i, lo, hi);
  }
  const double d00 = m.m00;
  const double d01 = m.m01;
  const double d10 = m.m10;
  const double d11 = m.m11;
  const double dg = gain;
  for (; i < frames; ++i) {
    const double a = in[2 * i];
    const double b = in[2 * i + 1];
    add_frame<Rule>(out + 2 * i, (a * d00 + b * d01) * dg, (a * d10 + b * d11) * dg);
  }
}

template <bool PerFrame>
void planar_by_rule(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                    NonFinite non_finite, float* out, std::size_t frames) noexcept {
  switch (non_finite) {
    case NonFinite::add:
      return planar<PerFrame, NonFinite::add>(m, left, right, gains, gain, out, frames);
    case NonFinite::zero:
      return planar<PerFrame, NonFinite::zero>(m, left, right, gains, gain, out, frames);
    case NonFinite::zero_frame:
      return planar<PerFrame, NonFinite::zero_frame>(m, left, right, gains, gain, out, frames);
  }
}

}  // namespace

void add_planar_avx2(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                     NonFinite non_finite, float* out, std::size_t frames) noexcept {
  if (gains != nullptr) {
    planar_by_rule<true>(m, left, right, gains, gain, non_finite, out, frames);
  } else {
    planar_by_rule<false>(m, left, right, gains, gain, non_finite, out, frames);
  }
}

void add_interleaved_avx2(const Matrix& m, float gain, NonFinite non_finite, const float* in, float* out,
                          std::size_t frames) noexcept {
  switch (non_finite) {
    case NonFinite::add:
      return interleaved<NonFinite::add>(m, gain, in, out, frames);
    case NonFinite::zero:
      return interleaved<NonFinite::zero>(m, gain, in, out, frames);
    case NonFinite::zero_frame:
      return interleaved<NonFinite::zero_frame>(m, gain, in, out, frames);
  }
}

}  // namespace tarvik_engine_host::mix_lanes::kernels
