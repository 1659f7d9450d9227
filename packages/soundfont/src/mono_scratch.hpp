// Preallocated room for the recipes the synthesiser resolves itself (the mono re-trigger
// of note off), sized at construction from the bank's largest zone counts so that the
// audio thread never falls back to the heap. The room is bounded: a bank's zone counts can
// ask for preset zones x instrument zones recipes (over 4 x 10^9 from a 1 MB file), so a
// re-trigger that needs more than the bound cannot be resolved and starts no voice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resolver.hpp"
#include "sf3.hpp"

namespace tarvik_soundfont::mono_scratch {

// At most this many recipes (the voices of a host mount) and this many candidates per
// zone list: a few hundred kilobytes per synthesiser at most.
inline constexpr std::size_t kMaxRecipes = 64;
inline constexpr std::size_t kMaxCandidates = 1024;

class MonoScratch {
 public:
  // Connection thread: room for any note of `bank` within the bounds above.
  static MonoScratch for_bank(const sf3::SoundFont& bank, std::size_t modulator_capacity);

  // Audio thread: the recipes of one note resolved into the scratch; empty when resolution
  // fails or the note does not fit. Valid until the next call.
  std::span<const resolver::RecipeInputs> resolve(const sf3::SoundFont& bank, std::size_t preset_index,
                                                  std::uint8_t key, std::uint8_t velocity,
                                                  std::uint32_t output_rate) noexcept;

  std::size_t recipe_capacity() const noexcept { return scratch_.recipes.size(); }

 private:
  resolver::ResolveScratch scratch_;
};

}  // namespace tarvik_soundfont::mono_scratch
