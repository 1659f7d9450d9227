/*
 * Supplies the default modulators in converted form and resolves notes with them.
 */
#include "note_on.hpp"

namespace tarvik_soundfont::note_on {

std::span<const modulator::ResolvedModulator> engine_default_modulators() {
  // A function-local static is built once even when threads race, and lives until program exit, so
  // the returned span stays valid. The first call allocates, so it must come before audio starts.
  static const std::vector<modulator::ResolvedModulator> defaults = [] {
    std::vector<modulator::ResolvedModulator> out;
    for (const auto& r : modulator::default_modulators())
      out.push_back(modulator::ResolvedModulator::from_record(r));
    return out;
  }();
  return defaults;
}

std::expected<std::vector<resolver::RecipeInputs>, resolver::ResolveError> resolve_note_recipes(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate) {
  return resolver::resolve_with_defaults(bank, preset_index, key, velocity, output_rate,
                                         engine_default_modulators());
}

}  // namespace tarvik_soundfont::note_on
