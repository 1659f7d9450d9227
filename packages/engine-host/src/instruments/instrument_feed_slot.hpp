// The publication slot of one instrument instance's feed: written by control-side
// threads (the program installer with `publish`, the drum-kit worker with
// `publish_if_token`), read by the audio thread through `InstrumentFeedReader::poll`,
// which never waits and never frees a feed: a replaced feed waits on the slot's retire
// list until a later publisher finds nobody else holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "midi_feed.hpp"

namespace tarvik_engine_host::instrument_feed_slot {

class InstrumentFeedSlot {
 public:
  // Any thread: a slot with a process-unique id (from 1), no feed, token 0.
  InstrumentFeedSlot();
  InstrumentFeedSlot(const InstrumentFeedSlot&) = delete;
  InstrumentFeedSlot& operator=(const InstrumentFeedSlot&) = delete;

  // Control thread: replaces the current feed (nullptr: none), retiring the old one, and
  // raises the token. Blocks only on other publishers and the audio thread's one try.
  void publish(midi_feed::SharedFeed feed);
  // Control thread: the same without raising the token, only while the token is still
  // `token`; false (the feed dropped) otherwise.
  bool publish_if_token(std::uint64_t token, midi_feed::SharedFeed feed);
  // Control thread: the current token (the largest value once the slot is broken).
  std::uint64_t token() const;
  // Control thread: the current feed.
  midi_feed::SharedFeed feed() const;

  std::uint64_t id() const noexcept { return id_; }

  // Control thread: true when no reader holds the current feed or a retired one (the
  // slot's own references are the only ones), so dropping the slot frees nothing a
  // reader still renders.
  bool feeds_unheld() const;

  // Tests: the number of retired feeds still listed.
  std::size_t retired_count() const;
  // Tests: holds the slot's lock as a publisher would.
  std::unique_lock<std::mutex> hold_lock_for_tests() { return std::unique_lock(mutex_); }

 private:
  friend class InstrumentFeedReader;

  // Under the mutex: drops retired feeds nobody else holds, retires the current one and
  // stores `feed`; then raises the generation.
  void replace_locked(midi_feed::SharedFeed feed);

  const std::uint64_t id_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::vector<midi_feed::SharedFeed> retired_;
  std::uint64_t token_ = 0;
  midi_feed::SharedFeed current_;
  // Set when anything threw while the mutex was held: publications are refused from then
  // on and readers keep what they have.
  bool poisoned_ = false;
};

// The audio side of one instance: the feed it renders and where it came from.
class InstrumentFeedReader {
 public:
  // Audio thread: picks up the feed of `slot` (nullptr: the instance has no lane) when it
  // changed since the last poll. True when the feed held changed. Never waits (one try
  // of the slot's mutex), never allocates, never frees a feed.
  bool poll(InstrumentFeedSlot* slot) noexcept;

  // Audio thread: the feed held, or nullptr.
  const midi_feed::InstrumentFeed* feed() const noexcept { return feed_.get(); }
  const midi_feed::SharedFeed& shared_feed() const noexcept { return feed_; }

 private:
  std::uint64_t slot_id_ = 0;
  std::uint64_t generation_ = 0;
  midi_feed::SharedFeed feed_;
};

}  // namespace tarvik_engine_host::instrument_feed_slot
