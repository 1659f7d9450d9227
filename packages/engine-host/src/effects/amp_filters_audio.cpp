// Audio-thread side of the amp filter set: no allocation, no locks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "amp_filters.hpp"

namespace tarvik_engine_host::amp_filters {
namespace {

// A filter output that is not finite or is subnormal is written as 0.
inline float clean(float y) noexcept {
  return (std::isfinite(y) && std::fabs(y) >= std::numeric_limits<float>::min()) ? y : 0.0F;
}

// Transposed direct form II as the equaliser runs it (y rounded to float before the state
// update, states below the smallest normal float flushed), kept inline here: the filter
// set runs one sample at a time.
inline float tick(eq_biquad::ChannelState& z, const BiquadCoeffs& c, float input) noexcept {
  const double x = input;
  const auto y = static_cast<float>(static_cast<double>(c.b0) * x + z.z1);
  const double yd = y;
  const double z1 = static_cast<double>(c.b1) * x - static_cast<double>(c.a1) * yd + z.z2;
  const double z2 = static_cast<double>(c.b2) * x - static_cast<double>(c.a2) * yd;
  z.z1 = std::fabs(z1) < eq_biquad::kStateFloor ? 0.0 : z1;
  z.z2 = std::fabs(z2) < eq_biquad::kStateFloor ? 0.0 : z2;
  return y;
}

inline float glide(float current, float target, float smoothing) noexcept {
  return current + (target - current) * smoothing;
}

}  // namespace

float AmpFilterState::process_post_cab(AmpFilterState& state, const AmpFilterCoeffs& filters,
                                       float sample) noexcept {
  if (!state.current_valid) {
    state.current = filters.presence_neutral;
    state.current_valid = true;
    state.glide_count = 0;
  }
  if (!state.target_valid || state.target != filters.presence_target) {
    state.target = filters.presence_target;
    state.target_valid = true;
    state.smoothing = filters.smoothing;
    state.glide_limit = filters.glide_limit;
    state.glide_count = 0;
  }
  if (state.current != state.target) {
    const float s = std::clamp(state.smoothing, 0.0F, 1.0F);
    BiquadCoeffs& c = state.current;
    const BiquadCoeffs& t = state.target;
    c.b0 = glide(c.b0, t.b0, s);
    c.b1 = glide(c.b1, t.b1, s);
    c.b2 = glide(c.b2, t.b2, s);
    c.a1 = glide(c.a1, t.a1, s);
    c.a2 = glide(c.a2, t.a2, s);
    if (state.glide_count < std::numeric_limits<std::uint32_t>::max()) {
      ++state.glide_count;
    }
    if (c == t || state.glide_count >= state.glide_limit) {
      c = t;
      state.glide_count = 0;
    }
  }
  const float x = std::isfinite(sample) ? sample : 0.0F;
  const float hp = clean(tick(state.high_pass_80, filters.high_pass_80, x));
  const float lp = clean(tick(state.low_pass_8k, filters.low_pass_8k, hp));
  return clean(tick(state.presence, state.current, lp));
}

}  // namespace tarvik_engine_host::amp_filters
