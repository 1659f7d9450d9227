// The real-time SoundFont synthesiser: 16 MIDI channels, a preallocated voice pool and the
// decoded samples of one bank. Built on the connection thread (`Synth::new_synth`, through
// `prepare::mount_synth`), then used only by the audio thread that renders its instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "contract.hpp"
#include "mono_scratch.hpp"
#include "patch.hpp"
#include "pcm.hpp"
#include "resolver.hpp"
#include "sf3.hpp"
#include "synth_channel.hpp"
#include "voice.hpp"

namespace tarvik_soundfont::synth {

inline constexpr std::size_t kMaxVoiceSlots = 1'000'000;
inline constexpr std::size_t kMinPool = 350;

// Any thread: (pool size, voice slots) for a voice cap.
constexpr std::pair<std::size_t, std::size_t> pool_sizing(std::size_t voice_cap) noexcept {
  const std::size_t slots = voice_cap < kMaxVoiceSlots ? voice_cap : kMaxVoiceSlots;
  return {slots > kMinPool ? slots : kMinPool, slots};
}

// Any thread: the modulator capacity of every voice for a bank: max(64, 2P + 2I + 15).
std::size_t modulator_capacity_for(const sf3::SoundFont& bank) noexcept;

// A channel parameter handed to `set_midi_parameter`.
namespace midi_parameter {
struct ChannelPressure {
  std::uint8_t value;
};
struct PitchWheel {
  std::uint16_t value;
};
struct PitchBendRange {
  double semitones;
};
struct ModulationDepth {
  double cents;
};
struct CoarseTuning {
  double semitones;
};
struct FineTuning {
  double cents;
};
struct PolyMode {
  bool poly;
};
}  // namespace midi_parameter
using MidiParameter =
    std::variant<midi_parameter::ChannelPressure, midi_parameter::PitchWheel, midi_parameter::PitchBendRange,
                 midi_parameter::ModulationDepth, midi_parameter::CoarseTuning, midi_parameter::FineTuning,
                 midi_parameter::PolyMode>;

class Synth {
 public:
  std::array<Channel, kChannels> channels{};
  pcm::PcmSetLoader samples;
  std::shared_ptr<const sf3::SoundFont> bank;
  std::vector<patch::PresetEntry> presets;
  std::vector<voice::Voice> voices;
  std::size_t voice_slots = 0;
  std::size_t modulator_capacity = 0;
  double sample_rate = 0.0;
  std::size_t block_size = 0;
  std::uint64_t frames_rendered = 0;
  double current_time = 0.0;
  double priority_time = -std::numeric_limits<double>::infinity();

  // Connection thread: the synthesiser over a bank and its decoded samples.
  static Synth new_synth(std::shared_ptr<const sf3::SoundFont> bank, pcm::PcmSetLoader samples,
                         const contract::FixedRenderConfig& config);

  // Audio thread (Part of the channel messages). Channels of 16 and more and controllers
  // above 127 are ignored.
  void controller_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) noexcept;
  void program_change(std::uint8_t channel, std::uint8_t program) noexcept;
  void set_midi_parameter(std::uint8_t channel, const MidiParameter& parameter) noexcept;
  void set_generator_override(std::uint8_t channel, std::size_t generator, bool realtime, double value) noexcept;
  void set_generator_offset(std::uint8_t channel, std::int32_t generator, std::int32_t value) noexcept;

  // Audio thread: note entry. `recipes` stay owned by the caller.
  void note_on_prepared(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity,
                        std::span<const resolver::RecipeInputs> recipes) noexcept;
  // Audio thread: with no recipes they are resolved here, into the preallocated scratch
  // (the mono re-trigger); a note that does not fit starts no voice.
  void note_on_with(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, bool count,
                    std::optional<std::span<const resolver::RecipeInputs>> recipes) noexcept;
  void kill_note(std::uint8_t channel, std::uint8_t key) noexcept;
  void note_off(std::uint8_t channel, std::uint8_t key) noexcept;
  // Audio thread: overwrites min(left.size(), right.size()) frames with the mix of all voices.
  void render_block(std::span<float> left, std::span<float> right) noexcept;
  // Audio thread: active voices below `voice_slots`.
  std::size_t active_voices() const noexcept;

  // Any thread: the plane of a sample header index, none when the set lacks it.
  std::optional<std::span<const float>> plane(std::uint32_t sample_index) const noexcept;

 private:
  void data_entry(Channel& ch) noexcept;
  void awe32_entry(std::uint8_t channel, std::uint8_t lsb, std::uint8_t data_lsb, std::int32_t signed_data) noexcept;
  void recompute_for_source(Channel& ch, bool is_cc, std::uint16_t index) noexcept;
  void release_voice(voice::Voice& v) const noexcept;
  void reset_all_controllers(std::uint8_t channel) noexcept;
  void clear_keys(Channel& ch) noexcept;
  std::size_t choose_voice() noexcept;

  std::vector<std::optional<std::span<const float>>> planes_;
  mono_scratch::MonoScratch mono_;
};

}  // namespace tarvik_soundfont::synth
