// Audio thread: the shared output and meter mixing of the instrument renderers.
#include <algorithm>
#include <cmath>

#include "instrument_mix.hpp"
#include "mix_lanes.hpp"

namespace tarvik_engine_host::instrument_mix {
namespace {

// Adds frames [0, count) of `left` and `right` through each tap to its slot at frames
// [first, first + count); the taps in order, so that taps sharing a slot add to each
// sample in the order a frame-by-frame pass would.
void add_taps(const Taps& taps, const float* left, const float* right, std::size_t first, std::size_t count,
              mix_lanes::NonFinite non_finite) noexcept {
  if (taps.taps.empty() || taps.scratch.written == nullptr || count == 0) {
    return;
  }
  const std::span<float> floats = taps.scratch.floats;
  std::uint64_t& written = *taps.scratch.written;
  for (const MeterTap& tap : taps.taps) {
    const std::size_t slot = tap.slot;
    if (slot >= 64 || (slot + 1) * kTapSlotFloats > floats.size()) {
      continue;
    }
    const std::span<float> target = floats.subspan(slot * kTapSlotFloats, kTapSlotFloats);
    const std::uint64_t bit = std::uint64_t{1} << slot;
    if ((written & bit) == 0) {
      std::fill(target.begin(), target.end(), 0.0F);
      written |= bit;
    }
    const auto& t = tap.matrix;
    mix_lanes::add_planar({t[0], t[1], t[2], t[3]}, left, right, nullptr, tap.level, non_finite,
                          target.data() + 2 * first, count);
  }
}

double finite_or_zero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

}  // namespace

void mix_frames(const Route& route, std::span<const float> left, std::span<const float> right,
                std::size_t call_frame, std::size_t channels, std::span<float> out, const Taps& track,
                const Taps& send) noexcept {
  const std::size_t ch = channels == 0 ? 1 : channels;
  std::size_t frames = left.size();
  if (right.size() < frames) {
    frames = right.size();
  }
  if (out.size() / ch < frames) {
    frames = out.size() / ch;
  }
  // The meters (their scratch is apart from `out`): the track taps, then the send taps.
  const std::size_t tapped = call_frame < kTapFrames ? std::min(frames, kTapFrames - call_frame) : 0;
  add_taps(track, left.data(), right.data(), call_frame, tapped, mix_lanes::NonFinite::zero_frame);
  add_taps(send, left.data(), right.data(), call_frame, tapped, mix_lanes::NonFinite::add);
  const mix_lanes::Matrix matrix{route.matrix[0], route.matrix[1], route.matrix[2], route.matrix[3]};
  if (ch == 2) {
    mix_lanes::add_planar(matrix, left.data(), right.data(), nullptr, route.gain, mix_lanes::NonFinite::zero,
                          out.data(), frames);
    return;
  }
  const double m0 = matrix.m00;
  const double m1 = matrix.m01;
  const double m2 = matrix.m10;
  const double m3 = matrix.m11;
  const double gain = route.gain;
  for (std::size_t i = 0; i < frames; ++i) {
    const double l_in = left[i];
    const double r_in = right[i];
    const double l = finite_or_zero((m0 * l_in + m1 * r_in) * gain);
    const double r = finite_or_zero((m2 * l_in + m3 * r_in) * gain);
    float* frame = out.data() + i * ch;
    if (ch > 2) {
      frame[0] = static_cast<float>(static_cast<double>(frame[0]) + l);
      frame[1] = static_cast<float>(static_cast<double>(frame[1]) + r);
    } else {
      frame[0] = static_cast<float>(static_cast<double>(frame[0]) + finite_or_zero((l + r) * 0.5));
    }
  }
}

}  // namespace tarvik_engine_host::instrument_mix
