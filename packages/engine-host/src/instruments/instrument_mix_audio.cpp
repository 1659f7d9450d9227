// Audio thread: the shared output and meter mixing of the instrument renderers.
#include <algorithm>
#include <cmath>

#include "instrument_mix.hpp"

namespace tarvik_engine_host::instrument_mix {
namespace {

void add_taps(const Taps& taps, std::size_t frame, double left, double right, bool zero_non_finite) noexcept {
  if (taps.taps.empty() || taps.scratch.written == nullptr) {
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
    const double level = tap.level;
    double l = (static_cast<double>(t[0]) * left + static_cast<double>(t[1]) * right) * level;
    double r = (static_cast<double>(t[2]) * left + static_cast<double>(t[3]) * right) * level;
    if (zero_non_finite && !(std::isfinite(l) && std::isfinite(r))) {
      l = 0.0;
      r = 0.0;
    }
    float& tl = target[frame * 2];
    float& tr = target[frame * 2 + 1];
    tl = static_cast<float>(static_cast<double>(tl) + l);
    tr = static_cast<float>(static_cast<double>(tr) + r);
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
  const double m0 = route.matrix[0];
  const double m1 = route.matrix[1];
  const double m2 = route.matrix[2];
  const double m3 = route.matrix[3];
  const double gain = route.gain;
  for (std::size_t i = 0; i < frames; ++i) {
    const double l_in = left[i];
    const double r_in = right[i];
    const std::size_t j = call_frame + i;
    if (j < kTapFrames) {
      add_taps(track, j, l_in, r_in, true);
      add_taps(send, j, l_in, r_in, false);
    }
    const double l = finite_or_zero((m0 * l_in + m1 * r_in) * gain);
    const double r = finite_or_zero((m2 * l_in + m3 * r_in) * gain);
    float* frame = out.data() + i * ch;
    if (ch >= 2) {
      frame[0] = static_cast<float>(static_cast<double>(frame[0]) + l);
      frame[1] = static_cast<float>(static_cast<double>(frame[1]) + r);
    } else {
      frame[0] = static_cast<float>(static_cast<double>(frame[0]) + finite_or_zero((l + r) * 0.5));
    }
  }
}

}  // namespace tarvik_engine_host::instrument_mix
