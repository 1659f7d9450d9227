// Audio thread: the drum sampler's voices, block grid and mixing.
#include <algorithm>

#include "drum_sampler.hpp"

namespace tarvik_engine_host::drum_sampler {
namespace {

const std::vector<float>* plane(const drum_kit_prepare::sample::PreparedDrumSample& s,
                                std::size_t i) noexcept {
  return i < s.planes.size() ? s.planes[i].get() : nullptr;
}

}  // namespace

// Slots are reused in a ring, so hit 65 takes the slot of hit 1 even when other slots are idle.
// Copying the shared pointer keeps the sample alive after its feed is gone.
void DrumSampler::trigger(const SharedSample& sample, float velocity, bool preview) noexcept {
  Voice& v = voices_[hit_counter_ % kVoices];
  ++hit_counter_;
  v.sample = sample;
  v.position = 0;
  // The comparison is false for NaN, so a NaN velocity becomes silence instead of spreading
  // through the mix.
  v.gain = velocity > 0.0F ? std::min(velocity, 1.0F) : 0.0F;
  v.preview = preview;
}

// A cursor at the block length marks the block as used up, so the next render starts a fresh one.
// The pending resync recomputes next_event_, which is why it is not reset here.
void DrumSampler::restart() noexcept {
  cursor_ = kBlockLength;
  last_block_start_.reset();
  resync_pending_ = true;
}

void DrumSampler::hard_reset() noexcept {
  restart();
  for (Voice& v : voices_) {
    v.sample.reset();
    v.position = 0;
  }
}

void DrumSampler::release_previews() noexcept {
  for (Voice& v : voices_) {
    if (v.preview) {
      // The preview flag stays set on the emptied voice, so is_previewing has to test the sample
      // too.
      v.sample.reset();
    }
  }
}

bool DrumSampler::is_sounding() const noexcept {
  // The last voice may already have ended while part of its final block still waits to be mixed.
  return cursor_ < kBlockLength ||
         std::any_of(voices_.begin(), voices_.end(), [](const Voice& v) { return v.sample != nullptr; });
}

bool DrumSampler::is_previewing() const noexcept {
  return std::any_of(voices_.begin(), voices_.end(),
                     [](const Voice& v) { return v.preview && v.sample != nullptr; });
}

void DrumSampler::render_scratch() noexcept {
  left_.fill(0.0F);
  right_.fill(0.0F);
  for (Voice& v : voices_) {
    if (!v.sample) {
      continue;
    }
    const std::vector<float>* a = plane(*v.sample, 0);
    if (a == nullptr) {
      v.sample.reset();
      continue;
    }
    const std::vector<float>* b = plane(*v.sample, 1);
    // A mono sample plays its single plane on both sides.
    if (b == nullptr) {
      b = a;
    }
    const std::size_t length = a->size();
    const float g = v.gain;
    if (v.position < length) {
      const std::size_t start = static_cast<std::size_t>(v.position);
      const std::size_t count = std::min(kBlockLength, length - start);
      const float* pa = a->data() + start;
      // When the second plane is shorter, the first fills in on the right. With planes of 300 and
      // 200 frames, the block from 128 takes 72 frames from both and 56 from the first alone.
      const std::size_t b_count = b->size() > start ? std::min(count, b->size() - start) : 0;
      const float* pb = b->data() + start;
      for (std::size_t i = 0; i < b_count; ++i) {
        left_[i] += g * pa[i];
        right_[i] += g * pb[i];
      }
      for (std::size_t i = b_count; i < count; ++i) {
        left_[i] += g * pa[i];
        right_[i] += g * pa[i];
      }
    }
    v.position = v.position > UINT64_MAX - kBlockLength ? UINT64_MAX : v.position + kBlockLength;
    // A 300-frame sample plays 128, 128 and 44 frames; the position is then 384 and the voice is
    // released.
    if (v.position >= length) {
      v.sample.reset();
    }
  }
}

void DrumSampler::render_with(const DrumFeedEvents* events, const instrument_mix::Route& route,
                              std::uint64_t position, std::size_t channels, std::span<float> out,
                              const instrument_mix::Taps& track_taps,
                              const instrument_mix::Taps& send_taps) noexcept {
  const auto next_block = [&](std::uint64_t p) noexcept {
    if (events == nullptr) {
      // No feed: the voices still sounding play out.
      if (std::none_of(voices_.begin(), voices_.end(), [](const Voice& v) { return v.sample != nullptr; })) {
        return false;
      }
      render_scratch();
      return true;
    }
    // Must precede the event loop, because next_event_ may still index an earlier feed or
    // position.
    if (resync_pending_) {
      next_event_ =
          instrument_mix::first_event_from(*events, instrument_mix::resync_frame(last_block_start_, p));
      resync_pending_ = false;
    }
    // Hits start on block boundaries: with blocks at 128 and 256, a hit at frame 130 sounds from
    // 256. A hit without a sample is passed over.
    for (; next_event_ < events->size() && events->at(next_event_).frame <= p; ++next_event_) {
      const DrumHit hit = events->at(next_event_);
      if (hit.sample != nullptr) {
        trigger(*hit.sample, hit.velocity, false);
      }
    }
    render_scratch();
    last_block_start_ = p;
    return true;
  };
  instrument_mix::render_blocks(kBlockLength, cursor_, left_, right_, route, position, channels, out,
                                track_taps, send_taps, next_block);
}

}  // namespace tarvik_engine_host::drum_sampler
