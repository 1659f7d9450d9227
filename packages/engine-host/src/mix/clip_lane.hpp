// All placed clips of a render program, sorted by start frame, answering which clips
// can overlap a window with two binary searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "placed_clip.hpp"

namespace tarvik_engine_host::clip_lane {

using placed_clip::PlacedClip;

// The clips a window query mixed: indices [first, first + count).
struct LaneWindow {
  std::size_t first = 0;
  std::size_t count = 0;
  bool operator==(const LaneWindow&) const = default;
};

class ClipLane {
 public:
  ClipLane() = default;
  // Connection thread: sorts `clips` stably by start frame and builds the running
  // maximum of start + count (saturating) that bounds the search.
  explicit ClipLane(std::vector<PlacedClip> clips);

  // Audio thread: the clips that can overlap [window_start, window_end): those below
  // the first start at or after window_end, from the first whose prefix-maximum end is
  // past window_start.
  LaneWindow overlapping(std::uint64_t window_start, std::uint64_t window_end) const noexcept;

  // Audio thread: mixes every clip that can overlap the window through its own route
  // (see PlacedClip::mix_with for the buffer layout).
  LaneWindow render_into(std::uint64_t window_start, std::size_t buffer_channels, std::span<float> buffer,
                         std::size_t sample_count) const noexcept;

  const std::vector<PlacedClip>& clips() const noexcept { return clips_; }
  const std::vector<std::uint64_t>& ends() const noexcept { return ends_; }

 private:
  std::vector<PlacedClip> clips_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace tarvik_engine_host::clip_lane
