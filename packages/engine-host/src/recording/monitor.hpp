// Input monitoring: the set of monitored tracks (kept by the recording surface, turned
// into the render program's monitor taps by the derivation) and the per-block input
// buffer that the render side folds into effect-bus scratches and into the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mixer.hpp"
#include "program.hpp"

namespace tarvik_engine_host::monitor {

// The monitor block of the duplex path, in samples.
inline constexpr std::size_t kMonitorBlockSamples = 16'384;

// The monitored tracks, sorted by track id byte by byte, at most one entry per track.
class MonitorSet {
 public:
  // Connection thread: inserts `entry` or replaces a different entry of its track; true
  // when the set changed.
  bool insert(program::MonitorEntry entry);
  // Connection thread: true when the track's entry was removed.
  bool remove(std::string_view track_id);
  // The entries in order, as the program derivation reads them.
  const program::MonitorSet& entries() const noexcept { return entries_; }

 private:
  program::MonitorSet entries_;
};

// The captured input of the current device block, owned by the audio thread.
class MonitorBlock {
 public:
  MonitorBlock() = default;
  // Connection thread, before the device starts: room for `capacity` samples.
  explicit MonitorBlock(std::size_t capacity) : buffer_(capacity) {}

  // Audio thread: holds the first frames of `input` (`frames` frames of `channels`
  // interleaved samples) that fit; a block with 0 channels holds nothing.
  void fill(std::span<const float> input, std::size_t frames, std::size_t channels) noexcept;

  // Audio thread: adds frames [offset, offset + frames) of the block, through `tap`,
  // to the stereo interleaved `scratch` (`length` samples).
  void fold_segment_into(const mixer::MonitorTap& tap, std::size_t offset, std::size_t frames,
                         std::span<float> scratch, std::size_t length) const noexcept;

  // Audio thread, once at the end of every device block: empties the block, then adds
  // it through every tap (skipping bus-carried taps when `skip_carried`) to channels 1
  // and 2 of `out` (`out_channels` interleaved, `length` samples); a mono output gets
  // half the sum of left and right.
  void fold_taps(std::span<const mixer::MonitorTap> taps, std::size_t out_channels, std::span<float> out,
                 std::size_t length, bool skip_carried) noexcept;

  std::size_t frames() const noexcept { return frames_; }
  std::size_t channels() const noexcept { return channels_; }
  std::size_t capacity() const noexcept { return buffer_.size(); }

 private:
  std::vector<float> buffer_;
  std::size_t frames_ = 0;
  std::size_t channels_ = 0;
};

}  // namespace tarvik_engine_host::monitor
