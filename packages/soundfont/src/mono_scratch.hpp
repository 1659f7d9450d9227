// Preallocated room for the recipes the synthesiser resolves itself (the mono re-trigger
// of note off), sized at construction from the bank's largest zone counts so that the
// audio thread never falls back to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resolver.hpp"
#include "sf3.hpp"

namespace tarvik_soundfont::mono_scratch {

class MonoScratch {
 public:
  // Connection thread: room for any note of `bank`.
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
