// Audio thread: parking kernels and adopting a program's stages. Nothing here allocates,
// frees or waits.
#include <algorithm>

#include "cab_convolvers.hpp"

namespace tarvik_engine_host::cab_convolvers {

namespace returns {

bool KernelReturns::park(std::span<convolution::kernel::Kernel> kernels) noexcept {
  const auto wanted = static_cast<std::size_t>(
      std::count_if(kernels.begin(), kernels.end(), [](const auto& k) { return k != nullptr; }));
  if (wanted == 0) return true;
  std::unique_lock lock(mutex_, std::try_to_lock);
  const auto room = !lock.owns_lock()
                        ? 0
                        : static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                                 [](const auto& e) { return e == nullptr; }));
  if (room < wanted) {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto entry = entries_.begin();
  for (auto& kernel : kernels) {
    if (!kernel) continue;
    while (*entry) ++entry;
    *entry = std::move(kernel);
  }
  return true;
}

}  // namespace returns

void ConvolverPool::adopt_program(std::span<const StageKey> stages) noexcept {
  const auto present = [&](StageKey key) {
    return std::find(stages.begin(), stages.end(), key) != stages.end();
  };
  for (ConvolverEntry& entry : entries_) {
    if (entry.claim != StageKey{} && !present(entry.claim)) entry.claim = StageKey{};
  }
  retry_ = false;
  claim(stages);
}

void ConvolverPool::claim(std::span<const StageKey> stages) noexcept {
  // Read before any park, so that a drain between a failed park and the arming is not
  // missed.
  const std::uint64_t drains = returns_->drains();
  for (const StageKey stage : stages) {
    if (stage.bus_key == 0 || stage.stage_id == 0) continue;
    if (claimed(stage) != nullptr) continue;
    bool refused = false;  // a free convolver was passed over because its kernels could not go
    for (ConvolverEntry& entry : entries_) {
      if (entry.claim != StageKey{}) continue;
      auto& conv = *entry.convolver;
      // Moved out before parking, so the returns hold the convolver's only references from
      // the moment the lock is let go (a drain right after never leaves the last one here);
      // put back when the returns cannot take them all.
      std::array<convolution::kernel::Kernel, 2> kernels = conv.take_kernels();
      if (!returns_->park(kernels)) {
        conv.put_back_kernels(kernels);
        refused = true;
        continue;
      }
      conv.reset();
      entry.claim = stage;
      refused = false;
      break;
    }
    if (refused) {
      retry_ = true;
      retry_after_ = drains;
    }
  }
}

convolution::processor::PartitionedConvolver* ConvolverPool::claimed(StageKey stage) noexcept {
  for (ConvolverEntry& entry : entries_) {
    if (entry.claim == stage && stage != StageKey{}) return entry.convolver.get();
  }
  return nullptr;
}

}  // namespace tarvik_engine_host::cab_convolvers
