// Note planning and mounting: a `NotePlanner` mirrors the patch state of one synthesiser's
// 16 channels on the control thread and turns notes into voice recipes ahead of time, so
// the audio thread only starts voices; `mount_synth` builds a synthesiser for the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "patch.hpp"
#include "pcm.hpp"
#include "resolver.hpp"
#include "sf3.hpp"
#include "synth.hpp"

namespace tarvik_soundfont::prepare {

// The recipes of one note, owned by whoever holds them (an event, a preview command).
using VoiceRecipes = std::vector<resolver::RecipeInputs>;

inline constexpr std::size_t kChannels = 16;

struct PrepareError {
  enum class Kind : std::uint8_t { ChannelOutOfRange, NoPreset, MissingSample, NoProgram };
  Kind kind = Kind::NoProgram;
  std::uint8_t channel = 0;
  std::uint8_t program = 0;
  std::uint32_t sf3_sample_index = 0;

  static PrepareError channel_out_of_range(std::uint8_t channel) { return {Kind::ChannelOutOfRange, channel, 0, 0}; }
  static PrepareError no_preset(std::uint8_t channel, std::uint8_t program) {
    return {Kind::NoPreset, channel, program, 0};
  }
  static PrepareError missing_sample(std::uint32_t index) { return {Kind::MissingSample, 0, 0, index}; }
  static PrepareError no_program(std::uint8_t channel) { return {Kind::NoProgram, channel, 0, 0}; }
  bool operator==(const PrepareError&) const = default;

  // Any thread: the debug form, for example NoPreset { channel: 0, program: 5 }.
  std::string text() const;
  std::string message() const { return text(); }
};

// One event of a SoundFont feed, applied at an exact frame of the feed's time base.
struct InstrumentEvent {
  struct ProgramChange {
    std::uint8_t channel = 0;
    std::uint8_t program = 0;
    bool operator==(const ProgramChange&) const = default;
  };
  struct NoteOn {
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    VoiceRecipes recipes;
    bool operator==(const NoteOn&) const = default;
  };
  struct NoteOff {
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    bool operator==(const NoteOff&) const = default;
  };
  struct Controller {
    std::uint8_t channel = 0;
    std::uint8_t controller = 0;
    std::uint16_t value = 0;
    bool operator==(const Controller&) const = default;
  };
  std::uint64_t frame = 0;
  std::variant<ProgramChange, NoteOn, NoteOff, Controller> kind;
  bool operator==(const InstrumentEvent&) const = default;
};

struct PlannerChannel {
  bool selected = false;
  std::size_t entry = 0;  // position in the preset list
  double key_shift = 0.0;
  // Laid out together: the packed patch request (gm_drum in the low byte).
  std::uint8_t gm_drum = 0;
  std::uint8_t program = 0;
  std::uint8_t bank_msb = 0;
  std::uint8_t bank_lsb = 0;
  std::uint8_t velocity_depth = 64;
  std::uint8_t velocity_offset = 64;
};

class NotePlanner {
 public:
  // Control thread: a planner over no bank (no preset list): every patch change fails.
  NotePlanner();
  // Control thread: the planner of one synthesiser instance (`NotePlanner::new`).
  static NotePlanner new_planner(std::shared_ptr<const sf3::SoundFont> bank, const pcm::PcmSetLoader& samples,
                                 std::uint32_t sample_rate);

  // Control thread: stores the channel's program and bank, then selects its preset.
  std::expected<void, PrepareError> patch_change(std::uint8_t channel, std::uint8_t program,
                                                 std::uint8_t bank_msb, std::uint8_t bank_lsb);
  // Control thread (allocates): the recipes of one note, possibly none.
  std::expected<VoiceRecipes, PrepareError> resolve_note(std::uint8_t channel, std::uint8_t key,
                                                         std::uint8_t velocity) const;

  const std::array<PlannerChannel, kChannels>& channels() const noexcept { return channels_; }
  const std::vector<patch::PresetEntry>& presets() const noexcept { return presets_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  std::array<PlannerChannel, kChannels> channels_{};
  std::vector<patch::PresetEntry> presets_;
  std::vector<std::uint32_t> sample_indexes_;
  std::uint8_t mode_ = patch::kEngineSelectionMode;
  std::shared_ptr<const sf3::SoundFont> bank_;
  std::uint32_t sample_rate_ = 0;
};

// Connection thread: a synthesiser for the host with `FixedRenderConfig`
// "tarvik-host-mount-v1" (the host passes block 128 and voice cap 64, after warm_tables).
synth::Synth mount_synth(std::shared_ptr<const sf3::SoundFont> bank, pcm::PcmSetLoader samples,
                         std::uint32_t sample_rate, std::size_t block_size, std::size_t voice_cap);

}  // namespace tarvik_soundfont::prepare
