/*
 * Builds a cabinet stage's starting state for a device rate.
 */
#include "cab_stage.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik_engine_host::cab_stage {

CabStageState CabStageState::for_rate(std::uint32_t rate) noexcept {
  CabStageState state;
  // 48000 Hz gives 960 frames; rate 0 gives 0, raised to 2.
  const double frames = std::round(0.02 * static_cast<double>(rate));
  state.ramp = frames >= 2.0 ? static_cast<std::uint32_t>(std::min(frames, 4294967295.0)) : 2U;
  return state;
}

}  // namespace tarvik_engine_host::cab_stage
