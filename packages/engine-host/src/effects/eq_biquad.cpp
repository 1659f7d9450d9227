/*
 * Turns band settings into filter coefficients, working in double until the last step. Each design
 * refuses unusable arguments first, derives amplitude and angle from clamped values, and builds
 * six raw terms. These go through normalise, which scales them by a0 and can still refuse the
 * result.
 */
#include "eq_biquad.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvik_engine_host::eq_biquad {
namespace {

// The designs fill this by position, so the field order matters.
struct Design {
  double b0, b1, b2, a0, a1, a2;
};

// The frequency cap is 0.49 * rate; a rate whose cap is at most 10 Hz designs nothing.
bool usable_rate(std::uint32_t rate) { return 0.49 * static_cast<double>(rate) > 10.0; }

// omega = 2 pi f0 / fs with f0 clamped to 10 Hz..0.49 fs.
double omega_for(std::uint32_t rate, double frequency) {
  const double fs = static_cast<double>(rate);
  // At 48000 Hz the cap is 23520 Hz, so a request for 30000 Hz is designed at 23520. Staying under
  // fs / 2 keeps omega below pi and its sine positive. The cap exceeds the 10 Hz floor only when
  // usable_rate holds.
  const double f0 = std::min(std::max(frequency, 10.0), 0.49 * fs);
  return 2.0 * std::numbers::pi * f0 / fs;
}

// Divides by 40, not 20, because this is the square root of the linear gain: 12 dB gives about
// 1.995, and the bands reach its square, about 3.98.
double amplitude_for(double gain) { return std::pow(10.0, std::clamp(gain, -60.0, 60.0) / 40.0); }

std::optional<BiquadCoeffs> normalise(const Design& d) {
  if (d.a0 == 0.0 || !std::isfinite(d.a0)) {
    return std::nullopt;
  }
  const BiquadCoeffs c{static_cast<float>(d.b0 / d.a0), static_cast<float>(d.b1 / d.a0),
                       static_cast<float>(d.b2 / d.a0), static_cast<float>(d.a1 / d.a0),
                       static_cast<float>(d.a2 / d.a0)};
  // Tested after narrowing, since a finite double can become infinite as a float.
  for (const float v : {c.b0, c.b1, c.b2, c.a1, c.a2}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  return c;
}

// Shelves use slope S = 1: alpha = sin w * sqrt(2) / 2 and beta = 2 sqrt(A) alpha.
struct Shelf {
  double a, cw, beta;
};

Shelf shelf_terms(std::uint32_t rate, double frequency, double gain) {
  const double a = amplitude_for(gain);
  const double w = omega_for(rate, frequency);
  const double alpha = std::sin(w) * std::numbers::sqrt2 / 2.0;
  return {a, std::cos(w), 2.0 * std::sqrt(a) * alpha};
}

}  // namespace

std::optional<BiquadCoeffs> BiquadCoeffs::peaking(std::uint32_t rate, double frequency, double gain,
                                                  double q) {
  // Checked before clamping, which would let NaN through and turn an infinity into an ordinary
  // limit value.
  if (!std::isfinite(frequency) || !std::isfinite(gain) || !std::isfinite(q) || !usable_rate(rate)) {
    return std::nullopt;
  }
  const double a = amplitude_for(gain);
  const double w = omega_for(rate, frequency);
  const double alpha = std::sin(w) / (2.0 * std::clamp(q, 0.001, 100.0));
  const double cw = std::cos(w);
  // At 0 dB a is 1, so numerator and denominator match and the band passes its input unchanged.
  return normalise(
      {1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a});
}

std::optional<BiquadCoeffs> BiquadCoeffs::low_shelf(std::uint32_t rate, double frequency, double gain) {
  if (!std::isfinite(frequency) || !std::isfinite(gain) || !usable_rate(rate)) {
    return std::nullopt;
  }
  const auto [a, cw, beta] = shelf_terms(rate, frequency, gain);
  // At 0 Hz the numerator sums to 4 a * a * (1 - cw) and the denominator to 4 (1 - cw), so the
  // lows get the full gain a * a.
  return normalise({a * ((a + 1.0) - (a - 1.0) * cw + beta), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                    a * ((a + 1.0) - (a - 1.0) * cw - beta), (a + 1.0) + (a - 1.0) * cw + beta,
                    -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - beta});
}

std::optional<BiquadCoeffs> BiquadCoeffs::high_shelf(std::uint32_t rate, double frequency, double gain) {
  if (!std::isfinite(frequency) || !std::isfinite(gain) || !usable_rate(rate)) {
    return std::nullopt;
  }
  const auto [a, cw, beta] = shelf_terms(rate, frequency, gain);
  // The low shelf with the sign of cw flipped, which moves the full gain to fs / 2 and leaves a
  // gain of 1 at 0 Hz.
  return normalise({a * ((a + 1.0) + (a - 1.0) * cw + beta), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                    a * ((a + 1.0) + (a - 1.0) * cw - beta), (a + 1.0) - (a - 1.0) * cw + beta,
                    2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - beta});
}

}  // namespace tarvik_engine_host::eq_biquad
