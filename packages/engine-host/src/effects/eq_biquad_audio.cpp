// Audio-thread side of the equaliser bands: no allocation, no locks.
#include <algorithm>
#include <cmath>

#include "cpu_form.hpp"
#include "eq_biquad.hpp"
#include "eq_biquad_kernels.hpp"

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

using kernels::BandRun;

// `tick` on the run's band and channel i = 2 b + c.
inline float tick_at(BandRun& run, std::size_t i, float input) noexcept {
  ChannelState z{run.z1[i], run.z2[i]};
  const float y = tick(z, Wide{run.b0[i], run.b1[i], run.b2[i], run.a1[i], run.a2[i]}, input);
  run.z1[i] = z.z1;
  run.z2[i] = z.z2;
  return y;
}

// Step t of the diagonal over `frames` frames: each band whose frame t - b exists takes
// its input, highest band first (band b reads what band b - 1 left at the step before).
void step(BandRun& run, float* s, std::size_t t, std::size_t frames) noexcept {
  const std::size_t bands = run.bands;
  const std::size_t top = std::min(t, bands - 1);
  const std::size_t bottom = t >= frames ? t - frames + 1 : 0;
  if (t < frames) {
    run.in[0] = s[2 * t];
    run.in[1] = s[2 * t + 1];
  }
  for (std::size_t b = top + 1; b-- > bottom;) {
    run.in[2 * b + 2] = tick_at(run, 2 * b, run.in[2 * b]);
    run.in[2 * b + 3] = tick_at(run, 2 * b + 1, run.in[2 * b + 1]);
  }
  if (top == bands - 1 && bottom < bands) {
    s[2 * (t + 1 - bands)] = run.in[2 * bands];
    s[2 * (t + 1 - bands) + 1] = run.in[2 * bands + 1];
  }
}

// The busy steps [first, last) for a run of `Bands` bands, its coefficients, states and
// hand-overs held in locals (registers, for the few bands an equaliser usually has).
template <std::size_t Bands>
void busy_steps(BandRun& run, float* s, std::size_t first, std::size_t last) noexcept {
  Wide c[Bands];
  ChannelState z[2 * Bands];
  float in[2 * Bands + 2];
  for (std::size_t i = 0; i < 2 * Bands; ++i) {
    c[i / 2] = Wide{run.b0[i], run.b1[i], run.b2[i], run.a1[i], run.a2[i]};
    z[i] = {run.z1[i], run.z2[i]};
    in[i + 2] = run.in[i + 2];
  }
  for (std::size_t t = first; t < last; ++t) {
    in[0] = s[2 * t];
    in[1] = s[2 * t + 1];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Bands; ++k) {
      const std::size_t b = Bands - 1 - k;
      in[2 * b + 2] = tick(z[2 * b], c[b], in[2 * b]);
      in[2 * b + 3] = tick(z[2 * b + 1], c[b], in[2 * b + 1]);
    }
    s[2 * (t + 1 - Bands)] = in[2 * Bands];
    s[2 * (t + 1 - Bands) + 1] = in[2 * Bands + 1];
  }
  for (std::size_t i = 0; i < 2 * Bands; ++i) {
    run.z1[i] = z[i].z1;
    run.z2[i] = z[i].z2;
    run.in[i + 2] = in[i + 2];
  }
}

// The busy steps in the baseline form: in locals for up to four bands, else step by step
// (the busy steps end at the last frame: `last` is the frame count).
void busy_steps(BandRun& run, float* s, std::size_t first, std::size_t last) noexcept {
  switch (run.bands) {
    case 1:
      return busy_steps<1>(run, s, first, last);
    case 2:
      return busy_steps<2>(run, s, first, last);
    case 3:
      return busy_steps<3>(run, s, first, last);
    case 4:
      return busy_steps<4>(run, s, first, last);
    default:
      for (std::size_t t = first; t < last; ++t) {
        step(run, s, t, last);
      }
  }
}

// Up to kRunBands bands over `frames` frames.
void run_bands(std::span<const BandRef> bands, float* s, std::size_t frames) noexcept {
  BandRun run;
  run.bands = bands.size();
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const Wide c = widen(*bands[b].coeffs);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const std::size_t i = 2 * b + ch;
      run.b0[i] = c.b0;
      run.b1[i] = c.b1;
      run.b2[i] = c.b2;
      run.a1[i] = c.a1;
      run.a2[i] = c.a2;
      run.z1[i] = bands[b].state->channels[ch].z1;
      run.z2[i] = bands[b].state->channels[ch].z2;
    }
  }
  const std::size_t ramp = run.bands - 1;  // steps before every band is busy
  const std::size_t steps = frames + ramp;
  std::size_t t = 0;
  for (; t < ramp; ++t) {
    step(run, s, t, frames);
  }
  if (t < frames) {
    if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
      kernels::busy_steps_avx2(run, s, t, frames);
    } else {
      busy_steps(run, s, t, frames);
    }
    t = frames;
  }
  for (; t < steps; ++t) {
    step(run, s, t, frames);
  }
  for (std::size_t b = 0; b < bands.size(); ++b) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      bands[b].state->channels[ch] = {run.z1[2 * b + ch], run.z2[2 * b + ch]};
    }
  }
}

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

void process_bands(std::span<const BandRef> bands, std::span<float> samples, std::size_t count) noexcept {
  const std::size_t frames = std::min(count, samples.size()) / 2;
  if (frames == 0) {
    return;
  }
  for (std::size_t first = 0; first < bands.size(); first += kRunBands) {
    run_bands(bands.subspan(first, std::min(kRunBands, bands.size() - first)), samples.data(), frames);
  }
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
