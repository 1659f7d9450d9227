// The sample reader: 4-point third-order Hermite interpolation, one frame ahead of the
// cursor, with SoundFont loops.
#pragma once

#include <cstddef>
#include <span>

namespace tarvik_soundfont::oscillator {

struct Oscillator {
  std::span<const float> frames;
  double root_step = 1.0;
  double cursor = 0.0;
  std::size_t loop_start = 0;
  std::size_t loop_end = 0;
  std::size_t end = 0;
  bool looping = false;

  // Audio thread: fills `out` advancing by step x root_step per sample; false once a
  // non-looping sample has ended (the rest of `out` is then 0).
  bool process(std::span<float> out, double step) noexcept;
  // Audio thread: the interpolated value at position b.
  float read(double b) const noexcept;
};

// Audio thread: a looping position b at or past loop_end moved back into the loop (whole
// loops subtracted one at a time, or in closed form when there are many).
double loop_back(double b, double loop_start, double loop_end) noexcept;

}  // namespace tarvik_soundfont::oscillator
