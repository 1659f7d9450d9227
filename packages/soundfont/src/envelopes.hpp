// The voice's two envelopes: the volume envelope (times in samples counted from the voice's
// start, attenuations in centibels) and the modulation envelope (times in seconds of
// synthesiser time, values 0..1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "modulator.hpp"

namespace tarvik_soundfont::envelopes {

using Generators = std::array<std::int16_t, modulator::kGeneratorCount>;

struct VolumeEnvelope {
  double attenuation = 960.0;
  double gain = 0.0;
  double counter = 0.0;
  double release_start = 0.0;
  double release_start_attenuation = 960.0;
  double attack = 0.0;
  double decay = 0.0;
  double release = 0.0;
  double delay_end = 0.0;
  double attack_end = 0.0;
  double hold_end = 0.0;
  double decay_end = 0.0;
  double sustain = 0.0;
  double sample_rate = 0.0;
  std::uint8_t state = 0;  // 0 delay, 1 attack, 2 hold, 3 decay, 4 sustain
  bool released = false;
  bool silent_sustain = false;

  // Audio thread: the envelope of a new voice; `threshold` in samples (128 at set-up).
  static VolumeEnvelope init(const Generators& g, std::uint8_t key, double sample_rate,
                             double threshold) noexcept;
  // Audio thread: advances n samples with the multiplier m; false once silent.
  bool process(std::size_t n, double m) noexcept;
  // Audio thread: starts the release (override in timecents when present and non-zero).
  bool release_with_override(const Generators& g, std::uint8_t key,
                             std::optional<std::int16_t> override_tc) noexcept;
};

struct ModulationEnvelope {
  double value = 0.0;
  double release_start = 0.0;
  double release_duration = 0.0;
  double delay_end = 0.0;
  double attack_duration = 0.0;
  double attack_end = 0.0;
  double hold_duration = 0.0;
  double hold_end = 0.0;
  double decay_duration = 0.0;
  double decay_end = 0.0;
  double sustain_level = 0.0;
  bool released = false;

  // Audio thread: the envelope of a voice starting at `time` seconds.
  static ModulationEnvelope init(const Generators& g, std::uint8_t key, double time) noexcept;
  // Audio thread: the value at `time` seconds (stored as the value).
  double process(double time) noexcept;
};

}  // namespace tarvik_soundfont::envelopes
