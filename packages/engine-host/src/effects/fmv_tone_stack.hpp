// The FMV (Fender, Marshall, Vox) passive tone stack: the third-order analog transfer
// function of the 5F6-A circuit, discretised by the bilinear transform, levelled to the
// neutral setting's peak, and run with a crossfade whenever the knobs change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::fmv_tone_stack {

namespace coefficients {

// b0, b1, b2, b3, a1, a2, a3 of H(z) = (b0 + b1 z^-1 + b2 z^-2 + b3 z^-3) /
// (1 + a1 z^-1 + a2 z^-2 + a3 z^-3).
using Normalized = std::array<double, 7>;

// Connection thread: the tone stack at `rate` Hz for knob positions 0..1 (clamped to
// 0.01..0.99; the bass knob is tapered). None when the rate is 0, a knob is not finite, or
// the normalisation is degenerate.
std::optional<Normalized> compute_normalized(std::uint32_t rate, double treble, double mid, double bass);

// Connection thread: the largest |H| over 129 log-spaced frequencies from 20 Hz to
// min(0.499 fs, 20 kHz).
double peak_magnitude(const Normalized& coeffs, std::uint32_t rate);

}  // namespace coefficients

// One knob setting's filter, single precision, a0 = 1.
struct FmvToneStackCoeffs {
  float b0 = 0.0F;
  float b1 = 0.0F;
  float b2 = 0.0F;
  float b3 = 0.0F;
  float a1 = 0.0F;
  float a2 = 0.0F;
  float a3 = 0.0F;
  float makeup = 1.0F;             // levels the peak to the neutral setting's
  float smoothing = 0.0F;          // one-pole factor of the makeup gain
  std::uint32_t crossfade_len = 0;  // samples
  float crossfade_step = 0.0F;     // 1 / crossfade_len

  bool operator==(const FmvToneStackCoeffs&) const = default;
};

struct ToneKnobs {
  double bass = 0.5;
  double mid = 0.5;
  double treble = 0.5;
  bool eq_enabled = true;
};

// What a device rate fixes for every knob setting.
struct FmvToneStackDesigner {
  double neutral_peak = 0.0;  // peak_magnitude of the setting (0.5, 0.5, 0.5)
  std::uint32_t rate = 0;
  float smoothing = 0.0F;          // 1 - exp(-1 / (0.005 fs))
  std::uint32_t crossfade_len = 0;  // ceil(fs / 200)
  float crossfade_step = 0.0F;

  // Connection thread: the designer for `rate` Hz; none when the neutral setting cannot
  // be designed there.
  static std::optional<FmvToneStackDesigner> for_rate(std::uint32_t rate);

  // Connection thread: the filter for `knobs`; none when the equaliser is off, a knob is
  // not finite, or the design is not finite in single precision. The makeup is
  // min(neutral peak / peak, 8) (1 for a peak below 1e-6).
  static std::optional<FmvToneStackCoeffs> resolve(const FmvToneStackDesigner& designer, const ToneKnobs& knobs);
};

// One running filter: three transposed direct form II states and its makeup gain.
struct ToneFilter {
  std::array<double, 3> s{};
  double makeup = 1.0;
};

// Kept inside the amp stage's state.
struct FmvToneStackState {
  bool crossfading = false;
  ToneFilter outgoing{};
  double progress = 0.0;
  FmvToneStackCoeffs outgoing_coeffs{};
  std::uint32_t remaining = 0;
  bool current_valid = false;
  FmvToneStackCoeffs current_coeffs{};
  bool pending_valid = false;
  FmvToneStackCoeffs pending_coeffs{};
  ToneFilter current{};

  // Audio thread: filters `frames` samples of `mono` in place (limited to mono.size()).
  // Without coefficients the state is reset and the samples pass unchanged; new
  // coefficients crossfade from the running filter over crossfade_len samples, and a
  // change during a crossfade waits until it ends.
  static void process_block(FmvToneStackState& state, const FmvToneStackCoeffs* coeffs, std::span<float> mono,
                            std::size_t frames) noexcept;
};

}  // namespace tarvik_engine_host::fmv_tone_stack
