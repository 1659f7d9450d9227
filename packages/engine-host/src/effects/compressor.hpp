// Feed-forward, stereo-linked compressor with a soft knee, makeup gain, a dry/wet mix and
// a release that shortens on transient material (crest factor of a power detector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::compressor {

struct CompressorCoeffs {
  double threshold = 0.0;              // dB, -60..0
  double slope = 1.0;                  // 1 / max(ratio, 1)
  double knee = 0.0;                   // dB, 0..40
  double attack_coeff = 0.0;           // per sample
  double release_coeff = 0.0;          // per sample
  double release_time = 0.0;           // s, 0..1
  double detector_coeff = 0.0;         // per sample, 0.2 s time constant
  double makeup = 1.0;                 // linear
  double mix = 1.0;                    // 0..1
  std::uint32_t rate = 0;              // Hz
  std::uint32_t control_interval = 1;  // samples between release adaptations

  // Connection thread: coefficients for a device rate of `rate` Hz; threshold, knee and
  // makeupGain in dB, attack and release in seconds, mix in percent. None when the rate is
  // 0 or any argument but ratio is not finite; everything else is clamped. A NaN ratio
  // gives slope 1. (`new` is the design name; C++ reserves it.)
  static std::optional<CompressorCoeffs> new_coeffs(std::uint32_t rate, double threshold, double ratio,
                                                    double knee, double attack, double release,
                                                    double makeup_gain, double mix);
};

struct CompressorState {
  double reduction = 0.0;         // dB, positive means reduction
  double peak = 0.0;              // peak power envelope
  double mean = 0.0;              // mean power envelope
  double adaptive_release = 0.0;  // per-sample coefficient
  std::uint32_t countdown = 0;    // samples to the next control update; 0 reads as the interval
  bool initialised = false;
  bool non_finite_input = false;

  // Audio thread: advances by one stereo frame and returns that frame's gain.
  double advance(const CompressorCoeffs& coeffs, float left, float right) noexcept;

  // Audio thread: processes count / 2 interleaved stereo frames in place (count limited to
  // samples.size()). With mix 0 the state advances but the samples stay as they are. When
  // `watched`, returns the block's largest reduction in dB (at least 0, 0 when not finite);
  // otherwise 0.
  float process_block(const CompressorCoeffs& coeffs, std::span<float> samples, std::size_t count,
                      bool watched) noexcept;

  // Audio thread, after a segment: clears the whole state when the reduction, an envelope or
  // the adaptive coefficient is not finite; otherwise, after a non-finite input, clears all
  // but the reduction (the next frame initialises again). True when anything was cleared.
  bool repair() noexcept;
};

}  // namespace tarvik_engine_host::compressor
