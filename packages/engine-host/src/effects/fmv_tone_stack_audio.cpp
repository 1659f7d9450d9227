// Audio-thread side of the tone stack: no allocation, no locks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "eq_biquad.hpp"
#include "fmv_tone_stack.hpp"

namespace tarvik_engine_host::fmv_tone_stack {
namespace {

inline double flushed(double z) noexcept { return std::fabs(z) < eq_biquad::kStateFloor ? 0.0 : z; }

// A filter output that is not finite or is subnormal is written as 0.
inline float clean(double y) noexcept {
  const auto f = static_cast<float>(y);
  return (std::isfinite(f) && std::fabs(f) >= std::numeric_limits<float>::min()) ? f : 0.0F;
}

// One sample through one filter: its makeup gain moves towards the set's makeup, then the
// third-order transposed direct form II with y rounded to float before the state update.
inline double tick(ToneFilter& f, const FmvToneStackCoeffs& c, double x) noexcept {
  f.makeup += (static_cast<double>(c.makeup) - f.makeup) * static_cast<double>(c.smoothing);
  const auto y = static_cast<float>(static_cast<double>(c.b0) * x + f.s[0]);
  const double yd = y;
  f.s[0] = flushed(f.s[1] + static_cast<double>(c.b1) * x - static_cast<double>(c.a1) * yd);
  f.s[1] = flushed(f.s[2] + static_cast<double>(c.b2) * x - static_cast<double>(c.a2) * yd);
  f.s[2] = flushed(static_cast<double>(c.b3) * x - static_cast<double>(c.a3) * yd);
  return f.makeup * yd;
}

inline bool finite(const ToneFilter& f) noexcept {
  return std::isfinite(f.s[0]) && std::isfinite(f.s[1]) && std::isfinite(f.s[2]);
}

inline void reset(FmvToneStackState& state) noexcept { state = FmvToneStackState{}; }

// The running filter hands over to `next`: the outgoing filter takes its states, makeup
// and coefficients; the current filter keeps its states.
inline void start_crossfade(FmvToneStackState& state, const FmvToneStackCoeffs& next) noexcept {
  state.crossfading = true;
  state.outgoing = state.current;
  state.outgoing_coeffs = state.current_coeffs;
  state.progress = 0.0;
  state.remaining = std::max<std::uint32_t>(next.crossfade_len, 1);
  state.current_coeffs = next;
}

}  // namespace

void FmvToneStackState::process_block(FmvToneStackState& state, const FmvToneStackCoeffs* coeffs,
                                      std::span<float> mono, std::size_t frames) noexcept {
  if (coeffs == nullptr) {
    reset(state);
    return;
  }
  if (!finite(state.current) || !std::isfinite(state.current.makeup) ||
      (state.crossfading && !finite(state.outgoing))) {
    reset(state);
  }
  if (!state.current_valid) {
    state.current_coeffs = *coeffs;
    state.current_valid = true;
  } else if (!(state.current_coeffs == *coeffs)) {
    if (state.crossfading) {
      state.pending_coeffs = *coeffs;
      state.pending_valid = true;
    } else {
      start_crossfade(state, *coeffs);
    }
  }

  const std::size_t n = std::min(frames, mono.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double x = std::isfinite(mono[i]) ? static_cast<double>(mono[i]) : 0.0;
    const double next = tick(state.current, state.current_coeffs, x);
    if (!state.crossfading) {
      mono[i] = clean(next);
      continue;
    }
    --state.remaining;
    if (state.remaining == 0) {
      state.progress = 1.0;
      state.crossfading = false;
      mono[i] = clean(next);
      if (state.pending_valid) {
        state.pending_valid = false;
        start_crossfade(state, state.pending_coeffs);
      }
      continue;
    }
    state.progress = std::min(state.progress + static_cast<double>(state.current_coeffs.crossfade_step), 1.0);
    const double old = tick(state.outgoing, state.outgoing_coeffs, x);
    mono[i] = clean(old + (next - old) * state.progress);
  }
}

}  // namespace tarvik_engine_host::fmv_tone_stack
