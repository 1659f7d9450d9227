// Audio-thread side of the amp gate: no allocation, no locks.
#include <algorithm>
#include <cmath>

#include "amp_gate.hpp"

namespace tarvik_engine_host::amp_gate {

void GateState::process_block(GateState& state, const GateParams& params, std::span<float> mono,
                              std::size_t frames) noexcept {
  const std::size_t n = std::min(frames, mono.size());
  double envelope = state.envelope;
  const auto follow = [&](float x) {
    const double level = std::fabs(static_cast<double>(x));
    // The peak rises at once but falls by a factor per sample, so short dips in the signal do not
    // close the gate.
    envelope = level > envelope ? level : envelope * params.envelope_decay;
  };
  if (!params.enabled) {
    for (std::size_t i = 0; i < n; ++i) {
      follow(std::isfinite(mono[i]) ? mono[i] : 0.0F);
    }
    state.envelope = envelope;
    // The signal has been passing at full level, so the next enabled block must start from gain 1;
    // starting from 0 would cut it abruptly.
    state.has_gain = false;
    state.start_open = true;
    return;
  }
  double gain = state.has_gain ? state.gain : (state.start_open ? 1.0 : 0.0);
  state.has_gain = true;
  state.start_open = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = std::isfinite(mono[i]) ? mono[i] : 0.0F;
    follow(x);
    const double target = params.threshold < envelope ? 1.0 : 0.0;
    // A gain below its target is opening and takes the fast coefficient. With open_coeff 0.96, a
    // gain of 0 becomes 0.04 after one sample.
    const double coeff = gain < target ? params.open_coeff : params.close_coeff;
    gain = gain * coeff + target * (1.0 - coeff);
    mono[i] = static_cast<float>(static_cast<double>(x) * gain);
  }
  state.envelope = envelope;
  state.gain = gain;
}

}  // namespace tarvik_engine_host::amp_gate
