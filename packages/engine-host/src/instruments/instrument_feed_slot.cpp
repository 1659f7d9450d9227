/*
 * Installs feeds under the slot's mutex: the replaced feed moves to the retire list, then the
 * generation rises so that `poll` notices. Only `publish` moves the token, so a worker that reads
 * it, prepares a feed and calls `publish_if_token` is refused once a `publish` came between. An
 * exception while retiring poisons the slot, and both calls then change nothing.
 */
#include "instrument_feed_slot.hpp"

#include <algorithm>
#include <limits>

namespace tarvik_engine_host::instrument_feed_slot {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

InstrumentFeedSlot::InstrumentFeedSlot() : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {}

void InstrumentFeedSlot::replace_locked(midi_feed::SharedFeed feed) {
  try {
    // Swept before the current feed is retired, so the feed being replaced outlives this call even
    // when nobody else holds it.
    std::erase_if(retired_, [](const midi_feed::SharedFeed& f) { return f.use_count() <= 1; });
    if (current_) {
      retired_.push_back(std::move(current_));
    }
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  current_ = std::move(feed);
  // `poll` loads this before it tries the lock, so it may store a newer feed under an older
  // number; that costs one repeated pick-up, never a missed feed.
  generation_.fetch_add(1, std::memory_order_release);
}

void InstrumentFeedSlot::publish(midi_feed::SharedFeed feed) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    return;
  }
  replace_locked(std::move(feed));
  ++token_;
}

bool InstrumentFeedSlot::publish_if_token(std::uint64_t token, midi_feed::SharedFeed feed) {
  std::unique_lock lock(mutex_);
  if (poisoned_ || token_ != token) {
    lock.unlock();
    feed.reset();  // dropped outside the lock
    return false;
  }
  replace_locked(std::move(feed));
  return true;
}

std::uint64_t InstrumentFeedSlot::token() const {
  std::lock_guard lock(mutex_);
  return poisoned_ ? std::numeric_limits<std::uint64_t>::max() : token_;
}

midi_feed::SharedFeed InstrumentFeedSlot::feed() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool InstrumentFeedSlot::feeds_unheld() const {
  std::lock_guard lock(mutex_);
  if (current_ && current_.use_count() > 1) {
    return false;
  }
  return std::ranges::all_of(retired_, [](const midi_feed::SharedFeed& f) { return f.use_count() <= 1; });
}

std::size_t InstrumentFeedSlot::retired_count() const {
  std::lock_guard lock(mutex_);
  return retired_.size();
}

}  // namespace tarvik_engine_host::instrument_feed_slot
