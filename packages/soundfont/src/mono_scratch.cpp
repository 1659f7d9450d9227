#include "mono_scratch.hpp"

namespace tarvik_soundfont::mono_scratch {

MonoScratch MonoScratch::for_bank(const sf3::SoundFont& bank, std::size_t modulator_capacity) {
  const resolver::ScratchSizing s = resolver::scratch_sizing(bank);
  MonoScratch m;
  m.scratch_ = resolver::ResolveScratch::with_room(s.recipes, modulator_capacity, s.preset_zones, s.instrument_zones);
  return m;
}

}  // namespace tarvik_soundfont::mono_scratch
