// Zone resolution: one preset, key and velocity resolved into one voice recipe per matching
// pair of preset zone and instrument zone, with generators and modulators merged by the
// SoundFont 2.04 layering rules. Allocates: runs on the control thread (note planner).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modulator.hpp"
#include "sf3.hpp"

namespace tarvik_soundfont::resolver {

struct RecipeInputs {
  std::string sample_name;
  std::uint32_t sample_index = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::vector<sf3::ModulatorRecord> raw_modulators;
  std::vector<modulator::ResolvedModulator> modulators;
  // Sample frames per output frame at the root key, before tuning generators.
  double playback_ratio = 0.0;
  // Loop points from the first frame of the decoded plane.
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  std::uint16_t preset_zone = 0;      // bag number
  std::uint16_t instrument = 0;       // instrument index
  std::uint16_t instrument_zone = 0;  // bag number
  std::array<std::int16_t, modulator::kGeneratorCount> generators{};
  std::uint16_t exclusive_class = 0;
  std::uint8_t target_key = 0;
  std::uint8_t velocity = 0;
  std::uint8_t root_key = 0;
  std::int8_t pitch_correction = 0;  // cents
  std::uint8_t sample_mode = 0;
  bool operator==(const RecipeInputs&) const = default;
};

enum class ResolveError : std::uint8_t {
  BankProgramNotFound,
  NoPresetZone,
  NoInstrumentZone,
  MissingLink,
  MissingSample,
  InvalidTable,
};

// Any thread: the kind's name, its debug form.
std::string_view name(ResolveError e) noexcept;

// The generator defaults of the instrument side (other slots 0).
std::array<std::int16_t, modulator::kGeneratorCount> generator_defaults() noexcept;

// Control thread: recipes (at least one) for preset `preset_index` (its position in the
// bank), or the first failure. `output_rate` in Hz.
std::expected<std::vector<RecipeInputs>, ResolveError> resolve_with_defaults(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate, std::span<const modulator::ResolvedModulator> defaults);

// The most any one note of a bank can need: recipes, and candidates per zone list.
struct ScratchSizing {
  std::size_t recipes = 0;
  std::size_t preset_zones = 0;
  std::size_t instrument_zones = 0;
};

// Connection thread: the sizing of a bank (every zone of its largest preset matching), in
// O(n log n) of its headers and linear in its zones. The recipe count can reach preset zones
// x instrument zones (over 4 x 10^9): callers bound what they reserve from it.
ScratchSizing scratch_sizing(const sf3::SoundFont& bank);

// Room for resolving without the heap: candidate lists, the preset-global seen list and
// recipe slots whose strings and modulator lists are reserved. Filled by
// `resolve_into_scratch`; only the first `count` recipes are valid.
struct ResolveScratch {
  std::vector<const sf3::PresetZone*> preset_candidates;
  std::vector<const sf3::InstrumentZone*> instrument_candidates;
  std::vector<sf3::ModulatorRecord> global_seen;
  std::vector<RecipeInputs> recipes;
  std::size_t count = 0;

  // Connection thread: room for `recipes` recipes of at most `modulators` modulators,
  // `preset_zones` and `instrument_zones` candidates.
  static ResolveScratch with_room(std::size_t recipes, std::size_t modulators, std::size_t preset_zones,
                                  std::size_t instrument_zones);
};

// Any thread, the audio thread included: `resolve_with_defaults` into the scratch without
// allocating. nullopt when the note does not fit the scratch; otherwise the resolver's
// result (the recipes are scratch.recipes[0 .. scratch.count)).
std::optional<std::expected<void, ResolveError>> resolve_into_scratch(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate, std::span<const modulator::ResolvedModulator> defaults,
    ResolveScratch& scratch) noexcept;

// Any thread: appends to `list`, in order, each record of `more` whose identity is in
// neither `list` nor earlier in `more`.
void append_unique(std::vector<sf3::ModulatorRecord>& list, std::span<const sf3::ModulatorRecord> more);

}  // namespace tarvik_soundfont::resolver
