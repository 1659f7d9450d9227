// Audio thread: the "ora" lane's block grid, events, resync and mixing.
#include <algorithm>

#include "ora_lane.hpp"

namespace tarvik_engine_host::ora_lane {

// Marks the buffered block as used up, so the next render starts a new one. Held counts are kept,
// as the resync needs them to find notes to release.
void OraLane::restart() noexcept {
  cursor_ = block_length_;
  last_block_start_.reset();
  resync_pending_ = true;
}

void OraLane::hard_reset() noexcept {
  restart();
  synth_->silence();
  held_.fill(0);
}

// Counts the unplayed rest of the current block as sound, even when the voices have already ended.
bool OraLane::is_sounding() const noexcept { return synth_->sounding() || cursor_ < block_length_; }

void OraLane::start_block(const OraFeedEvents& feed, const ora_params::OraSnapshot& snapshot,
                          std::uint64_t position) noexcept {
  const std::size_t count = feed.size();
  // A resync only releases: a key held 3 times that the feed holds open once gets 2 note-offs and
  // a count of 1. Notes open in the feed but not held here are not started.
  if (resync_pending_) {
    const std::uint64_t reference = instrument_mix::resync_frame(last_block_start_, position);
    for (std::size_t key = 0; key < held_.size(); ++key) {
      const std::uint8_t h = held_[key];
      if (h == 0) {
        continue;
      }
      const auto k = static_cast<std::uint8_t>(key);
      const std::uint32_t open = std::min<std::uint32_t>(feed.open_at(k, reference), 255);
      if (h > open) {
        for (std::uint32_t i = open; i < h; ++i) {
          synth_->note_off(k, snapshot);
        }
        held_[key] = static_cast<std::uint8_t>(open);
      }
    }
    // Uses the same reference frame as the open counts, so both describe one point in the feed.
    next_event_ = instrument_mix::first_event_from(feed, reference);
    resync_pending_ = false;
  }
  // Events take effect on the block grid: with blocks at 0 and 128, an event at frame 100 waits
  // for 128. Overdue events are all applied at once, in feed order.
  while (next_event_ < count) {
    const OraLaneEvent e = feed.at(next_event_);
    if (e.frame > position) {
      break;
    }
    ++next_event_;
    const std::uint8_t key = e.key & 127U;
    if (e.note_on) {
      // The count saturates instead of wrapping to 0, while the synthesiser still receives every
      // note-on.
      if (held_[key] < 255) {
        ++held_[key];
      }
      synth_->note_on(key, snapshot, e.velocity);
    } else {
      if (held_[key] > 0) {
        --held_[key];
      }
      synth_->note_off(key, snapshot);
    }
  }
}

void OraLane::render_with(const OraFeedEvents* feed, const ora_params::OraSnapshot& snapshot,
                          const instrument_mix::Route& route, std::uint64_t position, std::size_t channels,
                          std::span<float> out, const instrument_mix::Taps& track_taps,
                          const instrument_mix::Taps& send_taps) noexcept {
  const auto next_block = [&](std::uint64_t p) noexcept {
    if (feed != nullptr) {
      start_block(*feed, snapshot, p);
      // Stored after start_block, whose resync needs the start of the previous block.
      last_block_start_ = p;
    } else if (!synth_->sounding()) {
      return false;  // no feed: the voices still sounding play out, then nothing
    }
    synth_->process(left_, right_, block_length_, snapshot);
    return true;
  };
  instrument_mix::render_blocks(block_length_, cursor_, left_, right_, route, position, channels, out,
                                track_taps, send_taps, next_block);
}

}  // namespace tarvik_engine_host::ora_lane
