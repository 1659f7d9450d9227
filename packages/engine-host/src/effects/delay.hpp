// Stereo feedback delay: smoothed, linearly interpolated delay time, a high-pass and a
// low-pass filter in the echo path, dry/wet mix and ping-pong, over a pooled buffer of two
// seconds of interleaved stereo frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::delay {

// Five single-precision coefficients b0, b1, b2, a1, a2 (a0 = 1).
using FilterCoeffs = std::array<float, 5>;

struct DelayCoeffs {
  double length = 0.0;       // frames: clamp(time, 0.001, 2) s * rate
  double feedback = 0.0;     // clamp(feedback, 0, 95) / 100 * 0.96
  double mix = 0.0;          // 0..1
  double smoothing = 0.0;    // per-frame glide coefficient, 10 ms time constant
  FilterCoeffs high_pass{};  // low cut, Q = 1/sqrt(2)
  FilterCoeffs low_pass{};   // high cut, Q = 1/sqrt(2)
  bool ping_pong = false;

  // Connection thread: time in seconds, feedback and mix in percent, cut frequencies in Hz.
  // None when the rate is 0, a number is not finite, 0.49 * rate is at most 10 Hz or a
  // filter coefficient is not finite as a float. (`new` is the design name; C++ reserves it.)
  static std::optional<DelayCoeffs> new_coeffs(std::uint32_t rate, bool ping_pong, double time,
                                               double feedback, double high_cut, double low_cut, double mix);
};

// Any thread: the frames of the pooled buffer at `rate`: max(ceil(2 * rate), 2).
std::uint64_t buffer_frames(std::uint32_t rate) noexcept;

struct FilterState {
  double z1 = 0.0;
  double z2 = 0.0;
};

struct DelayState {
  std::uint64_t write_position = 0;  // frames
  double length = 0.0;               // smoothed delay length, frames
  std::array<FilterState, 2> high_pass{};
  std::array<FilterState, 2> low_pass{};
  bool length_set = false;

  // Audio thread: the filtered echo of one channel (0 left, 1 right): x rounded to float,
  // high-passed, then low-passed.
  float filter(const DelayCoeffs& coeffs, std::size_t channel, double x) noexcept;

  // Audio thread: processes count / 2 interleaved stereo frames of `samples` in place
  // (count limited to samples.size()) through the delay line `buffer` (interleaved stereo,
  // buffer.size() / 2 frames). Nothing happens for a buffer of fewer than 4 values or
  // fewer than one frame of samples.
  void process_block(const DelayCoeffs& coeffs, std::span<float> buffer, std::span<float> samples,
                     std::size_t count) noexcept;
  // Audio thread: the same over a pooled line with a watermark: frames [0, written) have
  // been written since the line was last cleared (raised here as frames are written), and
  // every frame at or past it reads as zero. The line is written from frame 0 on after a
  // clear (the state starts afresh with it), so it needs no zeroing.
  void process_block(const DelayCoeffs& coeffs, std::span<float> buffer, std::uint64_t& written,
                     std::span<float> samples, std::size_t count) noexcept;

  // Audio thread, after a segment: when the smoothed length or a filter state is not
  // finite, clears the state and zeroes `buffer`. True when it did.
  bool repair(std::span<float> buffer) noexcept;
};

}  // namespace tarvik_engine_host::delay
