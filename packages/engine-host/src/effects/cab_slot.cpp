#include "cab_slot.hpp"

#include <algorithm>

namespace tarvik_engine_host::cab_stage::residence {

void CabIrSlot::publish(Item item) {
  Item replaced;
  {
    std::lock_guard lock(current_mutex_);
    replaced = std::exchange(current_, std::move(item));
    // Moved on under the lock, so a poll never pairs the new item with the old generation.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  std::vector<Item> freed;
  {
    std::lock_guard lock(retire_mutex_);
    // An item only this list holds can no longer be reached by anyone else: the audio
    // thread takes references from the current item alone.
    auto unheld = std::stable_partition(retire_.begin(), retire_.end(),
                                        [](const Item& held) { return held.use_count() > 1; });
    std::move(unheld, retire_.end(), std::back_inserter(freed));
    retire_.erase(unheld, retire_.end());
    if (replaced && std::find(retire_.begin(), retire_.end(), replaced) == retire_.end()) {
      retire_.push_back(std::move(replaced));
    }
  }
  // `freed` and a replaced item already listed are released here, on this thread.
}

std::pair<std::uint64_t, Item> CabIrSlot::current() {
  std::lock_guard lock(current_mutex_);
  return {generation_.load(std::memory_order_acquire), current_};
}

std::size_t CabIrSlot::retired() {
  std::lock_guard lock(retire_mutex_);
  return retire_.size();
}

std::vector<Item> CabIrSlot::items() {
  std::vector<Item> held;
  {
    std::lock_guard lock(current_mutex_);
    if (current_) held.push_back(current_);
  }
  std::lock_guard lock(retire_mutex_);
  held.insert(held.end(), retire_.begin(), retire_.end());
  return held;
}

}  // namespace tarvik_engine_host::cab_stage::residence
