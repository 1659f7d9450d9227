// The SoundFont note planner as the program installer and the note previews use it:
// one per instrument instance, it resolves notes into voice recipes on the connection
// thread.
//
// Stand-in until the synthesiser lands: the planner is mounted over a list of presets
// (bank MSB, bank LSB, program) and a playable key range instead of a parsed bank, and a
// recipe names the preset, channel, key and velocity it plays. The interface is the one
// the synthesiser keeps; a planner without presets (the default) resolves nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvik_soundfont::prepare {

// `message` is the error's debug form, case name then fields in braces, e.g.
// `NoPreset { channel: 0, program: 5 }`.
struct PrepareError {
  std::string message;
  std::string text() const { return message; }
  std::string debug() const { return message; }
  bool operator==(const PrepareError&) const = default;
};

struct Preset {
  std::uint8_t bank_msb = 0;
  std::uint8_t bank_lsb = 0;
  std::uint8_t program = 0;
  bool operator==(const Preset&) const = default;
};

// One voice of a resolved note; callers hand recipes on unchanged and never look inside.
struct VoiceRecipe {
  Preset preset;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  bool operator==(const VoiceRecipe&) const = default;
};

// The owned list `resolve_note` produces. Moving it never allocates.
using VoiceRecipes = std::vector<VoiceRecipe>;

inline constexpr std::size_t kChannels = 16;

// A feed event at a timeline frame: program change, note off, controller change, or note
// on with the recipes the planner prepared (owned by the event).
struct ProgramChange {
  std::uint8_t channel = 0;
  std::uint8_t program = 0;
  bool operator==(const ProgramChange&) const = default;
};
struct NoteOff {
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  bool operator==(const NoteOff&) const = default;
};
struct ControllerChange {
  std::uint8_t channel = 0;
  std::uint8_t controller = 0;
  std::uint8_t value = 0;
  bool operator==(const ControllerChange&) const = default;
};
struct NoteOn {
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  VoiceRecipes recipes;
  bool operator==(const NoteOn&) const = default;
};
struct InstrumentEvent {
  std::uint64_t frame = 0;
  std::variant<ProgramChange, NoteOff, ControllerChange, NoteOn> event;
  bool operator==(const InstrumentEvent&) const = default;
};

class NotePlanner {
 public:
  // Connection thread: a planner over no bank; every patch change fails.
  NotePlanner() = default;
  // Connection thread: a planner whose bank holds `presets` and plays keys lo..hi.
  NotePlanner(std::vector<Preset> presets, std::uint8_t lowest_key, std::uint8_t highest_key);

  // Connection thread: selects the preset (bank MSB, bank LSB, program) for `channel`.
  // Fails for a channel above 15 or when the bank has no such preset.
  std::expected<void, PrepareError> patch_change(std::uint8_t channel, std::uint8_t program,
                                                 std::uint8_t bank_msb, std::uint8_t bank_lsb);

  // Connection thread (allocates): the recipes that play `key` on `channel` with its
  // current preset, or why the note cannot be played.
  std::expected<VoiceRecipes, PrepareError> resolve_note(std::uint8_t channel, std::uint8_t key,
                                                         std::uint8_t velocity) const;

 private:
  std::vector<Preset> presets_;
  std::uint8_t lowest_key_ = 0;
  std::uint8_t highest_key_ = 127;
  std::array<std::optional<Preset>, kChannels> selected_{};
};

}  // namespace tarvik_soundfont::prepare
