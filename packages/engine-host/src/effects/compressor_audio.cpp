// Audio-thread side of the compressor: no allocation, no locks.
#include <algorithm>
#include <bit>
#include <cmath>

#include "compressor.hpp"
#include "compressor_kernels.hpp"
#include "cpu_form.hpp"

namespace tarvik_engine_host::compressor {
namespace {

namespace k = kernels;
using tarvik_common::cpu_form::Form;

// Envelopes below 2^-252 are set to 0 at a control update.
constexpr double kEnvelopeFloor = 1.3817869688151111e-76;
// A reduction below the smallest normal float is set to 0.
constexpr double kReductionFloor = 1.1754943508222875e-38;

// The reduction the static curve asks for at level `x` dB: soft knee of width W around the
// threshold, then (1 - slope) of the overshoot.
inline double target_of(const CompressorCoeffs& coeffs, double x) noexcept {
  const double v = x - coeffs.threshold;
  const double w = coeffs.knee;
  if (w > 0.0 && 2.0 * std::fabs(v) <= w) {
    const double u = v + w / 2.0;
    return (1.0 - coeffs.slope) * u * u / (2.0 * w);
  }
  if (2.0 * v > w) {
    return (1.0 - coeffs.slope) * v;
  }
  return 0.0;
}

// Every control interval: envelopes below the floor are cleared, and the release follows
// the crest factor (peak over mean power): the higher it is, the shorter the release.
inline void control_update(CompressorState& s, const CompressorCoeffs& coeffs) noexcept {
  if (s.peak < kEnvelopeFloor) {
    s.peak = 0.0;
  }
  if (s.mean < kEnvelopeFloor) {
    s.mean = 0.0;
  }
  const double crest = (s.mean > 0.0 && std::isfinite(s.mean)) ? std::fmax(s.peak / s.mean, 1.0) : 1.0;
  const double big_r = coeffs.release_time;
  double release = big_r;
  if (big_r >= 0.001) {
    release = std::min(big_r, std::max(2.0 * big_r / crest, 0.001));
  }
  release = std::clamp(release, 0.0, 1.0);
  const double fs = static_cast<double>(coeffs.rate);
  s.adaptive_release = std::min(std::exp(-1.0 / (std::max(release, 1e-6) * fs)), coeffs.release_coeff);
}

// The first frame after a reset takes the set release and starts a control interval; a
// countdown of 0 (the frame after a control update) starts the next one.
inline void start_frame(CompressorState& s, const CompressorCoeffs& coeffs) noexcept {
  if (!s.initialised) {
    s.adaptive_release = coeffs.release_coeff;
    s.countdown = coeffs.control_interval;
    s.initialised = true;
  }
  if (s.countdown == 0) {
    s.countdown = coeffs.control_interval;
  }
}

// One frame's detector envelopes (power p) and reduction step towards `target`: attack
// when the target is above the reduction, else `release` (min(adaptive release, release
// coefficient)). Both steps are computed and one is selected: the comparison flips at
// random on real material, and the reduction's dependency chain is then one step, a
// comparison and a select long. The flush is a branch instead (almost never taken), which
// keeps it off that chain; the empty asm statement stops the compiler from turning it
// back into a select.
inline void detect_and_smooth(CompressorState& s, const CompressorCoeffs& coeffs, double p, double target,
                              double release) noexcept {
  const double k = coeffs.detector_coeff;
  s.peak = std::max(p, k * s.peak + (1.0 - k) * p);
  s.mean = k * s.mean + (1.0 - k) * p;
  const double g = s.reduction;
  const double attack = coeffs.attack_coeff;
  const double attacked = g * attack + target * (1.0 - attack);
  const double released = g * release + target * (1.0 - release);
  s.reduction = target > g ? attacked : released;
  if (std::fabs(s.reduction) < kReductionFloor) [[unlikely]] {
    asm volatile("");
    s.reduction = 0.0;
  }
}

// One frame of the serial part, given its detector power and target reduction.
inline void follow(CompressorState& s, const CompressorCoeffs& coeffs, double p, double target) noexcept {
  start_frame(s, coeffs);
  detect_and_smooth(s, coeffs, p, target, std::min(s.adaptive_release, coeffs.release_coeff));
  --s.countdown;
  if (s.countdown == 0) {
    control_update(s, coeffs);
  }
}

// The serial part over `frames` frames whose levels and targets are known, a control
// interval at a time; each frame's reduction into `after`. Returns the largest.
double follow_run(CompressorState& s, const CompressorCoeffs& coeffs, const double* level, const double* target,
                  std::size_t frames, double* after) noexcept {
  double largest = 0.0;
  std::size_t f = 0;
  while (f < frames) {
    start_frame(s, coeffs);
    const std::size_t run = std::min<std::size_t>(s.countdown, frames - f);
    const double release = std::min(s.adaptive_release, coeffs.release_coeff);
    for (const std::size_t end = f + run; f < end; ++f) {
      detect_and_smooth(s, coeffs, level[f] * level[f], target[f], release);
      after[f] = s.reduction;
      largest = std::max(largest, s.reduction);
    }
    s.countdown -= static_cast<std::uint32_t>(run);
    if (s.countdown == 0) {
      control_update(s, coeffs);
    }
  }
  return largest;
}

// ln x for a finite x >= 1e-6 (see compressor_kernels.hpp). Integer and floating-point
// operations only, no branch: the loops below vectorise.
inline double log_of(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t biased = (bits + k::kLogShift) >> 52;  // exponent + 1023
  const auto z = std::bit_cast<double>(bits - ((biased - 1023) << 52));
  // The biased exponent (below 2^11) as a double, through the mantissa of 2^52.
  const double exponent = std::bit_cast<double>(biased | k::kTwoTo52Bits) - (k::kTwoTo52 + 1023.0);
  const double s = (z - 1.0) / (z + 1.0);
  const double s2 = s * s;
  double series = k::kLogSeries[0];
#pragma GCC unroll 16
  for (std::size_t i = 1; i < std::size(k::kLogSeries); ++i) {
    series = series * s2 + k::kLogSeries[i];
  }
  return exponent * k::kLn2 + 2.0 * s * series;
}

// 10^y for a finite y (see compressor_kernels.hpp).
inline double exp10_of(double y) noexcept {
  const double w = std::min(std::max(y * k::kLog2Of10, -k::kExponentLimit), k::kExponentLimit);
  const double shifted = w + k::kRoundShift;
  const double n = shifted - k::kRoundShift;
  const double h = (w - n) * k::kLn2;
  double series = k::kExpSeries[0];
#pragma GCC unroll 16
  for (std::size_t i = 1; i < std::size(k::kExpSeries); ++i) {
    series = series * h + k::kExpSeries[i];
  }
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(series) + (std::bit_cast<std::uint64_t>(shifted) << 52));
}

// True when any of `values` floats is an infinity or NaN (all exponent bits set).
bool any_non_finite(const float* values, std::size_t count) noexcept {
  std::uint32_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    found |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[i]) & 0x7F800000U) == 0x7F800000U);
  }
  return found != 0;
}

// The baseline form of kernels::targets_avx2. target_of's cases become selects between
// values computed unconditionally, so that the loops vectorise; a hard knee has no knee
// case (and no division by its width).
bool targets(const CompressorCoeffs& coeffs, const float* s, std::size_t frames, double* level,
             double* target) noexcept {
  if (any_non_finite(s, 2 * frames)) {
    return false;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    level[f] = std::max(std::fabs(static_cast<double>(s[2 * f])), std::fabs(static_cast<double>(s[2 * f + 1])));
  }
  const double threshold = coeffs.threshold;
  const double w = coeffs.knee;
  const double ratio_part = 1.0 - coeffs.slope;
  if (w > 0.0) {
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = k::kDbPerNeper * log_of(std::max(level[f], 1e-6)) - threshold;
      const double u = v + w / 2.0;
      const double knee = ratio_part * u * u / (2.0 * w);
      const double over = ratio_part * v;
      const double hard = 2.0 * v > w ? over : 0.0;
      target[f] = 2.0 * std::fabs(v) <= w ? knee : hard;
    }
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = k::kDbPerNeper * log_of(std::max(level[f], 1e-6)) - threshold;
      const double over = ratio_part * v;
      target[f] = 2.0 * v > w ? over : 0.0;
    }
  }
  return true;
}

// The baseline form of kernels::apply_gains_avx2.
void apply_gains(const CompressorCoeffs& coeffs, const double* reduction, float* s, std::size_t frames) noexcept {
  for (std::size_t f = 0; f < frames; ++f) {
    const double gain = coeffs.mix * (exp10_of(-reduction[f] / 20.0) * coeffs.makeup - 1.0) + 1.0;
    s[2 * f] = static_cast<float>(static_cast<double>(s[2 * f]) * gain);
    s[2 * f + 1] = static_cast<float>(static_cast<double>(s[2 * f + 1]) * gain);
  }
}

}  // namespace

double CompressorState::advance(const CompressorCoeffs& coeffs, float left, float right) noexcept {
  const double l = left;
  const double r = right;
  // fmax: a NaN channel does not hide the other one from the level detector.
  const double c = std::fmax(std::fabs(l), std::fabs(r));
  double p = c * c;
  if (!std::isfinite(l) || !std::isfinite(r)) {
    non_finite_input = true;
    p = 0.0;
  }
  follow(*this, coeffs, p, target_of(coeffs, 20.0 * std::log10(std::max(c, 1e-6))));
  return coeffs.mix * (std::pow(10.0, -reduction / 20.0) * coeffs.makeup - 1.0) + 1.0;
}

float CompressorState::process_block(const CompressorCoeffs& coeffs, std::span<float> samples,
                                     std::size_t count, bool watched) noexcept {
  const std::size_t frames = std::min(count, samples.size()) / 2;
  const bool avx2 = tarvik_common::cpu_form::active() == Form::avx2_fma;
  const bool apply = coeffs.mix != 0.0;
  bool finite = true;
  double largest = 0.0;
  double level[k::kChunk];
  double target[k::kChunk];
  double after[k::kChunk];
  for (std::size_t start = 0; start < frames; start += k::kChunk) {
    float* s = samples.data() + 2 * start;
    const std::size_t n = std::min(k::kChunk, frames - start);
    const bool fast = std::isfinite(reduction) && (avx2 ? k::targets_avx2(coeffs, s, n, level, target)
                                                        : targets(coeffs, s, n, level, target));
    if (!fast) {
      // A non-finite sample or state: frame by frame, with the library's logarithm and
      // power, so every special value takes the path the formulas give it.
      for (std::size_t f = 0; f < n; ++f) {
        const double gain = advance(coeffs, s[2 * f], s[2 * f + 1]);
        if (apply) {
          s[2 * f] = static_cast<float>(static_cast<double>(s[2 * f]) * gain);
          s[2 * f + 1] = static_cast<float>(static_cast<double>(s[2 * f + 1]) * gain);
        }
        if (!std::isfinite(reduction)) {
          finite = false;
        } else {
          largest = std::max(largest, reduction);
        }
      }
      continue;
    }
    // Finite samples and state keep the reduction finite.
    largest = std::max(largest, follow_run(*this, coeffs, level, target, n, after));
    if (apply) {
      if (avx2) {
        k::apply_gains_avx2(coeffs, after, s, n);
      } else {
        apply_gains(coeffs, after, s, n);
      }
    }
  }
  return watched && finite ? static_cast<float>(largest) : 0.0F;
}

bool CompressorState::repair() noexcept {
  if (!std::isfinite(reduction) || !std::isfinite(peak) || !std::isfinite(mean) ||
      !std::isfinite(adaptive_release)) {
    *this = CompressorState{};
    return true;
  }
  if (non_finite_input) {
    *this = CompressorState{.reduction = reduction};
    return true;
  }
  return false;
}

}  // namespace tarvik_engine_host::compressor
