// The compressor's block kernels for AVX2 + FMA, four frames per step (see
// compressor_kernels.hpp). Intrinsics and internal functions only: nothing here may be a
// definition the linker could share with the baseline form.
#include <immintrin.h>

#include <cstring>

#include "compressor_kernels.hpp"

namespace tarvik_engine_host::compressor::kernels {
namespace {

// ln x for four finite x >= 1e-6.
__m256d log4(__m256d x) noexcept {
  const __m256i bits = _mm256_castpd_si256(x);
  // The sign bit is clear for these inputs, so the shift leaves just the exponent field. For x =
  // 1.5 the mantissa is above sqrt(2)'s, the addition carries, and biased is 1024: exponent 1, z =
  // 0.75.
  const __m256i biased = _mm256_srli_epi64(_mm256_add_epi64(bits, _mm256_set1_epi64x(kLogShift)), 52);
  const __m256i exponent = _mm256_sub_epi64(biased, _mm256_set1_epi64x(1023));
  // A negative exponent works too, because the integer subtraction wraps: x = 0.25 has exponent -2
  // and gives z = 1.
  const __m256d z = _mm256_castsi256_pd(_mm256_sub_epi64(bits, _mm256_slli_epi64(exponent, 52)));
  // The biased exponent (below 2^11) as a double, through the mantissa of 2^52.
  const __m256d kd =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_set1_epi64x(kTwoTo52Bits))),
                    _mm256_set1_pd(kTwoTo52 + 1023.0));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d s = _mm256_div_pd(_mm256_sub_pd(z, one), _mm256_add_pd(z, one));
  const __m256d s2 = _mm256_mul_pd(s, s);
  __m256d series = _mm256_set1_pd(kLogSeries[0]);
  // The bound is written out and must match the length of kLogSeries. Fused steps round once, so
  // the last bits can differ from the baseline's.
  for (int i = 1; i < 10; ++i) {
    series = _mm256_fmadd_pd(series, s2, _mm256_set1_pd(kLogSeries[i]));
  }
  const __m256d two_s = _mm256_add_pd(s, s);
  return _mm256_fmadd_pd(kd, _mm256_set1_pd(kLn2), _mm256_mul_pd(two_s, series));
}

// 10^y for four finite y.
__m256d exp10x4(__m256d y) noexcept {
  const __m256d limit = _mm256_set1_pd(kExponentLimit);
  // The clamp keeps n small enough for the exponent addition at the end to stay within normal
  // doubles.
  const __m256d w = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(y, _mm256_set1_pd(kLog2Of10)),
                                                _mm256_sub_pd(_mm256_setzero_pd(), limit)),
                                  limit);
  const __m256d round = _mm256_set1_pd(kRoundShift);
  // The add and the subtract must stay separate operations: folded together they would cancel, and
  // n would no longer be an integer. For y = -0.3, w is about -0.9966, n is -1 and h about 0.0024.
  const __m256d shifted = _mm256_add_pd(w, round);
  const __m256d n = _mm256_sub_pd(shifted, round);
  const __m256d h = _mm256_mul_pd(_mm256_sub_pd(w, n), _mm256_set1_pd(kLn2));
  __m256d series = _mm256_set1_pd(kExpSeries[0]);
  for (int i = 1; i < 13; ++i) {
    series = _mm256_fmadd_pd(series, h, _mm256_set1_pd(kExpSeries[i]));
  }
  // The shift pushes out all but the low 12 bits of the sum, which hold n; adding them to the
  // exponent field multiplies by 2^n. With n = -1 the addition wraps and halves the series, giving
  // about 0.501 for y = -0.3.
  const __m256i scale = _mm256_slli_epi64(_mm256_castpd_si256(shifted), 52);
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(series), scale));
}

// Four frames (eight interleaved floats): their levels, and whether all eight are finite.
__m256d levels4(const float* samples, bool& finite) noexcept {
  const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0F), _mm256_loadu_ps(samples));
  // An ordered less-than is false for infinity and for NaN, so one comparison catches both.
  const int ordered = _mm256_movemask_ps(_mm256_cmp_ps(abs, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ));
  // Accumulates over the steps of a chunk: once false, it stays false.
  finite = finite && ordered == 0xFF;
  // Larger of each left/right pair in the even lanes, then those four as doubles.
  const __m256 pairs = _mm256_max_ps(abs, _mm256_permute_ps(abs, 0xB1));
  // Both lanes of a pair now hold the same maximum, so the even lanes are gathered into the lower
  // half; the repeated upper indices are discarded by the cast.
  const __m256 even = _mm256_permutevar8x32_ps(pairs, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return _mm256_cvtps_pd(_mm256_castps256_ps128(even));
}

// The static curve for four levels (dB): the same cases as the baseline's, as selects.
__m256d targets4(const CompressorCoeffs& coeffs, __m256d x) noexcept {
  // Threshold -20, knee 10, slope 0.25 and level -18 give v = 2, u = 7 and a target of 0.75 * 49 /
  // 20 = 1.84 dB.
  const __m256d v = _mm256_sub_pd(x, _mm256_set1_pd(coeffs.threshold));
  const __m256d w = _mm256_set1_pd(coeffs.knee);
  const __m256d two_v = _mm256_add_pd(v, v);
  const __m256d two_abs_v = _mm256_andnot_pd(_mm256_set1_pd(-0.0), two_v);
  // The width test keeps a hard knee out of this case even when v is exactly 0.
  const __m256d in_knee = _mm256_and_pd(_mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_GT_OQ),
                                        _mm256_cmp_pd(two_abs_v, w, _CMP_LE_OQ));
  const __m256d above = _mm256_cmp_pd(two_v, w, _CMP_GT_OQ);
  const __m256d ratio_part = _mm256_set1_pd(1.0 - coeffs.slope);
  const __m256d u = _mm256_add_pd(v, _mm256_set1_pd(coeffs.knee / 2.0));
  // With knee 0 this divides by zero, but in_knee is then false in every lane and the blend drops
  // the result.
  const __m256d knee =
      _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(ratio_part, u), u), _mm256_set1_pd(2.0 * coeffs.knee));
  // Masking with `above` leaves 0 dB below the knee. At 2v = w both formulas give ratio_part * v,
  // so the curve has no jump there.
  const __m256d hard = _mm256_and_pd(above, _mm256_mul_pd(ratio_part, v));
  return _mm256_blendv_pd(hard, knee, in_knee);
}

void targets_step(const CompressorCoeffs& coeffs, const float* samples, double* level, double* target,
                  bool& finite) noexcept {
  const __m256d c = levels4(samples, finite);
  // The level is stored before the 1e-6 floor, because follow_run squares it for the detector and
  // silence must count as zero power. The floor only keeps the logarithm in its domain, at -120
  // dB.
  _mm256_storeu_pd(level, c);
  const __m256d x =
      _mm256_mul_pd(_mm256_set1_pd(kDbPerNeper), log4(_mm256_max_pd(c, _mm256_set1_pd(1e-6))));
  _mm256_storeu_pd(target, targets4(coeffs, x));
}

void gains_step(const CompressorCoeffs& coeffs, const double* reduction, float* samples) noexcept {
  const __m256d g = _mm256_loadu_pd(reduction);
  const __m256d power = exp10x4(_mm256_div_pd(_mm256_sub_pd(_mm256_setzero_pd(), g), _mm256_set1_pd(20.0)));
  const __m256d one = _mm256_set1_pd(1.0);
  // mix * (power * makeup - 1) + 1: mix 0 gives exactly 1, mix 1 gives power * makeup.
  const __m256d gain = _mm256_fmadd_pd(
      _mm256_set1_pd(coeffs.mix), _mm256_fmsub_pd(power, _mm256_set1_pd(coeffs.makeup), one), one);
  const __m256 x = _mm256_loadu_ps(samples);
  // The permutes repeat each frame's gain for left and right: 0x50 picks gains 0, 0, 1, 1 and 0xFA
  // picks 2, 2, 3, 3.
  const __m256d low = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), _mm256_permute4x64_pd(gain, 0x50));
  const __m256d high = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), _mm256_permute4x64_pd(gain, 0xFA));
  _mm256_storeu_ps(samples, _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)));
}

}  // namespace

bool targets_avx2(const CompressorCoeffs& coeffs, const float* samples, std::size_t frames, double* level,
                  double* target) noexcept {
  // A non-finite sample does not end the loop early. The samples are only read here, so on false
  // process_block can run the same chunk again through advance.
  bool finite = true;
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    targets_step(coeffs, samples + 2 * f, level + f, target + f, finite);
  }
  if (f < frames) {
    // The last one to three frames, padded with silence.
    float tail[8] = {};
    // A step stores four doubles, so the results go to local arrays first and just the real frames
    // are copied out. The zero padding is finite and cannot change the flag.
    double tail_level[4];
    double tail_target[4];
    std::memcpy(tail, samples + 2 * f, 2 * (frames - f) * sizeof(float));
    targets_step(coeffs, tail, tail_level, tail_target, finite);
    std::memcpy(level + f, tail_level, (frames - f) * sizeof(double));
    std::memcpy(target + f, tail_target, (frames - f) * sizeof(double));
  }
  return finite;
}

void apply_gains_avx2(const CompressorCoeffs& coeffs, const double* reduction, float* samples,
                      std::size_t frames) noexcept {
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    gains_step(coeffs, reduction + f, samples + 2 * f);
  }
  if (f < frames) {
    // Same padding as above: with 6 frames, floats 8 to 11 pass through `tail`, and nothing beyond
    // the last frame is read or written.
    float tail[8] = {};
    double tail_reduction[4] = {};
    std::memcpy(tail, samples + 2 * f, 2 * (frames - f) * sizeof(float));
    std::memcpy(tail_reduction, reduction + f, (frames - f) * sizeof(double));
    gains_step(coeffs, tail_reduction, tail);
    std::memcpy(samples + 2 * f, tail, 2 * (frames - f) * sizeof(float));
  }
}

}  // namespace tarvik_engine_host::compressor::kernels
