// Audio-thread half of a loaded amp model: no allocation, no lock.
#include "amp_core.hpp"

namespace tarvik_amp::amp_core {

void LoadedAmpModel::process(std::span<float> block) noexcept {
  if (!conversion) {
    model->process(block);
    return;
  }
  nam::Model& m = *model;
  conversion->process_block(block, [&m](std::span<float> samples) noexcept { m.process(samples); });
}

void LoadedAmpModel::reset() noexcept {
  model->reset();
  if (conversion) {
    conversion->reset();
  }
}

}  // namespace tarvik_amp::amp_core
