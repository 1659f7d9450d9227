/*
 * Turns the delay's user settings into the numbers its per-frame loop reads, and sizes the pooled
 * line. new_coeffs refuses unusable rates and non-finite settings first, so the clamps that follow
 * work on ordinary numbers. Each cut frequency then goes through terms and normalised, and the
 * result is filled in only when both filters fit in floats. No state is kept between calls.
 */
#include "delay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvik_engine_host::delay {
namespace {

struct Terms {
  double cw, alpha;
};

// Cookbook terms at Q = 1/sqrt(2) for a frequency clamped to `lo`..`hi` Hz, then to
// 10 Hz..0.49 fs.
Terms terms(double fs, double frequency, double lo, double hi) {
  // The rate's own limit is applied last and so wins: at 8000 Hz a high cut of 20000 becomes 3920
  // Hz, below half the rate.
  const double f = std::min(std::max(std::clamp(frequency, lo, hi), 10.0), 0.49 * fs);
  const double w = 2.0 * std::numbers::pi * f / fs;
  return {std::cos(w), std::sin(w) * std::numbers::sqrt2 / 2.0};
}

std::optional<FilterCoeffs> normalised(double b0, double b1, double b2, double a1, double a2, double a0) {
  const FilterCoeffs c{static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                       static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
  for (const float v : c) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace

std::uint64_t buffer_frames(std::uint32_t rate) noexcept {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(2.0 * static_cast<double>(rate))), 2);
}

std::optional<DelayCoeffs> DelayCoeffs::new_coeffs(std::uint32_t rate, bool ping_pong, double time,
                                                   double feedback, double high_cut, double low_cut,
                                                   double mix) {
  const double fs = static_cast<double>(rate);
  // The second test keeps the 10 Hz floor in terms below its ceiling: a rate of 20 gives 9.8 and
  // is refused, 21 gives 10.29 and passes.
  if (rate == 0 || !(0.49 * fs > 10.0)) {
    return std::nullopt;
  }
  for (const double v : {time, feedback, high_cut, low_cut, mix}) {
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
  }
  const Terms hp = terms(fs, low_cut, 20.0, 2000.0);
  const Terms lp = terms(fs, high_cut, 1000.0, 20000.0);
  const auto high_pass = normalised((1.0 + hp.cw) / 2.0, -(1.0 + hp.cw), (1.0 + hp.cw) / 2.0, -2.0 * hp.cw,
                                    1.0 - hp.alpha, 1.0 + hp.alpha);
  const auto low_pass = normalised((1.0 - lp.cw) / 2.0, 1.0 - lp.cw, (1.0 - lp.cw) / 2.0, -2.0 * lp.cw,
                                   1.0 - lp.alpha, 1.0 + lp.alpha);
  if (!high_pass || !low_pass) {
    return std::nullopt;
  }
  DelayCoeffs c;
  c.length = std::clamp(time, 0.001, 2.0) * fs;
  // A setting of 100 is held at 95 and gives 0.912, so the loop gain stays below one and echoes
  // die away.
  c.feedback = std::clamp(feedback, 0.0, 95.0) / 100.0 * 0.96;
  c.mix = std::clamp(mix, 0.0, 100.0) / 100.0;
  // At 48000 Hz the time constant is 480 frames and the coefficient about 0.00208.
  c.smoothing = 1.0 - std::exp(-1.0 / (0.01 * fs));
  c.high_pass = *high_pass;
  c.low_pass = *low_pass;
  c.ping_pong = ping_pong;
  return c;
}

}  // namespace tarvik_engine_host::delay
