// Audio thread: the "ora" oscillator.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ora_dsp.hpp"

namespace tarvik_engine_host::ora_dsp {
namespace {

// The PolyBLEP residual at position t (cycles) for an increment d.
double blep(double t, double d) noexcept {
  // Just after the wrap u runs from 0 towards 1 and the residual from -1 up to 0; t = d / 2 gives
  // 1 - 0.25 - 1 = -0.25.
  if (t < d) {
    const double u = t / d;
    return 2.0 * u - u * u - 1.0;
  }
  // Just before the wrap u runs from -1 to 0 and the residual from 0 up to 1.
  if (t > 1.0 - d) {
    const double u = (t - 1.0) / d;
    return u * u + 2.0 * u + 1.0;
  }
  return 0.0;
}

}  // namespace

void OraOscillator::process(std::span<float> out, std::size_t frames) noexcept {
  const std::size_t n = std::min(frames, out.size());
  if (increment == 0.0) {
    std::fill_n(out.begin(), n, 0.0F);
    return;
  }
  const double d = increment;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = phase;
    // q is the phase half a cycle on, so the square's fall at p = 0.5 shows up as a wrap of q.
    double q = p + 0.5;
    if (q >= 1.0) {
      q -= 1.0;
    }
    const double square = (p < 0.5 ? 1.0 : -1.0) + blep(p, d) - blep(q, d);
    double value = 0.0;
    switch (waveform) {
      case 0:
        value = 2.0 * p - 1.0 - blep(p, d);
        break;
      case 1:
        value = square;
        break;
      case 2:
        value = std::sin(2.0 * std::numbers::pi * p);
        break;
      default:
        // Over half a cycle, 1 / (2d) samples, the steps of 4d add up to 2, the swing from -1 to
        // 1. The 0.999 leak lets any offset die away. Only the output is clamped, not the stored
        // integrator.
        integrator = 0.999 * integrator + 4.0 * d * square;
        value = std::clamp(integrator, -1.0, 1.0);
        break;
    }
    out[i] = flush(value);
    phase = p + d;
    // One subtraction is enough only while the increment is at most 1.
    if (phase >= 1.0) {
      phase -= 1.0;
    }
  }
}

void OraOscillator::advance(std::size_t frames) noexcept {
  if (increment == 0.0) {
    return;
  }
  // Stepping repeats the rounding of each addition in `process`; a single frames x increment could
  // end on a different phase.
  for (std::size_t i = 0; i < frames; ++i) {
    phase += increment;
    if (phase >= 1.0) {
      phase -= 1.0;
    }
  }
}

}  // namespace tarvik_engine_host::ora_dsp
