/*
 * Sizes the scratch room from the bank's own zone counts, each capped by the header's bounds.
 */
#include "mono_scratch.hpp"

#include <algorithm>

namespace tarvik_soundfont::mono_scratch {

MonoScratch MonoScratch::for_bank(const sf3::SoundFont& bank, std::size_t modulator_capacity) {
  const resolver::ScratchSizing s = resolver::scratch_sizing(bank);
  MonoScratch m;
  // The smaller figure wins: a bank needing 10 recipes gets room for 10, one needing 5000 gets 64.
  m.scratch_ = resolver::ResolveScratch::with_room(std::min(s.recipes, kMaxRecipes), modulator_capacity,
                                                   std::min(s.preset_zones, kMaxCandidates),
                                                   std::min(s.instrument_zones, kMaxCandidates));
  return m;
}

}  // namespace tarvik_soundfont::mono_scratch
