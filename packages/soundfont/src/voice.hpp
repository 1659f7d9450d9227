// One voice of the synthesiser: one sounding sample of one note, created once when the
// synthesiser is built and set up again for every note it plays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "envelopes.hpp"
#include "filter.hpp"
#include "modulator.hpp"
#include "resolver.hpp"

namespace tarvik_soundfont::voice {

using Generators = std::array<std::int16_t, modulator::kGeneratorCount>;

// Source words the flags compare against.
inline constexpr std::uint16_t kReverbSendSource = 0x00DB;
inline constexpr std::uint16_t kChorusSendSource = 0x00DD;
inline constexpr std::uint16_t kResonanceSource = 0x02C7;

// Any thread (tables warm): seconds before an LFO starts for a delay in timecents: none at
// -32767 and below, else the timecents table at clamp(tc + 15000, 0, 30000).
double lfo_delay(std::int32_t tc) noexcept;

struct VoiceModulator {
  std::int32_t amount = 0;
  std::uint16_t destination = 0;
  std::uint16_t transform = 0;
  modulator::Source source;
  modulator::Source amount_source;
  bool effects_send = false;
  bool resonance = false;
  bool modulation_wheel = false;

  // Any thread: a recipe modulator with its three flags.
  static VoiceModulator from(const modulator::ResolvedModulator& m) noexcept;
};

struct Voice {
  // Identity.
  std::uint32_t voice_id = 0;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  std::uint8_t poly_pressure = 0;
  std::uint8_t target_key = 0;
  std::uint8_t root_key = 0;
  std::uint32_t note_sequence = 0;
  std::uint16_t exclusive_class = 0;
  // Flags.
  bool active = false;
  bool started = false;
  bool in_release = false;
  bool sustained = false;
  // Times, seconds of synthesiser time.
  double start_time = 0.0;
  double release_time = std::numeric_limits<double>::infinity();
  std::optional<std::int16_t> release_override;
  // Generators as set up, and as modulated (what rendering reads).
  Generators generators{};
  Generators modulated{};
  std::vector<VoiceModulator> modulators;
  std::vector<std::int16_t> modulator_values;
  // Sample playback. The plane is owned by the synthesiser's sample set.
  std::span<const float> sample;
  double root_step = 1.0;
  double cursor = 0.0;
  std::size_t loop_start = 0;
  std::size_t loop_end = 0;
  std::size_t end = 0;
  std::uint8_t loop_mode = 0;  // 0 none, 1 loop, 2 only after release, 3 loop until release
  envelopes::VolumeEnvelope volume_envelope;
  envelopes::ModulationEnvelope modulation_envelope;
  filter::LowpassFilter filter;
  double vibrato_phase = 0.25;
  double modulation_phase = 0.25;
  double vibrato_start = 0.0;
  double modulation_lfo_start = 0.0;
  // Pitch.
  std::int32_t kept_pitch = 0;  // whole cents
  double pitch_step = 1.0;
  std::int16_t portamento_from_key = -1;
  double portamento_duration = 0.0;  // seconds
  // Level and pan.
  double pan = 0.0;
  double pan_override = 0.0;
  double resonance_offset = 0.0;  // centibels
  double key_level = 1.0;
  double key_pitch_cents = 0.0;
  double steal_priority = 0.0;
  // Scratch planes of one render chunk.
  std::vector<float> raw;
  std::vector<float> filtered;
  // The current chunk between its stages (render_voice.hpp): what is left to do, the
  // envelope ramp's start and step, the mix factors and the frame count.
  std::uint8_t chunk_stage = 0;  // 0 nothing to mix, 1 filtered plane ready, 2 filter pending
  double chunk_ramp = 0.0;
  double chunk_ramp_step = 0.0;
  double chunk_left = 0.0;
  double chunk_right = 0.0;
  std::size_t chunk_frames = 0;

  // Connection thread: an idle voice; `modulator_capacity` entries reserved in both
  // modulator lists.
  static Voice empty(std::uint32_t voice_id, std::size_t block_size, double sample_rate,
                     std::size_t modulator_capacity = 64);

  // Audio thread: the first half of a note's set-up (no allocation while the recipe's
  // modulators fit the reserved capacity).
  void begin_setup(const resolver::RecipeInputs& recipe, std::uint8_t channel_number, std::uint8_t played_key,
                   std::uint32_t sequence, double time) noexcept;
  // Audio thread: the second half, reading the modulated generators.
  void finish_setup(const resolver::RecipeInputs& recipe, std::span<const float> plane, double time,
                    double sample_rate) noexcept;
};

}  // namespace tarvik_soundfont::voice
