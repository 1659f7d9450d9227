/*
 * Turns treble, mid and bass positions into the coefficients of a third-order digital filter for a
 * given sample rate. A designer holds, for one rate, the peak gain measured with all knobs
 * centred. A knob setting is then designed and measured the same way, and gets a makeup gain that
 * brings its peak towards that reference. A design that fails comes back as an empty optional, and
 * nothing is kept between calls.
 */
#include "fmv_tone_stack.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tarvik_engine_host::fmv_tone_stack {
namespace coefficients {
namespace {

// Component values of the 5F6-A tone stack (ohms, farads).
constexpr double R1 = 250e3;
constexpr double R2 = 1e6;
constexpr double R3 = 25e3;
constexpr double R4 = 56e3;
constexpr double C1 = 250e-12;
constexpr double C2 = 20e-9;
constexpr double C3 = 20e-9;

}  // namespace

// The analog transfer function H(s) = (b1 s + b2 s^2 + b3 s^3) / (a0 + a1 s + a2 s^2 + a3 s^3)
// is the one derived in D. T. Yeh and J. O. Smith, "Discretization of the '59 Fender
// Bassman tone stack", Proc. DAFx-06, Montreal, 2006, with t the treble, m the mid and l
// the (tapered) bass position. The expressions and the bilinear transform below agree term
// for term with Debian faust-common's tonestacks.lib (`tonestack`, `ts.bassman`).
std::optional<Normalized> compute_normalized(std::uint32_t rate, double treble, double mid, double bass) {
  // Tested before the clamps, because std::clamp would turn an infinity into an ordinary end
  // position and would not remove a NaN.
  if (rate == 0 || !std::isfinite(treble) || !std::isfinite(mid) || !std::isfinite(bass)) {
    return std::nullopt;
  }
  const double t = std::clamp(treble, 0.01, 0.99);
  const double m = std::clamp(mid, 0.01, 0.99);
  // Exponential taper of the bass knob: 0.5 gives exp(-1.7), about 0.18, while 0.99 gives about
  // 0.97, so most of the change lies in the upper half of the travel.
  const double l = std::exp((std::clamp(bass, 0.01, 0.99) - 1.0) * 3.4);

  const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);
  const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                    l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) +
                    (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
  const double b3 = l * m * (C1 * C2 * C3 * R1 * R2 * R3 + C1 * C2 * C3 * R2 * R3 * R4) -
                    m * m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) +
                    m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) + t * C1 * C2 * C3 * R1 * R3 * R4 -
                    t * m * C1 * C2 * C3 * R1 * R3 * R4 + t * l * C1 * C2 * C3 * R1 * R2 * R4;
  // The denominator has a constant term and the numerator has none, so the gain at 0 Hz is zero;
  // B0 + B1 + B2 + B3 below cancels to zero as well.
  const double a0 = 1.0;
  const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 * R2 + C2 * R2);
  const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                    (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 +
                     C2 * C3 * R3 * R4);
  const double a3 = l * m * (C1 * C2 * C3 * R1 * R2 * R3 + C1 * C2 * C3 * R2 * R3 * R4) -
                    m * m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) +
                    m * (C1 * C2 * C3 * R3 * R3 * R4 + C1 * C2 * C3 * R1 * R3 * R3 - C1 * C2 * C3 * R1 * R3 * R4) +
                    l * C1 * C2 * C3 * R1 * R2 * R4 + C1 * C2 * C3 * R1 * R3 * R4;

  // Bilinear transform s = c (1 - z^-1) / (1 + z^-1), c = 2 fs, without prewarping.
  const double c = 2.0 * static_cast<double>(rate);
  const double c2 = c * c;
  const double c3 = c2 * c;
  // Both polynomials are multiplied by (1 + z^-1)^3 to clear the fractions. All eight sums carry
  // the opposite sign of that expansion, which cancels on division by A0, so a sign may only be
  // flipped in all of them together.
  const double B0 = -b1 * c - b2 * c2 - b3 * c3;
  const double B1 = -b1 * c + b2 * c2 + 3.0 * b3 * c3;
  const double B2 = b1 * c + b2 * c2 - 3.0 * b3 * c3;
  const double B3 = b1 * c - b2 * c2 + b3 * c3;
  const double A0 = -a0 - a1 * c - a2 * c2 - a3 * c3;
  const double A1 = -3.0 * a0 - a1 * c + a2 * c2 + 3.0 * a3 * c3;
  const double A2 = -3.0 * a0 + a1 * c + a2 * c2 - 3.0 * a3 * c3;
  const double A3 = -a0 + a1 * c - a2 * c2 + a3 * c3;
  if (A0 == 0.0 || !std::isfinite(A0)) {
    return std::nullopt;
  }
  const Normalized out{B0 / A0, B1 / A0, B2 / A0, B3 / A0, A1 / A0, A2 / A0, A3 / A0};
  // A finite A0 does not prove the other sums finite, so each quotient is tested too.
  for (const double v : out) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  return out;
}

double peak_magnitude(const Normalized& coeffs, std::uint32_t rate) {
  const double fs = static_cast<double>(rate);
  // Stays just under half the sample rate: 32000 Hz gives 15968 Hz, while 48000 Hz is capped at
  // 20000 Hz.
  const double fmax = std::min(0.499 * fs, 20000.0);
  double peak = 0.0;
  for (int k = 0; k <= 128; ++k) {
    // Equal ratios between steps: with fmax at 20000, k = 0 gives 20 Hz, k = 64 about 632 Hz and k
    // = 128 gives 20000 Hz.
    const double f = 20.0 * std::pow(fmax / 20.0, static_cast<double>(k) / 128.0);
    const double w = 2.0 * std::numbers::pi * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);  // z^-1
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> z3 = z2 * z1;
    const std::complex<double> num = coeffs[0] + coeffs[1] * z1 + coeffs[2] * z2 + coeffs[3] * z3;
    const std::complex<double> den = 1.0 + coeffs[4] * z1 + coeffs[5] * z2 + coeffs[6] * z3;
    const double den_mag = std::abs(den);
    // Written as a negated comparison so that a NaN magnitude is skipped along with zero. If every
    // point is skipped the peak stays 0, which resolve answers with a makeup of 1.
    if (!(den_mag > 0.0)) {
      continue;
    }
    peak = std::max(peak, std::abs(num) / den_mag);
  }
  return peak;
}

}  // namespace coefficients

std::optional<FmvToneStackDesigner> FmvToneStackDesigner::for_rate(std::uint32_t rate) {
  // This also refuses a rate of 0, so the divisions by fs and len below have a non-zero divisor.
  const auto neutral = coefficients::compute_normalized(rate, 0.5, 0.5, 0.5);
  if (!neutral) {
    return std::nullopt;
  }
  const double fs = static_cast<double>(rate);
  // Five milliseconds rounded up: 44100 Hz gives 221 samples and 48000 Hz gives 240. Rounding up
  // keeps the length at 1 or more even at very low rates.
  const auto len = static_cast<std::uint32_t>(std::ceil(fs / 200.0));  // at most 2^32 / 200
  return FmvToneStackDesigner{coefficients::peak_magnitude(*neutral, rate), rate,
                              static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * fs))), len,
                              static_cast<float>(1.0 / static_cast<double>(len))};
}

std::optional<FmvToneStackCoeffs> FmvToneStackDesigner::resolve(const FmvToneStackDesigner& designer,
                                                                const ToneKnobs& knobs) {
  if (!knobs.eq_enabled || !std::isfinite(knobs.bass) || !std::isfinite(knobs.mid) || !std::isfinite(knobs.treble)) {
    return std::nullopt;
  }
  // The argument order is treble, mid, bass, the reverse of the fields in ToneKnobs; all are
  // doubles, so a swap would compile unnoticed.
  const auto c = coefficients::compute_normalized(designer.rate, std::clamp(knobs.treble, 0.0, 1.0),
                                                  std::clamp(knobs.mid, 0.0, 1.0), std::clamp(knobs.bass, 0.0, 1.0));
  if (!c) {
    return std::nullopt;
  }
  const double peak = coefficients::peak_magnitude(*c, designer.rate);
  // With a neutral peak of 0.5, a peak of 0.25 gives a makeup of 2. The cap of 8, about 18 dB,
  // limits the boost of a very quiet setting, and the floor avoids dividing by a peak near zero.
  const float makeup = peak < 1e-6 ? 1.0F : static_cast<float>(std::min(designer.neutral_peak / peak, 8.0));
  // The rate's smoothing and crossfade values travel with the filter, so process_block needs no
  // designer.
  const FmvToneStackCoeffs out{static_cast<float>((*c)[0]), static_cast<float>((*c)[1]), static_cast<float>((*c)[2]),
                               static_cast<float>((*c)[3]), static_cast<float>((*c)[4]), static_cast<float>((*c)[5]),
                               static_cast<float>((*c)[6]), makeup, designer.smoothing, designer.crossfade_len,
                               designer.crossfade_step};
  // A finite double can still become infinite when narrowed to float, so the values are tested
  // again after the conversion.
  for (const float v : {out.b0, out.b1, out.b2, out.b3, out.a1, out.a2, out.a3, out.makeup, out.smoothing,
                        out.crossfade_step}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace tarvik_engine_host::fmv_tone_stack
