// Audio thread: the mix lanes' baseline form and the dispatch to the active form.
#include <cmath>

#include "cpu_form.hpp"
#include "mix_lanes.hpp"
#include "mix_lanes_kernels.hpp"

namespace tarvik_engine_host::mix_lanes {
namespace {

// Asked once per call of each public function, so a call runs in one form from its first frame to
// its last.
bool avx2_active() noexcept {
  return tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma;
}

// The sum is formed in double and narrowed once. Narrowing `value` to float first would round
// twice and could break bit equality with the AVX2 form.
void add(float& to, double value) noexcept { to = static_cast<float>(static_cast<double>(to) + value); }

// Adds one frame's contributions under `Rule`.
template <NonFinite Rule>
void add_frame(float* to, double l, double r) noexcept {
  // The tests see the finished contribution, after matrix and gain, so an infinite sample times a
  // 0 coefficient is caught here as NaN. What the destination already holds is not tested: a NaN
  // there stays.
  if constexpr (Rule == NonFinite::zero) {
    l = std::isfinite(l) ? l : 0.0;
    r = std::isfinite(r) ? r : 0.0;
  } else if constexpr (Rule == NonFinite::zero_frame) {
    // With l = NaN and r = 0.5 this adds nothing to either channel, where `zero` would still add
    // 0.5 to the right.
    if (!(std::isfinite(l) && std::isfinite(r))) {
      l = 0.0;
      r = 0.0;
    }
  }
  add(to[0], l);
  add(to[1], r);
}

// One instantiation per gain source and rule, so that the loops vectorise in the baseline
// form too.
template <bool PerFrame, NonFinite Rule>
void planar(const Matrix& m, const float* left, const float* right, const float* gains, float gain, float* out,
            std::size_t frames) noexcept {
  const double m00 = m.m00;
  const double m01 = m.m01;
  const double m10 = m.m10;
  const double m11 = m.m11;
  for (std::size_t i = 0; i < frames; ++i) {
    // `PerFrame` is a compile-time constant, so `gains` may be null when it is false: it is then
    // never read.
    const double g = PerFrame ? static_cast<double>(gains[i]) : static_cast<double>(gain);
    const double a = left[i];
    const double b = right[i];
    // The gain multiplies the finished matrix sum, as in the AVX2 form; folding it into the
    // coefficients first could round differently. With a = 1, b = 0.5, m00 = m01 = 0.5 and g =
    // 0.5, the left contribution is (0.5 + 0.25) x 0.5 = 0.375.
    add_frame<Rule>(out + 2 * i, (a * m00 + b * m01) * g, (a * m10 + b * m11) * g);
  }
}

template <NonFinite Rule>
void interleaved(const Matrix& m, float gain, const float* in, float* out, std::size_t frames) noexcept {
  const double m00 = m.m00;
  const double m01 = m.m01;
  const double m10 = m.m10;
  const double m11 = m.m11;
  const double g = gain;
  for (std::size_t i = 0; i < frames; ++i) {
    // Frame 3 reads in[6] and in[7] and adds to out[6] and out[7].
    const double a = in[2 * i];
    const double b = in[2 * i + 1];
    add_frame<Rule>(out + 2 * i, (a * m00 + b * m01) * g, (a * m10 + b * m11) * g);
  }
}

template <bool PerFrame>
void planar_by_rule(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                    NonFinite non_finite, float* out, std::size_t frames) noexcept {
  // The rule is chosen once per call, outside the loop, so the loop itself carries no switch. A
  // new enumerator needs a case here, in `add_interleaved` and in both AVX2 switches, or its
  // frames add nothing.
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

void add_planar(const Matrix& m, const float* left, const float* right, const float* gains, float gain,
                NonFinite non_finite, float* out, std::size_t frames) noexcept {
  // `gains` goes through unchecked because the AVX2 form makes the same null test itself.
  if (avx2_active()) {
    kernels::add_planar_avx2(m, left, right, gains, gain, non_finite, out, frames);
  } else if (gains != nullptr) {
    planar_by_rule<true>(m, left, right, gains, gain, non_finite, out, frames);
  } else {
    planar_by_rule<false>(m, left, right, gains, gain, non_finite, out, frames);
  }
}

void add_interleaved(const Matrix& m, float gain, NonFinite non_finite, const float* in, float* out,
                     std::size_t frames) noexcept {
  if (avx2_active()) {
    kernels::add_interleaved_avx2(m, gain, non_finite, in, out, frames);
    return;
  }
  switch (non_finite) {
    case NonFinite::add:
      return interleaved<NonFinite::add>(m, gain, in, out, frames);
    case NonFinite::zero:
      return interleaved<NonFinite::zero>(m, gain, in, out, frames);
    case NonFinite::zero_frame:
      return interleaved<NonFinite::zero_frame>(m, gain, in, out, frames);
  }
}

}  // namespace tarvik_engine_host::mix_lanes
