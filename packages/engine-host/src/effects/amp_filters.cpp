/*
 * Designs the filter set for one device rate, working in double precision and narrowing the
 * coefficients to float. A design that divides by an unusable a0 or ends with a coefficient that
 * is not finite yields nothing, and one failed design drops the whole set. The neutral presence
 * band is where the audio thread's glide starts and the target band is where it ends.
 */
#include "amp_filters.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvik_engine_host::amp_filters {
namespace {

// The corner's 2 q, for Q = 1.084800807995514.
constexpr double kTwoQ = 2.169601615991028;

// w = 2 pi f / fs with f limited to 10 Hz..0.49 fs.
double omega(double fs, double frequency) {
  // The upper limit keeps the corner below half the sample rate: at 22050 Hz a 15 kHz corner
  // becomes 10804.5 Hz.
  const double f = std::max(std::min(frequency, 0.49 * fs), 10.0);
  return 2.0 * std::numbers::pi * f / fs;
}

std::optional<BiquadCoeffs> normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  if (a0 == 0.0 || !std::isfinite(a0)) {
    return std::nullopt;
  }
  const BiquadCoeffs c{static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                       static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
  // Checked again after narrowing, since a finite double can be too large for a float.
  for (const float v : {c.b0, c.b1, c.b2, c.a1, c.a2}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  return c;
}

// Audio EQ Cookbook low-pass.
std::optional<BiquadCoeffs> low_pass(double fs, double frequency) {
  const double w = omega(fs, frequency);
  const double alpha = std::sin(w) / kTwoQ;
  const double cw = std::cos(w);
  return normalised((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// Audio EQ Cookbook high-pass.
std::optional<BiquadCoeffs> high_pass(double fs, double frequency) {
  const double w = omega(fs, frequency);
  const double alpha = std::sin(w) / kTwoQ;
  const double cw = std::cos(w);
  return normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// The cookbook peaking band at 5 kHz, Q = 1 and 0 dB: b0 = 1, b1 = a1, b2 = a2.
std::optional<BiquadCoeffs> neutral_presence(double fs) {
  const double w = omega(fs, 5000.0);
  const double alpha = std::sin(w) / 2.0;
  const double a0 = 1.0 + alpha;
  const double b1 = -2.0 * std::cos(w) / a0;
  const double b2 = (1.0 - alpha) / a0;
  // At 0 dB the numerator equals the denominator, so the two cancel and the band leaves the signal
  // as it is. Reusing b1 and b2 makes the pairs match bit for bit.
  const BiquadCoeffs c{1.0F, static_cast<float>(b1), static_cast<float>(b2), static_cast<float>(b1),
                       static_cast<float>(b2)};
  if (!std::isfinite(c.b1) || !std::isfinite(c.b2)) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

std::optional<AmpFilterCoeffs> AmpFilterCoeffs::new_coeffs(std::uint32_t rate, double presence_db) {
  const double fs = static_cast<double>(rate);
  // Below this bound the two limits in `omega` would cross and its 10 Hz floor would win; whole
  // rates up to 20 Hz are refused.
  if (rate == 0 || !std::isfinite(presence_db) || 0.49 * fs <= 10.0) {
    return std::nullopt;
  }
  const auto lp15 = low_pass(fs, 15000.0);
  const auto hp80 = high_pass(fs, 80.0);
  const auto lp8 = low_pass(fs, 8000.0);
  const auto neutral = neutral_presence(fs);
  const auto target = BiquadCoeffs::peaking(rate, 5000.0, std::clamp(presence_db, -12.0, 12.0), 1.0);
  if (!lp15 || !hp80 || !lp8 || !neutral || !target) {
    return std::nullopt;
  }
  // The share of the remaining distance covered per sample: about 0.00208 at 48000 Hz, where the
  // glide limit is 4800 samples.
  const float smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * fs)));
  const double limit = std::ceil(0.1 * fs);  // at most 0.1 * 2^32: fits
  const auto glide_limit = static_cast<std::uint32_t>(limit);
  if (glide_limit == 0 || !std::isfinite(smoothing)) {
    return std::nullopt;
  }
  return AmpFilterCoeffs{*lp15, *hp80, *lp8, *neutral, *target, smoothing, glide_limit};
}

}  // namespace tarvik_engine_host::amp_filters
