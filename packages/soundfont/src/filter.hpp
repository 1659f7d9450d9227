// The voice's resonant low-pass filter: the Audio EQ Cookbook low-pass biquad with its
// numerator scaled by the resonance gain, f64 state.
#pragma once

#include <limits>

namespace tarvik_soundfont::filter {

struct LowpassFilter {
  double resonance = 0.0;  // centibels, the Q the coefficients were made for
  double cutoff = 13500.0;  // cents, the smoothed initial cutoff
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  double last_target = std::numeric_limits<double>::infinity();
  double sample_rate = 0.0;
  double max_cutoff = 0.0;  // Hz
  bool initialised = false;

  // Audio thread: cleared for a new voice.
  void reset(double rate) noexcept;
  // Audio thread: coefficients for `cutoff_cents` and the current resonance.
  void calculate_coefficients(double cutoff_cents) noexcept;
};

}  // namespace tarvik_soundfont::filter
