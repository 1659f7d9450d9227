// Audio thread: the mono re-trigger's own note resolution.
#include "mono_scratch.hpp"
#include "note_on.hpp"

namespace tarvik_soundfont::mono_scratch {

std::span<const resolver::RecipeInputs> MonoScratch::resolve(const sf3::SoundFont& bank, std::size_t preset_index,
                                                             std::uint8_t key, std::uint8_t velocity,
                                                             std::uint32_t output_rate) noexcept {
  // The results land in scratch_, so the returned span points into this object and the next call
  // overwrites it.
  const auto r = resolver::resolve_into_scratch(bank, preset_index, key, velocity, output_rate,
                                                note_on::engine_default_modulators(), scratch_);
  // An error and a false result both end as an empty list.
  if (!r || !*r) return {};
  // The recipes vector keeps its full capacity as its size, so count marks how many entries belong
  // to this note.
  return std::span<const resolver::RecipeInputs>(scratch_.recipes.data(), scratch_.count);
}

}  // namespace tarvik_soundfont::mono_scratch
