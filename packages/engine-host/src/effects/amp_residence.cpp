/*
 * Moves model pointers in and out of the return list and the publication slot under their locks
 * and destroys models only after unlocking, which keeps short the time in which the audio thread's
 * single lock tries can fail.
 */
#include "amp_residence.hpp"

#include <utility>

namespace tarvik_engine_host::amp_residence {

AmpModelReturns::AmpModelReturns(std::size_t capacity) : entries_(capacity) {}

std::size_t AmpModelReturns::drain() {
  std::vector<Model> taken;
  {
    std::lock_guard lock(mutex_);
    for (Model& entry : entries_) {
      if (entry) taken.push_back(std::move(entry));
    }
  }
  drains_.fetch_add(1, std::memory_order_acq_rel);
  return taken.size();  // freed here, after the lock
}

std::size_t AmpModelReturns::parked() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Model& entry : entries_) n += entry ? 1 : 0;
  return n;
}

void AmpModelSlot::install(Model model) {
  Model previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(model_, std::move(model));
    // Raised under the same lock as the model, so exchange, which rereads it there, pairs each
    // model with its own generation.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // `previous` is freed here, after the lock.
}

bool AmpModelSlot::holds_model() {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

}  // namespace tarvik_engine_host::amp_residence
