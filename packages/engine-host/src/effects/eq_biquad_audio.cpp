// Audio-thread side of the equaliser bands: no allocation, no locks.
#include <algorithm>
#include <cmath>

#include "eq_biquad.hpp"

namespace tarvik_engine_host::eq_biquad {
namespace {

// A branch, not a select: z1 feeds the next output, and a predicted branch keeps the flush
// off that dependency chain (states are almost never that small). The empty asm statement
// stops the compiler from turning the branch back into a select.
inline double flushed(double z) noexcept {
  if (std::fabs(z) < kStateFloor) [[unlikely]] {
    asm volatile("");
    return 0.0;
  }
  return z;
}

struct Wide {
  double b0, b1, b2, a1, a2;
};

inline float tick(ChannelState& s, const Wide& c, float input) noexcept {
  const double x = input;
  const float y = static_cast<float>(c.b0 * x + s.z1);
  const double yd = y;
  s.z1 = flushed(c.b1 * x - c.a1 * yd + s.z2);
  s.z2 = flushed(c.b2 * x - c.a2 * yd);
  return y;
}

inline Wide widen(const BiquadCoeffs& c) noexcept { return {c.b0, c.b1, c.b2, c.a1, c.a2}; }

}  // namespace

float filter_sample(ChannelState& state, const BiquadCoeffs& coeffs, float x) noexcept {
  return tick(state, widen(coeffs), x);
}

void process_block(EqState& state, const BiquadCoeffs& coeffs, std::span<float> samples,
                   std::size_t count) noexcept {
  const Wide c = widen(coeffs);
  const std::size_t frames = std::min(count, samples.size()) / 2;
  ChannelState left = state.channels[0];
  ChannelState right = state.channels[1];
  float* s = samples.data();
  for (std::size_t f = 0; f < frames; ++f) {
    s[2 * f] = tick(left, c, s[2 * f]);
    s[2 * f + 1] = tick(right, c, s[2 * f + 1]);
  }
  state.channels[0] = left;
  state.channels[1] = right;
}

bool repair(EqState& state) noexcept {
  bool repaired = false;
  for (ChannelState& ch : state.channels) {
    if (!std::isfinite(ch.z1) || !std::isfinite(ch.z2)) {
      ch = ChannelState{};
      repaired = true;
    }
  }
  return repaired;
}

}  // namespace tarvik_engine_host::eq_biquad
