// The convolver's hot loops for AVX2 (see processor_kernels.hpp): eight bins or eight taps
// per vector, with the baseline's operations in its order. Intrinsics and internal
// functions only: nothing here may be a definition the linker could share with the
// baseline form.
#include <immintrin.h>

#include "convolution/processor_kernels.hpp"

namespace tarvik_engine_host::convolution::processor::kernels {
namespace {

static_assert(kBinsPadded == 16 * 8 + 4, "sixteen vectors of eight bins, then four");

// The sum of a vector's eight lanes s0..s7 as the baseline adds its eight running sums:
// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)).
float lanes_sum(__m256 v) noexcept {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_hadd_ps(four, four);
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

// Lane k of each sum is the baseline's running sum k: tap j + k times history j + k, for j
// = 0, 8, .., 120 in turn. A stereo kernel's two channels share each history load, and
// their two chains of additions run side by side.
template <bool Stereo>
float dot128(const float* history, const float* left, const float* right, float* right_sum) noexcept {
  __m256 l = _mm256_setzero_ps();
  __m256 r = _mm256_setzero_ps();
#pragma GCC unroll 16
  for (std::size_t j = 0; j < kBlock; j += 8) {
    const __m256 x = _mm256_loadu_ps(history + j);
    l = _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(left + j), x));
    if constexpr (Stereo) r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_loadu_ps(right + j), x));
  }
  if constexpr (Stereo) *right_sum = lanes_sum(r);
  return lanes_sum(l);
}

}  // namespace

void multiply_accumulate_avx2(const Spectrum* x, const Spectrum* h, std::size_t count,
                              Spectrum& acc) noexcept {
  float* acc_re = acc.re.data();
  float* acc_im = acc.im.data();
  for (std::size_t n = 0; n < count; ++n) {
    const float* xr = x[n].re.data();
    const float* xi = x[n].im.data();
    const float* hr = h[n].re.data();
    const float* hi = h[n].im.data();
    // The baseline's order: acc + (xr hr - xi hi), acc + (xr hi + xi hr).
#pragma GCC unroll 16
    for (std::size_t b = 0; b < 128; b += 8) {
      const __m256 a = _mm256_loadu_ps(xr + b);
      const __m256 c = _mm256_loadu_ps(xi + b);
      const __m256 e = _mm256_loadu_ps(hr + b);
      const __m256 f = _mm256_loadu_ps(hi + b);
      _mm256_storeu_ps(acc_re + b, _mm256_add_ps(_mm256_loadu_ps(acc_re + b),
                                                 _mm256_sub_ps(_mm256_mul_ps(a, e), _mm256_mul_ps(c, f))));
      _mm256_storeu_ps(acc_im + b, _mm256_add_ps(_mm256_loadu_ps(acc_im + b),
                                                 _mm256_add_ps(_mm256_mul_ps(a, f), _mm256_mul_ps(c, e))));
    }
    const __m128 a = _mm_loadu_ps(xr + 128);
    const __m128 c = _mm_loadu_ps(xi + 128);
    const __m128 e = _mm_loadu_ps(hr + 128);
    const __m128 f = _mm_loadu_ps(hi + 128);
    _mm_storeu_ps(acc_re + 128, _mm_add_ps(_mm_loadu_ps(acc_re + 128), _mm_sub_ps(_mm_mul_ps(a, e), _mm_mul_ps(c, f))));
    _mm_storeu_ps(acc_im + 128, _mm_add_ps(_mm_loadu_ps(acc_im + 128), _mm_add_ps(_mm_mul_ps(a, f), _mm_mul_ps(c, e))));
  }
}

float dot128_avx2(const float* history, const float* left, const float* right, float* right_sum) noexcept {
  return right == nullptr ? dot128<false>(history, left, nullptr, nullptr)
                          : dot128<true>(history, left, right, right_sum);
}

}  // namespace tarvik_engine_host::convolution::processor::kernels
