// Audio thread: the low-pass filter's reset and coefficients (its per-sample loop lives in
// render_voice_audio.cpp).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "filter.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::filter {
namespace {

// The index is truncated and held inside the table. NaN is replaced first, because clamp would let
// it through to the integer conversion, which is undefined for it.
double centibel_entry(double index) noexcept {
  const std::vector<float>& t = tables::fixture_centibel_attenuation::TABLE();
  const double i = std::isnan(index) ? 0.0 : std::clamp(std::trunc(index), 0.0, static_cast<double>(t.size() - 1));
  return static_cast<double>(t[static_cast<std::size_t>(i)]);
}

}  // namespace

// Clears the sample history, so a reused voice does not ring with its predecessor's sound. The
// infinite last_target equals no finite cutoff.
void LowpassFilter::reset(double rate) noexcept {
  resonance = 0.0;
  cutoff = 13500.0;
  b0 = b1 = b2 = a1 = a2 = 0.0;
  x1 = x2 = y1 = y2 = 0.0;
  last_target = std::numeric_limits<double>::infinity();
  sample_rate = rate;
  max_cutoff = 0.45 * rate;
  initialised = false;
}

void LowpassFilter::calculate_coefficients(double cutoff_cents) noexcept {
  const std::int32_t c = tables::to_int32(cutoff_cents);
  // The limit of 0.45 of the rate, 21600 Hz at 48000, keeps w at or below 0.9 pi, under the
  // Nyquist frequency.
  const double f = std::min(tables::hz(c), max_cutoff);
  const double w = 2.0 * std::numbers::pi * f / sample_rate;
  const double q = centibel_entry(16600.0 - (resonance - 3.01));
  const double gain = 1.0 / std::sqrt(centibel_entry(16600.0 - resonance));
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  // Dividing by a0 here and below means a0 need not be stored. The numerator factor makes the
  // response at 0 Hz equal to gain.
  b1 = (1.0 - std::cos(w)) * gain / a0;
  b0 = b1 / 2.0;
  b2 = b0;
  a1 = -2.0 * std::cos(w) / a0;
  a2 = (1.0 - alpha) / a0;
}

}  // namespace tarvik_soundfont::filter
