// Note resolution with the engine's default modulators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "resolver.hpp"
#include "sf3.hpp"

namespace tarvik_soundfont::note_on {

// Any thread: the 15 default modulators, converted once (the first call allocates; the
// synthesiser's construction makes it).
std::span<const modulator::ResolvedModulator> engine_default_modulators();

// Control thread (and the synthesiser's own note on): `resolver::resolve_with_defaults`
// with `modulator::default_modulators`.
std::expected<std::vector<resolver::RecipeInputs>, resolver::ResolveError> resolve_note_recipes(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate);

}  // namespace tarvik_soundfont::note_on
