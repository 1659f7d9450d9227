// Audio thread: the "ora" filter.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ora_dsp.hpp"
#include "ora_filter.hpp"

namespace tarvik_engine_host::ora_filter {

// Clears every stage's memory and empties the cache keys. The zeroed coefficients are never used
// for a sample, because the empty cached_step_ forces a compute() before the next one is filtered.
void OraFilter::reset() noexcept {
  for (auto& stage : state_) {
    stage = {0.0, 0.0};
  }
  c_ = {};
  cached_step_.reset();
  cached_resonance_.reset();
  stages_in_use_.reset();
  cached_mode_ = kNoMode;
}

// Sets one biquad that all stages share, with every coefficient already divided by a0. The caller
// keeps q at 0.0001 or more, so alpha stays finite. Modes 0 to 3 give low-pass, high-pass,
// band-pass and notch; any other value gives an all-pass.
void OraFilter::compute(std::size_t step, std::uint8_t mode, double q) noexcept {
  // Staying just under half the rate keeps w below pi, so its sine and alpha stay positive; at
  // 48000 Hz the limit is 23995.2 Hz. The inner max keeps clamp's bounds in order when the rate is
  // tiny.
  const double nyquist_guard = rate_ * 0.4999;
  double frequency = table_[step];
  if (!std::isfinite(frequency)) {
    frequency = std::min(nyquist_guard, 440.0);
  }
  frequency = std::clamp(frequency, 1.0, std::max(nyquist_guard, 1.0));
  const double w = 2.0 * std::numbers::pi * frequency / rate_;
  const double cos_w = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  c_.a1 = -2.0 * cos_w / a0;
  c_.a2 = (1.0 - alpha) / a0;
  switch (mode) {
    case 0:
      c_.b0 = (1.0 - cos_w) / 2.0 / a0;
      c_.b1 = (1.0 - cos_w) / a0;
      c_.b2 = c_.b0;
      break;
    case 1:
      c_.b0 = (1.0 + cos_w) / 2.0 / a0;
      c_.b1 = -(1.0 + cos_w) / a0;
      c_.b2 = c_.b0;
      break;
    case 2:
      c_.b0 = alpha / a0;
      c_.b1 = 0.0;
      c_.b2 = -alpha / a0;
      break;
    case 3:
      c_.b0 = 1.0 / a0;
      c_.b1 = c_.a1;
      c_.b2 = c_.b0;
      break;
    default:
      c_.b0 = (1.0 - alpha) / a0;
      c_.b1 = c_.a1;
      c_.b2 = (1.0 + alpha) / a0;
      break;
  }
}

void OraFilter::process(std::span<const float> in, std::span<float> out, std::span<const float> cutoff,
                        const OraFilterSettings& settings) noexcept {
  const std::size_t n = std::min({in.size(), out.size(), cutoff.size()});
  const std::uint32_t stages = std::clamp<std::uint32_t>(settings.stage_count, 1, kMaxStages);
  // Stages in series multiply their peaks, so each gets a smaller share: with 4 stages the divisor
  // is about 5.66 and a resonance of 2 becomes about 0.35.
  const double effective = settings.resonance / std::pow(static_cast<double>(stages), 1.25);
  const double q = effective > 0.0001 ? effective : 0.0001;
  if (!stages_in_use_ || *stages_in_use_ != stages) {
    // Stages going out of use are cleared so that they start from rest, not from old samples, if
    // the count rises again.
    if (stages_in_use_ && stages < *stages_in_use_) {
      for (std::size_t s = stages; s < kMaxStages; ++s) {
        state_[s] = {0.0, 0.0};
      }
    }
    stages_in_use_ = stages;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float c = cutoff[i];
    std::size_t step = 0;
    // A NaN cutoff fails both comparisons and lands on step 0. In between the value is truncated,
    // so 0.5 gives 255.
    if (c > 1.0F) {
      step = kCutoffSteps - 1;
    } else if (c > 0.0F) {
      step = static_cast<std::size_t>(static_cast<double>(c) * 511.0);
    }
    if (!(cached_step_ == step && cached_mode_ == settings.mode && cached_resonance_ == effective)) {
      compute(step, settings.mode, q);
      cached_step_ = step;
      cached_mode_ = settings.mode;
      cached_resonance_ = effective;
    }
    double x = in[i];
    double y = 0.0;
    for (std::uint32_t s = 0; s < stages; ++s) {
      auto& st = state_[s];
      // Transposed direct form II: st[0] must be updated before st[1], because it needs the
      // previous sample's st[1].
      y = c_.b0 * x + st[0];
      st[0] = st[1] + c_.b1 * x - c_.a1 * y;
      st[1] = c_.b2 * x - c_.a2 * y;
      x = y;
    }
    // Written as a negation so that NaN is caught too; clearing the stages stops a bad value from
    // feeding back into later samples.
    if (!(std::fabs(y) <= 10.0)) {
      for (std::uint32_t s = 0; s < stages; ++s) {
        state_[s] = {0.0, 0.0};
      }
      y = 0.0;
    }
    out[i] = ora_dsp::flush(y);
  }
}

}  // namespace tarvik_engine_host::ora_filter
