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

void DrumSampler::trigger(const SharedSample& sample, float velocity, bool preview) noexcept {
  Voice& v = voices_[hit_counter_ % kVoices];
  ++hit_counter_;
  v.sample = sample;
  v.position = 0;
  v.gain = velocity > 0.0F ? std::min(velocity, 1.0F) : 0.0F;
  v.preview = preview;
}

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
      v.sample.reset();
    }
  }
}

bool DrumSampler::is_sounding() const noexcept {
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
    if (b == nullptr) {
      b = a;
    }
    const std::size_t length = a->size();
    const float g = v.gain;
    if (v.position < length) {
      const std::size_t start = static_cast<std::size_t>(v.position);
      const std::size_t count = std::min(kBlockLength, length - start);
      const float* pa = a->data() + start;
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
    if (v.position >= length) {
      v.sample.reset();
    }
  }
}

void DrumSampler::render_with(const DrumFeedEvents* events, const instrument_mix::Route& route,
                              std::uint64_t position, std::size_t channels, std::span<float> out,
                              const instrument_mix::Taps& track_taps,
                              const instrument_mix::Taps& send_taps) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  if (out.size() < ch) {
    return;
  }
  const std::size_t frames = out.size() / ch;
  std::uint64_t p = position;
  std::size_t done = 0;
  while (done < frames) {
    if (cursor_ == kBlockLength) {
      if (events != nullptr) {
        const std::size_t count = events->size();
        if (resync_pending_) {
          std::uint64_t reference = p;
          if (last_block_start_) {
            reference = *last_block_start_ == UINT64_MAX ? UINT64_MAX : *last_block_start_ + 1;
          }
          std::size_t lo = 0;
          std::size_t hi = count;
          while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (events->at(mid).frame < reference) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
          }
          next_event_ = lo;
          resync_pending_ = false;
        }
        while (next_event_ < count) {
          const DrumHit hit = events->at(next_event_);
          if (hit.frame > p) {
            break;
          }
          ++next_event_;
          if (hit.sample != nullptr) {
            trigger(*hit.sample, hit.velocity, false);
          }
        }
        render_scratch();
        last_block_start_ = p;
      } else {
        if (std::none_of(voices_.begin(), voices_.end(),
                         [](const Voice& v) { return v.sample != nullptr; })) {
          return;
        }
        render_scratch();
      }
      cursor_ = 0;
    }
    const std::size_t k = std::min(kBlockLength - cursor_, frames - done);
    instrument_mix::mix_frames(route, std::span<const float>(left_).subspan(cursor_, k),
                               std::span<const float>(right_).subspan(cursor_, k), done, ch,
                               out.subspan(done * ch, k * ch), track_taps, send_taps);
    cursor_ += k;
    p += k;
    done += k;
  }
}

}  // namespace tarvik_engine_host::drum_sampler
