// Construction on the connection thread; window queries and mixing on the audio thread.
#include "clip_lane.hpp"

#include <algorithm>

#include "saturate.hpp"

namespace tarvik_engine_host::clip_lane {

ClipLane::ClipLane(std::vector<PlacedClip> clips) : clips_(std::move(clips)) {
  // Stability keeps clips with equal starts in their given order, and so their mixing order.
  std::stable_sort(clips_.begin(), clips_.end(),
                   [](const PlacedClip& a, const PlacedClip& b) { return a.start_frame < b.start_frame; });
  ends_.reserve(clips_.size());
  std::uint64_t running = 0;
  for (const PlacedClip& clip : clips_) {
    // The running maximum keeps ends_ non-decreasing, as the binary search in overlapping
    // requires: clips 0-100 and 10-20 store 100, 100.
    running = std::max(running, tarvik_common::saturate::add(clip.start_frame, clip.frame_count));
    ends_.push_back(running);
  }
}

// The range can include clips that miss the window, since a long early clip holds lo back. With
// clips 0-100 and 10-20, window 30-40 gives lo 0 and hi 2, so both are returned.
LaneWindow ClipLane::overlapping(std::uint64_t window_start, std::uint64_t window_end) const noexcept {
  const auto hi_it = std::partition_point(clips_.begin(), clips_.end(),
                                          [&](const PlacedClip& c) { return c.start_frame < window_end; });
  const auto lo_it =
      std::partition_point(ends_.begin(), ends_.end(), [&](std::uint64_t e) { return e <= window_start; });
  const auto hi = static_cast<std::size_t>(hi_it - clips_.begin());
  const auto lo = static_cast<std::size_t>(lo_it - ends_.begin());
  // An empty window can put lo past hi, as with a zero-length clip at 50 and window 50-50;
  // subtracting would then wrap.
  return lo < hi ? LaneWindow{lo, hi - lo} : LaneWindow{lo, 0};
}

LaneWindow ClipLane::render_into(std::uint64_t window_start, std::size_t buffer_channels,
                                 std::span<float> buffer, std::size_t sample_count) const noexcept {
  sample_count = std::min(sample_count, buffer.size());
  // Zero channels count as one, avoiding a division by zero.
  const std::uint64_t frames = sample_count / std::max<std::size_t>(buffer_channels, 1);
  const std::uint64_t window_end = tarvik_common::saturate::add(window_start, frames);
  const LaneWindow range = overlapping(window_start, window_end);
  for (std::size_t i = range.first; i < range.first + range.count; ++i) {
    clips_[i].mix_with(clips_[i].route, window_start, buffer_channels, buffer, sample_count);
  }
  return range;
}

}  // namespace tarvik_engine_host::clip_lane
