// One audio clip of a render program: a shared reference to its source's samples plus
// everything needed to play it at a fixed place on the timeline (start, length, source
// offset, gain, linear fades, optional loop, a 2x2 route and meter taps). Immutable once
// built; mixed on the audio thread without allocation, lock or copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mix_matrix.hpp"
#include "source_window.hpp"

namespace tarvik_engine_host::placed_clip {

using mix_matrix::MixMatrix;

// The path by which a clip's signal reaches one meter slot.
struct MeterTap {
  std::uint16_t slot = 0;
  MixMatrix matrix;
  bool operator==(const MeterTap&) const = default;
};

// Frame counts are unsigned 64-bit at the output device rate; sums saturate.
struct PlacedClip {
  std::shared_ptr<const source_window::SourceWindow> source;
  std::uint64_t start_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t source_offset_frames = 0;             // the loop's first source frame when looping
  double gain = 1.0;                                  // linear, 10^(gainDb / 20)
  MixMatrix route;                                    // the clip's own route
  std::uint64_t fade_in_frames = 0;                   // 0: none
  std::uint64_t fade_out_frames = 0;                  // 0: none
  std::optional<std::uint64_t> loop_duration_frames;  // never 0 when present
  std::uint64_t loop_phase_frames = 0;
  std::optional<std::uint64_t> source_duration_frames;  // caps an unlooped clip
  std::vector<MeterTap> track_meter_taps;
  std::vector<MeterTap> send_meter_taps;

  // Audio thread: adds the part of this clip that falls into the window through
  // `matrix` to `buffer` (interleaved, `buffer_channels` samples per frame). The window
  // covers frames [window_start, window_start + sample_count / max(buffer_channels, 1)).
  // With two or more channels only channels 0 and 1 receive the clip; a mono buffer gets
  // (left + right) / 2. Per frame, with N frames since the clip start:
  // g = gain * min(fade-in N/fi, fade-out (frame_count - N)/fo) (double, rounded to
  // float); left = (s0*m00 + s1*m01)*g and right = (s0*m10 + s1*m11)*g in double, each
  // sum with the buffer rounded to float. Samples past the source's end count as 0.
  void mix_with(const MixMatrix& matrix, std::uint64_t window_start, std::size_t buffer_channels,
                std::span<float> buffer, std::size_t sample_count) const noexcept;

  // Audio thread: the first frame after the clip's last audible frame (saturating).
  std::uint64_t audible_end() const noexcept;
};

}  // namespace tarvik_engine_host::placed_clip
