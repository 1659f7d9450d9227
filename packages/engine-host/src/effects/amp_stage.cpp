/*
 * Builds a default stage state in which only the cabinet part depends on the device rate.
 */
#include "amp_stage.hpp"

namespace tarvik_engine_host::amp_stage {

AmpStageState AmpStageState::for_rate(std::uint32_t rate) noexcept {
  AmpStageState state;
  state.cab = cab_stage::CabStageState::for_rate(rate);
  return state;
}

}  // namespace tarvik_engine_host::amp_stage
