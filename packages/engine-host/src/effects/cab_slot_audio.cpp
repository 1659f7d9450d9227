// Audio-thread side of the cabinet slot: one lock try, a reference count increment.
#include "cab_slot.hpp"

namespace tarvik_engine_host::cab_stage::residence {

std::optional<std::pair<std::uint64_t, Item>> CabIrSlot::poll(std::uint64_t seen) noexcept {
  if (generation_.load(std::memory_order_acquire) == seen) return std::nullopt;
  std::unique_lock lock(current_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return std::pair{generation_.load(std::memory_order_acquire), current_};
}

}  // namespace tarvik_engine_host::cab_stage::residence
