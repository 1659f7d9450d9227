// Audio thread: the monitor block's fill and folds. Arithmetic is in 64-bit floats with
// one rounding per output sample; a non-finite contribution adds nothing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "monitor.hpp"

namespace tarvik_engine_host::monitor {

namespace {

struct Frame {
  double x0 = 0.0;
  double x1 = 0.0;
};

// A channel the block lacks reads as silence. A tap that is not stereo leaves x1 at 0, so only the
// first matrix column (m00 and m10) counts.
Frame read_frame(std::span<const float> block, std::size_t at, std::size_t c, const mixer::MonitorTap& tap) noexcept {
  Frame f;
  if (tap.left_channel < c) f.x0 = static_cast<double>(block[at + tap.left_channel]);
  if (tap.stereo && tap.right_channel < c) f.x1 = static_cast<double>(block[at + tap.right_channel]);
  return f;
}

double left_of(const Frame& f, const mixer::MonitorTap& tap) noexcept {
  return (f.x0 * static_cast<double>(tap.matrix.m00) + f.x1 * static_cast<double>(tap.matrix.m01)) *
         static_cast<double>(tap.gain);
}

double right_of(const Frame& f, const mixer::MonitorTap& tap) noexcept {
  return (f.x0 * static_cast<double>(tap.matrix.m10) + f.x1 * static_cast<double>(tap.matrix.m11)) *
         static_cast<double>(tap.gain);
}

// A contribution that is not finite, or whose sum is no float, adds nothing.
void add_to(float& out, double contribution) noexcept {
  const double sum = static_cast<double>(out) + contribution;
  // The negated test also catches NaN, for which <= is false. It must precede the narrowing,
  // because converting a double outside float's range is undefined.
  if (!(std::fabs(sum) <= static_cast<double>(std::numeric_limits<float>::max()))) return;
  out = static_cast<float>(sum);
}

}  // namespace

void MonitorBlock::fill(std::span<const float> input, std::size_t frames, std::size_t channels) noexcept {
  if (channels == 0) {
    frames_ = 0;
    channels_ = 0;
    return;
  }
  // Each limit is rounded down to whole frames: with 2 channels, an input of 7 samples gives at
  // most 3 frames.
  const std::size_t fit = std::min({frames, buffer_.size() / channels, input.size() / channels});
  std::copy_n(input.begin(), fit * channels, buffer_.begin());
  frames_ = fit;
  channels_ = channels;
}

// Leaves the block as it is, so several taps and segments can read the same input; these reads
// must come before fold_taps, which empties it.
void MonitorBlock::fold_segment_into(const mixer::MonitorTap& tap, std::size_t offset, std::size_t frames,
                                     std::span<float> scratch, std::size_t length) const noexcept {
  const std::size_t c = channels_;
  if (c == 0) return;
  // Testing the offset first keeps the unsigned subtraction from wrapping: offset 96 in a block of
  // 128 frames leaves at most 32.
  std::size_t n = offset < frames_ ? std::min(frames, frames_ - offset) : 0;
  if (buffer_.size() / c < offset + n) return;
  n = std::min({n, length / 2, scratch.size() / 2});
  const std::span<const float> block(buffer_);
  for (std::size_t i = 0; i < n; ++i) {
    const Frame f = read_frame(block, (offset + i) * c, c, tap);
    add_to(scratch[2 * i], left_of(f, tap));
    add_to(scratch[2 * i + 1], right_of(f, tap));
  }
}

void MonitorBlock::fold_taps(std::span<const mixer::MonitorTap> taps, std::size_t out_channels, std::span<float> out,
                             std::size_t length, bool skip_carried) noexcept {
  // Emptied before any early return, so a block is not folded twice: until the next fill, a
  // further call finds 0 channels and adds nothing.
  const std::size_t frames = std::exchange(frames_, 0);
  const std::size_t c = std::exchange(channels_, 0);
  if (c == 0) return;
  const std::size_t o = std::max<std::size_t>(out_channels, 1);
  length = std::min(length, out.size());
  // Whole output frames only; samples of a trailing partial frame stay untouched.
  const std::size_t n = std::min(length / o, frames);
  if (buffer_.size() / c < n || taps.empty()) return;
  const std::span<const float> block(buffer_);
  for (const mixer::MonitorTap& tap : taps) {
    if (skip_carried && tap.carried) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const Frame f = read_frame(block, i * c, c, tap);
      if (o >= 2) {
        add_to(out[i * o], left_of(f, tap));
        add_to(out[i * o + 1], right_of(f, tap));
      } else {
        // The halving is done in 64 bits before the single rounding: left 0.5 and right 0.25 add
        // 0.375.
        add_to(out[i], (left_of(f, tap) + right_of(f, tap)) * 0.5);
      }
    }
  }
}

}  // namespace tarvik_engine_host::monitor
