// Audio-thread side of the model hand-off: one lock try each, pointer moves only.
#include "amp_residence.hpp"

namespace tarvik_engine_host::amp_residence {

Model AmpModelReturns::park(Model model) noexcept {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    for (Model& entry : entries_) {
      if (!entry) {
        entry = std::move(model);
        return nullptr;
      }
    }
  }
  refusals_.fetch_add(1, std::memory_order_relaxed);
  return model;
}

AmpModelSlot::Exchanged AmpModelSlot::exchange(std::uint64_t seen, Model& voice_model,
                                               AmpModelReturns& returns, std::uint32_t rate) noexcept {
  if (generation_.load(std::memory_order_acquire) == seen) return {};
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (generation == seen) return {false, generation};
  if (voice_model) {
    Model back = returns.park(std::move(voice_model));
    if (back) {
      voice_model = std::move(back);
      return {false, generation};
    }
  }
  // A model built for another device rate would play at the wrong pitch and speed.
  if (rate == rate_) voice_model = std::move(model_);
  return {true, generation};
}

}  // namespace tarvik_engine_host::amp_residence
