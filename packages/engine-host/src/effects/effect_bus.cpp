// Connection thread: building and retuning the effect bus pool (everything here
// allocates, with the device stopped).
#include <algorithm>

#include "effect_bus.hpp"

namespace tarvik_engine_host::effect_bus {

std::unique_ptr<EffectBusSlot> EffectBusSlot::create(std::uint32_t rate) {
  auto slot = std::make_unique<EffectBusSlot>();
  for (StageSlot& stage : slot->stages) {
    // Only the amp state depends on the rate; the kind state starts as the variant's first
    // alternative, a default equaliser.
    stage.amp = amp_stage::AmpStageState::for_rate(rate);
  }
  return slot;
}

EffectBufferPool::EffectBufferPool(std::uint32_t rate) {
  const std::uint64_t frames = delay::buffer_frames(rate);
  for (BufferEntry& entry : entries_) {
    // Two floats per frame: 48000 Hz gives 96000 frames and 192000 samples.
    entry.samples.assign(static_cast<std::size_t>(2 * frames), 0.0F);
  }
}

std::unique_ptr<EffectBusPool> EffectBusPool::create(std::uint32_t rate) {
  std::unique_ptr<EffectBusPool> pool(new EffectBusPool());
  pool->rate_ = rate;
  pool->fft_plan_ = convolution::prepare::FftPlan::new_plan();
  for (auto& slot : pool->slots_) {
    slot = EffectBusSlot::create(rate);
  }
  pool->buffers_ = std::make_unique<EffectBufferPool>(rate);
  pool->amp_pool_ = amp_pool::AmpPool::new_pool(rate);
  // Convolvers need the FFT plan, so it is made first. Without one convolvers_ stays null, and
  // code that uses it must test for that.
  if (pool->fft_plan_) {
    pool->convolvers_ = cab_convolvers::ConvolverPool::new_pool(pool->fft_plan_, rate);
  }
  return pool;
}

// Slots and buffers are replaced, which drops their bus keys and owners, so nothing is assigned
// until the next adopt. The amp and convolver pools are retuned in place.
void EffectBusPool::retune(std::uint32_t rate) {
  rate_ = rate;
  for (auto& slot : slots_) {
    slot = EffectBusSlot::create(rate);
  }
  amp_pool_->retune(rate);
  buffers_ = std::make_unique<EffectBufferPool>(rate);
  if (convolvers_ && fft_plan_) {
    (void)convolvers_->retune(fft_plan_, rate);
  }
  telemetry_.clear();
}

}  // namespace tarvik_engine_host::effect_bus
