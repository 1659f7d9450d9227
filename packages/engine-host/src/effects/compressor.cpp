/*
 * Turns user-level compressor settings into the per-sample coefficients the audio thread reads,
 * refusing a zero rate or non-finite settings and clamping the rest.
 */
#include "compressor.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik_engine_host::compressor {

std::optional<CompressorCoeffs> CompressorCoeffs::new_coeffs(std::uint32_t rate, double threshold,
                                                             double ratio, double knee, double attack,
                                                             double release, double makeup_gain, double mix) {
  if (rate == 0) {
    return std::nullopt;
  }
  // std::clamp passes a NaN through, so these are tested first; ratio is left out because fmax
  // below copes with it, and an infinite ratio gives slope 0.
  for (const double v : {threshold, knee, attack, release, makeup_gain, mix}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  const double fs = static_cast<double>(rate);
  const double attack_s = std::clamp(attack, 0.0, 1.0);
  const double release_s = std::clamp(release, 0.0, 1.0);
  CompressorCoeffs c;
  c.threshold = std::clamp(threshold, -60.0, 0.0);
  // fmax ignores a NaN ratio, so NaN behaves as 1 (no compression).
  c.slope = 1.0 / std::fmax(ratio, 1.0);
  c.knee = std::clamp(knee, 0.0, 40.0);
  // The 1e-6 s floor avoids dividing by zero: attack 0 at 48 kHz gives exp(-20.8), practically
  // instant.
  c.attack_coeff = std::exp(-1.0 / (std::max(attack_s, 1e-6) * fs));
  c.release_coeff = std::exp(-1.0 / (std::max(release_s, 1e-6) * fs));
  c.release_time = release_s;
  c.detector_coeff = std::exp(-1.0 / (0.2 * fs));
  c.makeup = std::pow(10.0, std::clamp(makeup_gain, 0.0, 30.0) / 20.0);
  c.mix = std::clamp(mix, 0.0, 100.0) / 100.0;
  c.rate = rate;
  // 24 samples at 48 kHz; at least 1, since an interval of 0 would keep follow_run from advancing.
  c.control_interval = static_cast<std::uint32_t>(std::max(std::round(0.0005 * fs), 1.0));
  return c;
}

}  // namespace tarvik_engine_host::compressor
