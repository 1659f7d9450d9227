// The publication slot of one instrument instance's feed, shared between the program
// installer (connection thread) and the audio thread.
//
// Stand-in until the instruments land: publish and token are complete on the installer
// side; the audio-side reader (which picks the feed up without locking or freeing)
// comes with the instrument instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "midi_feed.hpp"

namespace tarvik_engine_host::instrument_feed_slot {

class InstrumentFeedSlot {
 public:
  // Connection thread: replaces the instance's feed (nullptr: none) and raises the token.
  void publish(midi_feed::SharedFeed feed) {
    {
      std::lock_guard lock(mutex_);
      feed_ = std::move(feed);
    }
    token_.fetch_add(1, std::memory_order_release);
  }
  // Any thread: the current publication token.
  std::uint64_t token() const noexcept { return token_.load(std::memory_order_acquire); }
  // Connection thread: the feed last published.
  midi_feed::SharedFeed feed() const {
    std::lock_guard lock(mutex_);
    return feed_;
  }

 private:
  mutable std::mutex mutex_;
  midi_feed::SharedFeed feed_;
  std::atomic<std::uint64_t> token_{0};
};

}  // namespace tarvik_engine_host::instrument_feed_slot
