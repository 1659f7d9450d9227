// The synthesiser's per-channel state: controllers, patch, tuning, data entry selection,
// generator offsets and overrides, note counters and the drum key table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "modulator.hpp"

namespace tarvik_soundfont::synth {

inline constexpr std::size_t kChannels = 16;
inline constexpr std::int16_t kUnsetOverride = 0x7fff;

struct DrumKeyParams {
  double pitch_cents = 0.0;
  double level = 1.0;
  double pan = 64.0;  // 1..127, 64 centre; 0 and 64 leave the voice's own pan
  double reverb_send = 1.0;
  double chorus_send = 0.0;
  double delay_send = 0.0;
  std::uint16_t exclusive_class = 0;
  bool receive_note_on = true;
  bool note_off_kills = false;

  // Any thread: the reset entry of `key`.
  static DrumKeyParams reset_for(std::size_t key) noexcept {
    DrumKeyParams p;
    if (key == 35 || key == 36) p.reverb_send = 0.0;
    return p;
  }
};

struct Channel {
  std::uint8_t number = 0;
  bool gm_drum = false;
  std::uint8_t program = 0;
  std::uint8_t bank_msb = 0;
  std::uint8_t bank_lsb = 0;
  std::optional<std::size_t> preset;  // into the synthesiser's preset list
  bool drum = false;
  std::array<std::uint16_t, 128> controllers{};  // 14-bit: MSB bits 7..13, LSB 0..6
  std::uint16_t pitch_wheel = 8192;
  std::uint8_t channel_pressure = 0;
  double pitch_bend_range = 2.0;   // semitones
  double modulation_depth = 50.0;  // cents
  double coarse_tuning = 0.0;      // semitones
  double fine_tuning = 0.0;        // cents
  bool poly_mode = true;
  double tuning_semitones = 0.0;
  double tuning_cents = 0.0;
  double channel_gain = 0.6;
  bool rpn_selected = true;
  std::int32_t nrpn_generator = 0;
  std::array<std::int16_t, modulator::kGeneratorCount> generator_offsets{};
  bool offsets_present = false;
  std::array<std::int16_t, modulator::kGeneratorCount> generator_overrides{};
  bool overrides_present = false;
  std::array<bool, 128> keys_down{};
  std::array<std::uint32_t, 128> note_on_counts{};
  std::array<std::uint32_t, 128> note_off_counts{};
  std::size_t voice_count = 0;
  std::int16_t mono_key = -1;
  std::uint8_t mono_velocity = 0;
  std::int16_t portamento_key = -1;
  bool portamento_pending = false;
  std::array<DrumKeyParams, 128> drum_keys{};

  // Any thread: channel `index` with its initial values.
  static Channel initial(std::uint8_t index) noexcept;
  // Any thread: the tuning caches from the tunings and `drum`.
  void refresh_tuning() noexcept;
  // Any thread: every drum key back to its reset values.
  void reset_drum_keys() noexcept;
};

}  // namespace tarvik_soundfont::synth
