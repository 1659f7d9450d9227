// Construction of the "ora" lane.
#include "ora_lane.hpp"

namespace tarvik_engine_host::ora_lane {

std::optional<OraLane> OraLane::create(std::size_t block_length, double sample_rate) {
  const auto& manifest = ora_params::manifest::parsed();
  if (!manifest) {
    return std::nullopt;
  }
  return OraLane(block_length, ora_params::OraSnapshot{manifest->defaults}, sample_rate);
}

// block_length_ is declared first, so the members after it can take their size from the corrected
// value. The cursor starts at the end of the buffers, meaning nothing is left to play and the
// first render starts a block.
OraLane::OraLane(std::size_t block_length, const ora_params::OraSnapshot& defaults, double sample_rate)
    : block_length_(block_length == 0 ? 1 : block_length),
      synth_(std::make_unique<ora_synth::OraSynth>(block_length_, defaults, sample_rate)),
      left_(block_length_, 0.0F),
      right_(block_length_, 0.0F),
      cursor_(block_length_) {}

}  // namespace tarvik_engine_host::ora_lane
