// Audio thread: the voice loop's kernels for AVX2 + FMA (see voice_kernels.hpp). Intrinsics
// and internal functions only: nothing here may be a definition the linker could share
// with the baseline form.
#include <immintrin.h>

#include "voice_kernels.hpp"

namespace tarvik_soundfont::voice_kernels {
namespace {

// The Hermite sum of four lanes, written as the portable `hermite` writes it.
__m256d hermite4(__m256d y0, __m256d y1, __m256d y2, __m256d y3, __m256d f) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d c1 = _mm256_mul_pd(_mm256_sub_pd(y2, y0), half);
  const __m256d c2 = _mm256_sub_pd(
      _mm256_add_pd(_mm256_sub_pd(y0, _mm256_mul_pd(_mm256_set1_pd(2.5), y1)), _mm256_mul_pd(_mm256_set1_pd(2.0), y2)),
      _mm256_mul_pd(half, y3));
  const __m256d c3 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.5), _mm256_sub_pd(y1, y2)),
                                   _mm256_mul_pd(half, _mm256_sub_pd(y3, y0)));
  __m256d v = _mm256_add_pd(_mm256_mul_pd(c3, f), c2);
  v = _mm256_add_pd(_mm256_mul_pd(v, f), c1);
  return _mm256_add_pd(_mm256_mul_pd(v, f), y1);
}

}  // namespace

std::uint64_t interpolate_avx2(const float* data, std::size_t frames, const double* at, double limit, float* value,
                               std::size_t lanes) noexcept {
  const __m256d lowest = _mm256_setzero_pd();
  const __m256d highest = _mm256_set1_pd(limit);
  std::uint64_t fold = 0;
  for (std::size_t g = 0; g < lanes; g += 4) {
    __m256d b = _mm256_loadu_pd(at + g);
    // Lanes outside [0, limit) (or NaN) read frame 0 at fraction 0 here: the caller folds them.
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(b, lowest, _CMP_GE_OQ), _mm256_cmp_pd(b, highest, _CMP_LT_OQ));
    const int outside = _mm256_movemask_pd(inside) ^ 0xF;
    if (outside != 0) {
      b = _mm256_and_pd(b, inside);
      fold |= static_cast<std::uint64_t>(outside) << g;
    }
    // Truncation as the portable cast.
    const __m128i whole = _mm256_cvttpd_epi32(b);
    const __m256d f = _mm256_sub_pd(b, _mm256_cvtepi32_pd(whole));
    __m128 p0, p1, p2, p3;
    const int first = _mm_cvtsi128_si32(whole);
    const __m128i offset = _mm_sub_epi32(whole, _mm_set1_epi32(first));
    const bool near = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_max_epu32(offset, _mm_set1_epi32(4)),
                                                                          _mm_set1_epi32(4)))) == 0xF;
    if (near && static_cast<std::size_t>(first) + 8 <= frames) {
      // The four lanes' points lie in the 8 frames from the first lane's: one load, one
      // permute per point.
      const __m256 window = _mm256_loadu_ps(data + first);
      const __m256i at0 = _mm256_castsi128_si256(offset);
      const __m256i one = _mm256_set1_epi32(1);
      const __m256i at1 = _mm256_add_epi32(at0, one);
      const __m256i at2 = _mm256_add_epi32(at1, one);
      const __m256i at3 = _mm256_add_epi32(at2, one);
      p0 = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, at0));
      p1 = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, at1));
      p2 = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, at2));
      p3 = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, at3));
    } else {
      // One 16-byte row per lane, turned into one vector per point.
      p0 = _mm_loadu_ps(data + first);
      p1 = _mm_loadu_ps(data + _mm_extract_epi32(whole, 1));
      p2 = _mm_loadu_ps(data + _mm_extract_epi32(whole, 2));
      p3 = _mm_loadu_ps(data + _mm_extract_epi32(whole, 3));
      _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    }
    const __m256d v = hermite4(_mm256_cvtps_pd(p0), _mm256_cvtps_pd(p1), _mm256_cvtps_pd(p2), _mm256_cvtps_pd(p3), f);
    _mm_storeu_ps(value + g, _mm256_cvtpd_ps(v));
  }
  return fold;
}

void biquad4_avx2(Biquad4& q, std::size_t n) noexcept {
  const __m256d b0 = _mm256_loadu_pd(q.b0), b1 = _mm256_loadu_pd(q.b1), b2 = _mm256_loadu_pd(q.b2);
  const __m256d a1 = _mm256_loadu_pd(q.a1), a2 = _mm256_loadu_pd(q.a2), d = _mm256_loadu_pd(q.d);
  __m256d x1 = _mm256_loadu_pd(q.x1), x2 = _mm256_loadu_pd(q.x2);
  __m256d y1 = _mm256_loadu_pd(q.y1), y2 = _mm256_loadu_pd(q.y2);
  __m256d ramp = _mm256_loadu_pd(q.ramp);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d smallest = _mm256_set1_pd(static_cast<double>(__FLT_MIN__));
  __m256i flush = _mm256_setzero_si256();
  // One sample of all four lanes: the recursion as the portable loop writes it, and the
  // lanes where y is non-zero (or -0) below the smallest normal float.
  const auto step = [&](__m256d x) noexcept {
    const __m256d y = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0, x), _mm256_mul_pd(b1, x1)), _mm256_mul_pd(b2, x2)),
                      _mm256_mul_pd(a1, y1)),
        _mm256_mul_pd(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    const __m256i tiny = _mm256_castpd_si256(_mm256_cmp_pd(_mm256_andnot_pd(sign, y), smallest, _CMP_LT_OQ));
    const __m256i zero = _mm256_cmpeq_epi64(_mm256_castpd_si256(y), _mm256_setzero_si256());
    flush = _mm256_or_si256(flush, _mm256_andnot_si256(zero, tiny));
    const __m128 out = _mm256_cvtpd_ps(_mm256_mul_pd(y, ramp));
    ramp = _mm256_add_pd(ramp, d);
    return out;
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Four samples of each lane in, turned into one vector per sample, and back out.
    __m128 s0 = _mm_loadu_ps(q.raw[0] + i);
    __m128 s1 = _mm_loadu_ps(q.raw[1] + i);
    __m128 s2 = _mm_loadu_ps(q.raw[2] + i);
    __m128 s3 = _mm_loadu_ps(q.raw[3] + i);
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    __m128 o0 = step(_mm256_cvtps_pd(s0));
    __m128 o1 = step(_mm256_cvtps_pd(s1));
    __m128 o2 = step(_mm256_cvtps_pd(s2));
    __m128 o3 = step(_mm256_cvtps_pd(s3));
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    _mm_storeu_ps(q.out[0] + i, o0);
    _mm_storeu_ps(q.out[1] + i, o1);
    _mm_storeu_ps(q.out[2] + i, o2);
    _mm_storeu_ps(q.out[3] + i, o3);
  }
  for (; i < n; ++i) {
    alignas(16) float o[4];
    _mm_store_ps(o, step(_mm256_setr_pd(q.raw[0][i], q.raw[1][i], q.raw[2][i], q.raw[3][i])));
    for (std::size_t k = 0; k < 4; ++k) q.out[k][i] = o[k];
  }
  _mm256_storeu_pd(q.x1, x1);
  _mm256_storeu_pd(q.x2, x2);
  _mm256_storeu_pd(q.y1, y1);
  _mm256_storeu_pd(q.y2, y2);
  _mm256_storeu_pd(q.ramp, ramp);
  const int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(flush));
  for (int k = 0; k < 4; ++k) q.flush[k] = ((lanes >> k) & 1) != 0;
}

void mix_avx2(const float* out, float* left, float* right, std::size_t n, double l, double r) noexcept {
  const __m256d gl = _mm256_set1_pd(l);
  const __m256d gr = _mm256_set1_pd(r);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(out + i));
    const __m256d a = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(left + i)), _mm256_mul_pd(o, gl));
    const __m256d c = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(right + i)), _mm256_mul_pd(o, gr));
    _mm_storeu_ps(left + i, _mm256_cvtpd_ps(a));
    _mm_storeu_ps(right + i, _mm256_cvtpd_ps(c));
  }
  for (; i < n; ++i) {
    left[i] = static_cast<float>(static_cast<double>(left[i]) + static_cast<double>(out[i]) * l);
    right[i] = static_cast<float>(static_cast<double>(right[i]) + static_cast<double>(out[i]) * r);
  }
}

}  // namespace tarvik_soundfont::voice_kernels
