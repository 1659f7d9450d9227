// A placed clip's fade gains for AVX2 (see placed_clip_kernels.hpp). Intrinsics and
// internal functions only: nothing here may be a definition the linker could share with
// the baseline form.
#include <immintrin.h>

#include "placed_clip_kernels.hpp"

namespace tarvik_engine_host::placed_clip::kernels {
namespace {

// std::min(a, b) is (b < a) ? b : a, and _mm256_min_pd(x, y) is (x < y) ? x : y: the
// arguments go in swapped, which keeps the baseline's choice between equal values.
__m256d min_of(__m256d a, __m256d b) noexcept { return _mm256_min_pd(b, a); }

double min_of(double a, double b) noexcept { return b < a ? b : a; }

}  // namespace

void fade_gains_avx2(const FadeRamp& ramp, double first, float* gains, std::size_t frames) noexcept {
  const bool fades_in = ramp.fade_in > 0.0;
  const bool fades_out = ramp.fade_out > 0.0;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d fade_in = _mm256_set1_pd(ramp.fade_in);
  const __m256d fade_out = _mm256_set1_pd(ramp.fade_out);
  const __m256d count = _mm256_set1_pd(ramp.count);
  const __m256d gain = _mm256_set1_pd(ramp.gain);
  const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  std::size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    // first + j + k, as the baseline's first + (j + k): both exact.
    const __m256d n = _mm256_add_pd(_mm256_set1_pd(first), _mm256_add_pd(_mm256_set1_pd(static_cast<double>(j)), steps));
    const __m256d fi = fades_in ? min_of(_mm256_div_pd(n, fade_in), one) : one;
    // std::max(count - n, 0.0): (count - n < 0) ? 0 : count - n.
    const __m256d left = _mm256_max_pd(_mm256_setzero_pd(), _mm256_sub_pd(count, n));
    const __m256d fo = fades_out ? min_of(_mm256_div_pd(left, fade_out), one) : one;
    _mm_storeu_ps(gains + j, _mm256_cvtpd_ps(_mm256_mul_pd(gain, min_of(fi, fo))));
  }
  for (; j < frames; ++j) {
    const double n = first + static_cast<double>(j);
    const double fi = fades_in ? min_of(n / ramp.fade_in, 1.0) : 1.0;
    const double left = ramp.count - n < 0.0 ? 0.0 : ramp.count - n;
    const double fo = fades_out ? min_of(left / ramp.fade_out, 1.0) : 1.0;
    gains[j] = static_cast<float>(ramp.gain * min_of(fi, fo));
  }
}

}  // namespace tarvik_engine_host::placed_clip::kernels
