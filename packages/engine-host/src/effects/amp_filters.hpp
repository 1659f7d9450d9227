// The neural amp stage's fixed filter set: a 15 kHz and an 8 kHz low-pass and an 80 Hz
// high-pass (Audio EQ Cookbook, Q = 1.084800807995514), plus a presence band at 5 kHz that
// glides from its current setting to its target.
#pragma once

#include <cstdint>
#include <optional>

#include "eq_biquad.hpp"

namespace tarvik_engine_host::amp_filters {

using eq_biquad::BiquadCoeffs;

// Designed on the connection thread for one device rate; all single precision.
struct AmpFilterCoeffs {
  BiquadCoeffs low_pass_15k{};
  BiquadCoeffs high_pass_80{};
  BiquadCoeffs low_pass_8k{};
  BiquadCoeffs presence_neutral{};  // a 0 dB peaking band at 5 kHz, Q = 1
  BiquadCoeffs presence_target{};   // the presence band at its setting
  float smoothing = 0.0F;           // 1 - exp(-1 / (0.01 fs)): a 10 ms glide
  std::uint32_t glide_limit = 0;    // ceil(0.1 fs): the glide snaps after 100 ms

  // Connection thread: the set for `rate` Hz with the presence band at `presence_db`
  // (clamped to -12..12 dB). None when the rate is 0, the presence is not finite,
  // 0.49 * rate is at most 10 Hz, or a design is degenerate.
  static std::optional<AmpFilterCoeffs> new_coeffs(std::uint32_t rate, double presence_db);
};

// Kept inside the amp stage's state.
struct AmpFilterState {
  BiquadCoeffs current{};
  bool current_valid = false;
  BiquadCoeffs target{};
  bool target_valid = false;
  eq_biquad::ChannelState low_pass_15k{};
  eq_biquad::ChannelState high_pass_80{};
  eq_biquad::ChannelState low_pass_8k{};
  eq_biquad::ChannelState presence{};
  float smoothing = 0.0F;
  std::uint32_t glide_limit = 0;
  std::uint32_t glide_count = 0;

  // Audio thread: one sample after the cabinet: the 80 Hz high-pass, the 8 kHz low-pass,
  // then the presence band, whose coefficients first take one glide step towards
  // `filters`' target.
  static float process_post_cab(AmpFilterState& state, const AmpFilterCoeffs& filters, float sample) noexcept;
};

}  // namespace tarvik_engine_host::amp_filters
