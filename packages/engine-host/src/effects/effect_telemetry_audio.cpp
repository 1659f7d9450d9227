// Rendering thread: the effect telemetry's block start, publication and clearing.
#include <algorithm>
#include <limits>

#include "effect_telemetry.hpp"

namespace tarvik_engine_host::effect_telemetry {

void EffectTelemetry::clear() noexcept {
  accumulating_.fill(0.0F);
  published_.fill(0.0F);
  // 0 means no publication is outstanding, so the next end_block skips the ack test.
  // next_sequence_ keeps its value, so an ack from before the clear stays below the next
  // publication's number.
  published_sequence_ = 0;
  skipped_ = 0;
}

void EffectTelemetry::begin_block(std::uint64_t watch_word) noexcept {
  const std::uint64_t generation = watch_word >> 1;
  if (generation != generation_) {
    clear();
    generation_ = generation;
  }
  watched_ = (watch_word & 1U) != 0;
}

void EffectTelemetry::end_block(render_share::RenderShare& share, std::uint64_t layout_id) noexcept {
  if (!watched_) {
    return;
  }
  // With publication 5 out and an ack of 4, new maxima stay in accumulating_ and reach the next
  // publication.
  if (published_sequence_ != 0 && share.telemetry_ack() < published_sequence_) {
    if (skipped_ < std::numeric_limits<std::uint32_t>::max()) {
      ++skipped_;
    }
  } else {
    // Zeroing before the swap makes accumulation restart at 0 while published_ takes the finished
    // maxima.
    published_.fill(0.0F);
    std::swap(published_, accumulating_);
    published_sequence_ = next_sequence_;
    if (next_sequence_ < std::numeric_limits<std::uint64_t>::max()) {
      ++next_sequence_;
    }
    skipped_ = 0;
  }
  render_share::TelemetrySnapshot snapshot;
  snapshot.values = published_;
  snapshot.layout_id = layout_id;
  snapshot.watch_generation = generation_;
  snapshot.ticket = published_sequence_;
  snapshot.stale_blocks = skipped_;
  share.publish_telemetry(snapshot);
}

}  // namespace tarvik_engine_host::effect_telemetry
