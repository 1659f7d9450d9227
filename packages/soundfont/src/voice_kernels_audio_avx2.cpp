// Audio thread: the voice loop's kernels for AVX2 + FMA (see voice_kernels.hpp). Intrinsics
// and internal functions only: nothing here may be a definition the linker could share
// with the baseline form.
#include <immintrin.h>

#include "oscillator.hpp"
#include "voice_kernels.hpp"

namespace tarvik_soundfont::voice_kernels {
namespace {

// The Hermite sum of four lanes, written as the portable `hermite` writes it. The points
// are floats widened to double, so 2.5 x y1, 2 x y2 and 0.5 x y3 are exact (at most 27
// significant bits), and so is half the difference of two of them (zero or at least
// 2^-150): a sum with such a product fused rounds once, as the product and the sum do.
__m256d hermite4(__m256d y0, __m256d y1, __m256d y2, __m256d y3, __m256d f) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d c1 = _mm256_mul_pd(_mm256_sub_pd(y2, y0), half);
  // ((y0 - 2.5 y1) + 2 y2) - 0.5 y3
  const __m256d c2 = _mm256_fnmadd_pd(
      half, y3, _mm256_fmadd_pd(_mm256_set1_pd(2.0), y2, _mm256_fnmadd_pd(_mm256_set1_pd(2.5), y1, y0)));
  // 1.5 (y1 - y2) + 0.5 (y3 - y0)
  const __m256d c3 =
      _mm256_fmadd_pd(half, _mm256_sub_pd(y3, y0), _mm256_mul_pd(_mm256_set1_pd(1.5), _mm256_sub_pd(y1, y2)));
  __m256d v = _mm256_add_pd(_mm256_mul_pd(c3, f), c2);
  v = _mm256_add_pd(_mm256_mul_pd(v, f), c1);
  return _mm256_add_pd(_mm256_mul_pd(v, f), y1);
}

// The points and fractions of four lanes, read a group ahead of their Hermite sums: the
// sums of a group issue with their inputs ready rather than filling the scheduler while
// one group's long chain (conversion, gathers, conversion, sums) completes (a few per
// cent faster than reading and summing each group in one step).
struct Points {
  __m256d y0, y1, y2, y3, f;
  int outside;  // the lanes outside [0, limit) or NaN (bits 0..3), read at frame 0, fraction 0
};

inline Points points(const float* data, __m256d b, __m256d highest) noexcept {
  const __m256d inside =
      _mm256_and_pd(_mm256_cmp_pd(b, _mm256_setzero_pd(), _CMP_GE_OQ), _mm256_cmp_pd(b, highest, _CMP_LT_OQ));
  const int outside = _mm256_movemask_pd(inside) ^ 0xF;
  if (outside != 0) b = _mm256_and_pd(b, inside);
  // Truncation as the portable cast.
  const __m128i whole = _mm256_cvttpd_epi32(b);
  const __m256d f = _mm256_sub_pd(b, _mm256_cvtepi32_pd(whole));
  // Each point of the four lanes by one gather: on this machine class 10-20 % faster for
  // the whole reader than one 8-frame load and a permute per point (the shuffle port then
  // bound it), and no case for lanes far apart.
  const __m128 p0 = _mm_i32gather_ps(data, whole, 4);
  const __m128 p1 = _mm_i32gather_ps(data + 1, whole, 4);
  const __m128 p2 = _mm_i32gather_ps(data + 2, whole, 4);
  const __m128 p3 = _mm_i32gather_ps(data + 3, whole, 4);
  return {_mm256_cvtps_pd(p0), _mm256_cvtps_pd(p1), _mm256_cvtps_pd(p2), _mm256_cvtps_pd(p3), f, outside};
}

}  // namespace

std::uint64_t read_avx2(Walk& walk, double* at, float* value, std::size_t lanes, std::size_t& placed,
                        bool& ended) noexcept {
  const __m256d highest = _mm256_set1_pd(walk.limit);
  const __m256d loop_end = _mm256_set1_pd(walk.loop_end);
  const __m256d last = _mm256_set1_pd(walk.last);
  const double s = walk.step;
  double b = walk.cursor;
  ended = false;
  // The positions of the group from lane g (the lanes placed: 4, fewer at the end).
  const auto place = [&](std::size_t g, __m256d& p) noexcept -> std::size_t {
    // Four summed straight on, kept where no lane needs the loop moved back or ends the
    // plane; else the lanes one by one as the portable pass places them.
    if (g + 4 <= lanes) {
      const double b1 = b + s;
      const double b2 = b1 + s;
      const double b3 = b2 + s;
      p = _mm256_setr_pd(b, b1, b2, b3);
      // Looping: a lane at or past the loop end; else one not below `last` (or NaN).
      const __m256d stop =
          walk.looping ? _mm256_cmp_pd(p, loop_end, _CMP_GE_OQ) : _mm256_cmp_pd(p, last, _CMP_NLT_UQ);
      if (_mm256_movemask_pd(stop) == 0) {
        b = b3 + s;
        return 4;
      }
    }
    alignas(32) double q[4] = {0.0, 0.0, 0.0, 0.0};  // lanes past the last placed read frame 0
    std::size_t k = 0;
    for (; k < 4 && g + k < lanes; ++k) {
      if (walk.looping) {
        if (b >= walk.loop_end) b = oscillator::loop_back(b, walk.loop_start, walk.loop_end);
      } else if (!(b < walk.last)) {
        ended = true;
        break;
      }
      q[k] = b;
      b += s;
    }
    p = _mm256_load_pd(q);
    return k;
  };
  std::uint64_t fold = 0;
  __m256d p;
  std::size_t k = place(0, p);
  _mm256_storeu_pd(at, p);
  Points y = points(walk.data, p, highest);
  for (std::size_t g = 0;; g += 4) {
    // The next group's positions and points, then this group's sums.
    const bool more = k == 4 && g + 4 < lanes;
    Points next{};
    std::size_t next_k = 0;
    if (more) {
      next_k = place(g + 4, p);
      _mm256_storeu_pd(at + g + 4, p);
      next = points(walk.data, p, highest);
    }
    const __m128 v = _mm256_cvtpd_ps(hermite4(y.y0, y.y1, y.y2, y.y3, y.f));
    if (k == 4) {
      _mm_storeu_ps(value + g, v);
    } else {
      alignas(16) float part[4];
      _mm_store_ps(part, v);
      for (std::size_t i = 0; i < k; ++i) value[g + i] = part[i];
    }
    fold |= static_cast<std::uint64_t>(y.outside) << g;
    if (!more) {
      placed = g + k;
      break;
    }
    y = next;
    k = next_k;
  }
  walk.cursor = b;
  return placed == 64 ? fold : fold & ((std::uint64_t{1} << placed) - 1);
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

void scale_avx2(const float* raw, float* out, std::size_t n, double g) noexcept {
  const __m256d gain = _mm256_set1_pd(g);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(raw + i)), gain)));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(raw[i]) * g);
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
