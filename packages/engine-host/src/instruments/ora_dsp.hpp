// The "ora" synthesiser's oscillator and the value rule every "ora" buffer write follows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik_engine_host::ora_dsp {

// Any thread: `value` as a 32-bit float, or 0 when that float is infinite, NaN or
// subnormal. Decided on the bits, so the result does not depend on FTZ/DAZ.
inline float flush(double value) noexcept {
  const float f = static_cast<float>(value);
  const std::uint32_t exponent = (std::bit_cast<std::uint32_t>(f) >> 23) & 0xFFU;
  return exponent == 0 || exponent == 0xFFU ? 0.0F : f;
}

// One band-limited oscillator: PolyBLEP saw and square, sine, and a triangle made by
// leaky integration of the square.
struct OraOscillator {
  double phase = 0.0;         // cycles, in [0, 1)
  double increment = 0.0;     // cycles per sample; 0 is silent
  double integrator = 0.0;    // the triangle's leaky integrator
  std::uint8_t waveform = 0;  // 0 saw, 1 square, 2 sine, 3 (or more) triangle

  // Audio thread: writes min(frames, out.size()) samples; a 0 increment writes zeros and
  // leaves phase and integrator alone.
  void process(std::span<float> out, std::size_t frames) noexcept;
  // Audio thread: moves the phase exactly as `process` would for `frames` samples without
  // computing them (for an oscillator whose output is not heard; not for the triangle,
  // whose integrator needs every sample).
  void advance(std::size_t frames) noexcept;
};

}  // namespace tarvik_engine_host::ora_dsp
