// Audio thread: the instance's pick-up of newly published feeds.
#include "instrument_feed_slot.hpp"

namespace tarvik_engine_host::instrument_feed_slot {

bool InstrumentFeedReader::poll(InstrumentFeedSlot* slot) noexcept {
  if (slot == nullptr) {
    // The release never frees: a feed that was published is held by its slot (current)
    // or its retire list until a publisher sees that nobody else holds it.
    const bool held = feed_ != nullptr;
    feed_.reset();
    slot_id_ = 0;
    generation_ = 0;
    return held;
  }
  const std::uint64_t generation = slot->generation_.load(std::memory_order_acquire);
  if (slot->id_ == slot_id_ && generation == generation_) {
    return false;
  }
  if (!slot->mutex_.try_lock()) {
    return false;
  }
  if (slot->poisoned_) {
    slot->mutex_.unlock();
    return false;
  }
  const bool changed = slot->id_ == slot_id_ || slot->current_ != feed_;
  feed_ = slot->current_;  // copy-assignment: one count up, one down, never the last
  slot_id_ = slot->id_;
  generation_ = generation;
  slot->mutex_.unlock();
  return changed;
}

}  // namespace tarvik_engine_host::instrument_feed_slot
