// Audio thread: the "ora" lane's block grid, events, resync and mixing.
#include <algorithm>

#include "ora_lane.hpp"

namespace tarvik_engine_host::ora_lane {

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

bool OraLane::is_sounding() const noexcept { return synth_->sounding() || cursor_ < block_length_; }

void OraLane::start_block(const OraFeedEvents& feed, const ora_params::OraSnapshot& snapshot,
                          std::uint64_t position) noexcept {
  const std::size_t count = feed.size();
  if (resync_pending_) {
    std::uint64_t reference = position;
    if (last_block_start_) {
      reference = *last_block_start_ == UINT64_MAX ? UINT64_MAX : *last_block_start_ + 1;
    }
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
    std::size_t lo = 0;
    std::size_t hi = count;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (feed.at(mid).frame < reference) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    next_event_ = lo;
    resync_pending_ = false;
  }
  while (next_event_ < count) {
    const OraLaneEvent e = feed.at(next_event_);
    if (e.frame > position) {
      break;
    }
    ++next_event_;
    const std::uint8_t key = e.key & 127U;
    if (e.note_on) {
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
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  if (out.size() < ch) {
    return;
  }
  const std::size_t frames = out.size() / ch;
  std::uint64_t p = position;
  std::size_t done = 0;
  while (done < frames) {
    if (cursor_ == block_length_) {
      if (feed != nullptr) {
        start_block(*feed, snapshot, p);
        synth_->process(left_, right_, block_length_, snapshot);
        last_block_start_ = p;
      } else {
        if (!synth_->sounding()) {
          return;
        }
        synth_->process(left_, right_, block_length_, snapshot);
      }
      cursor_ = 0;
    }
    const std::size_t k = std::min(block_length_ - cursor_, frames - done);
    instrument_mix::mix_frames(route, std::span<const float>(left_).subspan(cursor_, k),
                               std::span<const float>(right_).subspan(cursor_, k), done, ch,
                               out.subspan(done * ch, k * ch), track_taps, send_taps);
    cursor_ += k;
    p += k;
    done += k;
  }
}

}  // namespace tarvik_engine_host::ora_lane
