// The equaliser's busy diagonal steps for AVX2 (see eq_biquad_kernels.hpp): two bands, four
// channels, per vector, with the baseline's operations in its order. Intrinsics and
// internal functions only: nothing here may be a definition the linker could share with
// the baseline form.
#include <immintrin.h>

#include "eq_biquad_kernels.hpp"

namespace tarvik_engine_host::eq_biquad::kernels {
namespace {

// States below the smallest normal float become 0 (the baseline's flush). A branch taken
// only when a lane would change (almost never), which keeps the flush off the states'
// dependency chain.
__m256d flushed(__m256d z) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), z);
  const __m256d small = _mm256_cmp_pd(magnitude, _mm256_set1_pd(kStateFloor), _CMP_LT_OQ);
  const __m256d nonzero = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_NEQ_UQ);
  if (_mm256_movemask_pd(_mm256_and_pd(small, nonzero)) != 0) [[unlikely]] {
    return _mm256_andnot_pd(small, z);
  }
  return z;
}

__m128d load_frame(const float* at) noexcept {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}

void store_frame(float* at, __m128d frame) noexcept {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(_mm_cvtpd_ps(frame)));
}

// The busy steps for `Pairs` pairs of bands (an odd count runs its last band beside the
// run's spare band: zero coefficients, its output never read). A fixed count keeps every
// coefficient, state and output in registers.
template <std::size_t Pairs>
void busy_steps(BandRun& run, float* samples, std::size_t first, std::size_t last) noexcept {
  __m256d b0[Pairs], b1[Pairs], b2[Pairs], a1[Pairs], a2[Pairs], z1[Pairs], z2[Pairs];
  // outputs[p]: the latest outputs of bands 2p and 2p + 1 (left, right each). Band b + 1's
  // next input is band b's latest output: a pair's inputs straddle two of these.
  __m256d outputs[Pairs];
  for (std::size_t p = 0; p < Pairs; ++p) {
    const std::size_t i = 4 * p;
    b0[p] = _mm256_load_pd(run.b0 + i);
    b1[p] = _mm256_load_pd(run.b1 + i);
    b2[p] = _mm256_load_pd(run.b2 + i);
    a1[p] = _mm256_load_pd(run.a1 + i);
    a2[p] = _mm256_load_pd(run.a2 + i);
    z1[p] = _mm256_load_pd(run.z1 + i);
    z2[p] = _mm256_load_pd(run.z2 + i);
    outputs[p] = _mm256_set_m128d(load_frame(run.in + i + 4), load_frame(run.in + i + 2));
  }
  const std::size_t bands = run.bands;
  const bool upper = (bands - 1) % 2 != 0;  // the last band's half of outputs[Pairs - 1]
  for (std::size_t t = first; t < last; ++t) {
    const __m256d frame = _mm256_castpd128_pd256(load_frame(samples + 2 * t));
    // Highest pair first: each reads what the pair below left at the step before.
#pragma GCC unroll 8
    for (std::size_t k = 0; k < Pairs; ++k) {
      const std::size_t q = Pairs - 1 - k;
      const __m256d x = q == 0 ? _mm256_permute2f128_pd(frame, outputs[0], 0x20)
                               : _mm256_permute2f128_pd(outputs[q - 1], outputs[q], 0x21);
      // The baseline's operations in its order: y = float(b0 x + z1),
      // z1 = b1 x - a1 y + z2, z2 = b2 x - a2 y.
      const __m256d y =
          _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(b0[q], x), z1[q])));
      z1[q] = flushed(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b1[q], x), _mm256_mul_pd(a1[q], y)), z2[q]));
      z2[q] = flushed(_mm256_sub_pd(_mm256_mul_pd(b2[q], x), _mm256_mul_pd(a2[q], y)));
      outputs[q] = y;
    }
    const __m256d newest = outputs[Pairs - 1];
    store_frame(samples + 2 * (t + 1 - bands),
                upper ? _mm256_extractf128_pd(newest, 1) : _mm256_castpd256_pd128(newest));
  }
  for (std::size_t p = 0; p < Pairs; ++p) {
    const std::size_t i = 4 * p;
    _mm256_store_pd(run.z1 + i, z1[p]);
    _mm256_store_pd(run.z2 + i, z2[p]);
    store_frame(run.in + i + 2, _mm256_castpd256_pd128(outputs[p]));
    store_frame(run.in + i + 4, _mm256_extractf128_pd(outputs[p], 1));
  }
}

}  // namespace

void busy_steps_avx2(BandRun& run, float* samples, std::size_t first, std::size_t last) noexcept {
  switch ((run.bands + 1) / 2) {
    case 1:
      return busy_steps<1>(run, samples, first, last);
    case 2:
      return busy_steps<2>(run, samples, first, last);
    case 3:
      return busy_steps<3>(run, samples, first, last);
    case 4:
      return busy_steps<4>(run, samples, first, last);
    case 5:
      return busy_steps<5>(run, samples, first, last);
    case 6:
      return busy_steps<6>(run, samples, first, last);
    case 7:
      return busy_steps<7>(run, samples, first, last);
    default:
      return busy_steps<8>(run, samples, first, last);
  }
}

}  // namespace tarvik_engine_host::eq_biquad::kernels
