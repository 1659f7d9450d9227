// Parametric equaliser bands: Audio EQ Cookbook peaking and shelving biquads, designed in
// double precision on the connection thread and run per channel in transposed direct
// form II on the audio thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::eq_biquad {

// Filter states whose magnitude falls below the smallest normal float are flushed to 0,
// so a decaying tail never reaches subnormal arithmetic (no FTZ/DAZ is set).
inline constexpr double kStateFloor = 1.1754943508222875e-38;

// One band's coefficients, already divided by a0 (a0 = 1), rounded to float.
struct BiquadCoeffs {
  float b0 = 1.0F;
  float b1 = 0.0F;
  float b2 = 0.0F;
  float a1 = 0.0F;
  float a2 = 0.0F;

  // Connection thread: a peaking band at `frequency` Hz, `gain` dB and quality `q`, for a
  // device rate of `rate` Hz. None when an argument is not finite, 0.49 * rate is at most
  // 10 Hz, or the design is not finite. Gain is clamped to -60..60 dB, the frequency to
  // 10 Hz..0.49 * rate, q to 0.001..100.
  static std::optional<BiquadCoeffs> peaking(std::uint32_t rate, double frequency, double gain, double q);
  // Connection thread: a low shelf (slope S = 1), refused and clamped as `peaking`.
  static std::optional<BiquadCoeffs> low_shelf(std::uint32_t rate, double frequency, double gain);
  // Connection thread: a high shelf (slope S = 1), refused and clamped as `peaking`.
  static std::optional<BiquadCoeffs> high_shelf(std::uint32_t rate, double frequency, double gain);

  bool operator==(const BiquadCoeffs&) const = default;
};

// One channel's transposed direct form II state.
struct ChannelState {
  double z1 = 0.0;
  double z2 = 0.0;
};

// A band's state: left and right channel.
struct EqState {
  std::array<ChannelState, 2> channels{};
};

// Audio thread: filters one sample; the output is rounded to float before it feeds the
// state, and states below kStateFloor are flushed.
float filter_sample(ChannelState& state, const BiquadCoeffs& coeffs, float x) noexcept;

// Audio thread: filters count / 2 interleaved stereo frames of `samples` in place (count is
// limited to samples.size()). A non-finite sample leaves its channel's state non-finite
// until `repair` runs after the segment.
void process_block(EqState& state, const BiquadCoeffs& coeffs, std::span<float> samples,
                   std::size_t count) noexcept;

// One band of a run of consecutive bands: its state and coefficients.
struct BandRef {
  EqState* state = nullptr;
  const BiquadCoeffs* coeffs = nullptr;
};

// Audio thread: runs `bands` in order over count / 2 interleaved stereo frames of `samples`
// in place (count limited to samples.size()), with each band's arithmetic, outputs and
// states bit for bit those of process_block run band after band. One band's recurrence
// waits on its previous sample; here band b works on frame n while band b + 1 works on
// frame n - 1, so the bands' recurrences overlap in the processor. Any number of bands
// (runs of kRunBands at a time).
void process_bands(std::span<const BandRef> bands, std::span<float> samples, std::size_t count) noexcept;

inline constexpr std::size_t kRunBands = 16;

// Audio thread, after a segment: a channel whose z1 or z2 is not finite has both set to 0.
// True when a channel was repaired.
bool repair(EqState& state) noexcept;

}  // namespace tarvik_engine_host::eq_biquad
