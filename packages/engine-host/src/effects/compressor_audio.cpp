// Audio-thread side of the compressor: no allocation, no locks.
#include <algorithm>
#include <cmath>

#include "compressor.hpp"

namespace tarvik_engine_host::compressor {
namespace {

// Envelopes below 2^-252 are set to 0 at a control update.
constexpr double kEnvelopeFloor = 1.3817869688151111e-76;
// A reduction below the smallest normal float is set to 0.
constexpr double kReductionFloor = 1.1754943508222875e-38;

}  // namespace

double CompressorState::advance(const CompressorCoeffs& coeffs, float left, float right) noexcept {
  const double l = left;
  const double r = right;
  // fmax: a NaN channel does not hide the other one from the level detector.
  const double c = std::fmax(std::fabs(l), std::fabs(r));
  if (!initialised) {
    adaptive_release = coeffs.release_coeff;
    countdown = coeffs.control_interval;
    initialised = true;
  }
  if (countdown == 0) {
    countdown = coeffs.control_interval;
  }

  double p = c * c;
  if (!std::isfinite(l) || !std::isfinite(r)) {
    non_finite_input = true;
    p = 0.0;
  }
  const double k = coeffs.detector_coeff;
  peak = std::max(p, k * peak + (1.0 - k) * p);
  mean = k * mean + (1.0 - k) * p;

  const double x = 20.0 * std::log10(std::max(c, 1e-6));
  const double v = x - coeffs.threshold;
  const double w = coeffs.knee;
  double target = 0.0;
  if (w > 0.0 && 2.0 * std::fabs(v) <= w) {
    const double u = v + w / 2.0;
    target = (1.0 - coeffs.slope) * u * u / (2.0 * w);
  } else if (2.0 * v > w) {
    target = (1.0 - coeffs.slope) * v;
  }

  const double coeff =
      target > reduction ? coeffs.attack_coeff : std::min(adaptive_release, coeffs.release_coeff);
  reduction = reduction * coeff + target * (1.0 - coeff);

  --countdown;
  if (countdown == 0) {
    if (peak < kEnvelopeFloor) {
      peak = 0.0;
    }
    if (mean < kEnvelopeFloor) {
      mean = 0.0;
    }
    const double crest = (mean > 0.0 && std::isfinite(mean)) ? std::fmax(peak / mean, 1.0) : 1.0;
    const double big_r = coeffs.release_time;
    double release = big_r;
    if (big_r >= 0.001) {
      release = std::min(big_r, std::max(2.0 * big_r / crest, 0.001));
    }
    release = std::clamp(release, 0.0, 1.0);
    const double fs = static_cast<double>(coeffs.rate);
    adaptive_release = std::min(std::exp(-1.0 / (std::max(release, 1e-6) * fs)), coeffs.release_coeff);
  }

  if (std::fabs(reduction) < kReductionFloor) {
    reduction = 0.0;
  }
  return coeffs.mix * (std::pow(10.0, -reduction / 20.0) * coeffs.makeup - 1.0) + 1.0;
}

float CompressorState::process_block(const CompressorCoeffs& coeffs, std::span<float> samples,
                                     std::size_t count, bool watched) noexcept {
  const std::size_t frames = std::min(count, samples.size()) / 2;
  float* s = samples.data();
  bool finite = true;
  double largest = 0.0;
  const bool apply = coeffs.mix != 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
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
