// The equaliser's busy diagonal steps for AVX2 (see eq_biquad_kernels.hpp): two bands, four
// channels, per vector, with the baseline's operations in its order. Intrinsics and
// internal functions only: nothing here may be a definition the linker could share with
// the baseline form.
#include <immintrin.h>

#include "eq_biquad_kernels.hpp"

namespace tarvik_engine_host::eq_biquad::kernels {
namespace {

// States below the smallest normal float become 0 (the baseline's flush, as a select).
__m256d flushed(__m256d z) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), z);
  return _mm256_andnot_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(kStateFloor), _CMP_LT_OQ), z);
}

// Bands 2p and 2p + 1 (run index 4p .. 4p + 3) on their inputs x: their outputs, rounded
// to float and held as doubles.
__m256d pair(BandRun& run, std::size_t p, __m256d x) noexcept {
  const std::size_t i = 4 * p;
  const __m256d y = _mm256_cvtps_pd(_mm256_cvtpd_ps(
      _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(run.b0 + i), x), _mm256_load_pd(run.z1 + i))));
  const __m256d z1 = _mm256_add_pd(
      _mm256_sub_pd(_mm256_mul_pd(_mm256_load_pd(run.b1 + i), x), _mm256_mul_pd(_mm256_load_pd(run.a1 + i), y)),
      _mm256_load_pd(run.z2 + i));
  const __m256d z2 =
      _mm256_sub_pd(_mm256_mul_pd(_mm256_load_pd(run.b2 + i), x), _mm256_mul_pd(_mm256_load_pd(run.a2 + i), y));
  _mm256_store_pd(run.z1 + i, flushed(z1));
  _mm256_store_pd(run.z2 + i, flushed(z2));
  return y;
}

__m128d load_frame(const float* at) noexcept {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}

void store_frame(float* at, __m128d frame) noexcept {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(_mm_cvtpd_ps(frame)));
}

}  // namespace

void busy_steps_avx2(BandRun& run, float* samples, std::size_t first, std::size_t last) noexcept {
  const std::size_t bands = run.bands;
  // An odd count runs its last band beside the run's spare band (zero coefficients, its
  // output never read).
  const std::size_t pairs = (bands + 1) / 2;
  // outputs[p]: the latest outputs of bands 2p and 2p + 1 (left, right each). Band b + 1's
  // next input is band b's latest output: a pair's inputs straddle two of these.
  __m256d outputs[kRunBands / 2];
  for (std::size_t p = 0; p < pairs; ++p) {
    outputs[p] = _mm256_set_m128d(load_frame(run.in + 4 * p + 4), load_frame(run.in + 4 * p + 2));
  }
  const std::size_t top = (bands - 1) % 2;  // the last band's half of outputs[pairs - 1]
  for (std::size_t t = first; t < last; ++t) {
    // Highest pair first: each reads what the pair below left at the step before.
    for (std::size_t p = pairs; p-- > 1;) {
      outputs[p] = pair(run, p, _mm256_permute2f128_pd(outputs[p - 1], outputs[p], 0x21));
    }
    const __m256d frame = _mm256_castpd128_pd256(load_frame(samples + 2 * t));
    outputs[0] = pair(run, 0, _mm256_permute2f128_pd(frame, outputs[0], 0x20));
    const __m256d newest = outputs[pairs - 1];
    store_frame(samples + 2 * (t + 1 - bands),
                top == 0 ? _mm256_castpd256_pd128(newest) : _mm256_extractf128_pd(newest, 1));
  }
  for (std::size_t p = 0; p < pairs; ++p) {
    store_frame(run.in + 4 * p + 2, _mm256_castpd256_pd128(outputs[p]));
    store_frame(run.in + 4 * p + 4, _mm256_extractf128_pd(outputs[p], 1));
  }
}

}  // namespace tarvik_engine_host::eq_biquad::kernels
