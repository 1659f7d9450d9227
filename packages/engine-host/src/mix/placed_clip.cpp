// Audio thread only: mixing one placed clip into an output block.
#include "placed_clip.hpp"

#include <algorithm>

#include "cpu_form.hpp"
#include "mix_lanes.hpp"
#include "placed_clip_kernels.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::placed_clip {

namespace {

using tarvik_common::saturate::add;

struct Run {
  const float* s0;
  const float* s1;
  mix_lanes::Matrix matrix;  // widened to double in the sums
  float* out;  // the run's first output frame
  std::size_t channels;
};

// Adds frames [i, end) of the run, frame i with gain g[i - i0] (or one constant gain), to
// a mono buffer (Stride 1) or one of any channel count (Stride 0). Stereo buffers, the
// common case, go through the mix lanes.
template <int Stride, bool Constant>
void add_frames(const Run& r, std::size_t i, std::size_t end, const float* g, float constant_gain) noexcept {
  const std::size_t stride = Stride > 0 ? static_cast<std::size_t>(Stride) : r.channels;
  const std::size_t i0 = i;
  for (; i < end; ++i) {
    const double gain = Constant ? static_cast<double>(constant_gain) : static_cast<double>(g[i - i0]);
    const double a = r.s0[i];
    const double b = r.s1[i];
    const double left = (a * r.matrix.m00 + b * r.matrix.m01) * gain;
    const double right = (a * r.matrix.m10 + b * r.matrix.m11) * gain;
    if constexpr (Stride == 1) {
      r.out[i] = static_cast<float>(static_cast<double>(r.out[i]) + (left + right) * 0.5);
    } else {
      float* frame = r.out + i * stride;
      frame[0] = static_cast<float>(static_cast<double>(frame[0]) + left);
      frame[1] = static_cast<float>(static_cast<double>(frame[1]) + right);
    }
  }
}

template <bool Constant>
void add_dispatch(const Run& r, std::size_t i, std::size_t end, const float* g,
                  float constant_gain) noexcept {
  if (r.channels == 2) {
    mix_lanes::add_planar(r.matrix, r.s0 + i, r.s1 + i, Constant ? nullptr : g, constant_gain,
                          mix_lanes::NonFinite::add, r.out + 2 * i, end - i);
  } else if (r.channels == 1) {
    add_frames<1, Constant>(r, i, end, g, constant_gain);
  } else {
    add_frames<0, Constant>(r, i, end, g, constant_gain);
  }
}

// The fade gains of frames N = first + j, j in [0, frames), in the active form.
void fade_gains(const kernels::FadeRamp& ramp, double first, float* gains, std::size_t frames) noexcept {
  if (tarvik_common::cpu_form::active() == tarvik_common::cpu_form::Form::avx2_fma) {
    kernels::fade_gains_avx2(ramp, first, gains, frames);
    return;
  }
  for (std::size_t j = 0; j < frames; ++j) {
    const double n = first + static_cast<double>(j);
    const double fi = ramp.fade_in > 0.0 ? std::min(n / ramp.fade_in, 1.0) : 1.0;
    const double fo = ramp.fade_out > 0.0 ? std::min(std::max(ramp.count - n, 0.0) / ramp.fade_out, 1.0) : 1.0;
    gains[j] = static_cast<float>(ramp.gain * std::min(fi, fo));
  }
}

}  // namespace

std::uint64_t PlacedClip::audible_end() const noexcept {
  if (loop_duration_frames || !source_duration_frames) {
    return add(start_frame, frame_count);
  }
  return add(start_frame, std::min(frame_count, *source_duration_frames));
}

void PlacedClip::mix_with(const MixMatrix& matrix, std::uint64_t window_start, std::size_t buffer_channels,
                          std::span<float> buffer, std::size_t sample_count) const noexcept {
  if (!source) {
    return;
  }
  sample_count = std::min(sample_count, buffer.size());
  const std::size_t channels = std::max<std::size_t>(buffer_channels, 1);
  const std::uint64_t window_end = add(window_start, sample_count / channels);
  const std::uint64_t first = std::max(start_frame, window_start);
  const std::uint64_t last = std::min(audible_end(), window_end);
  if (first >= last) {
    return;
  }
  const bool stereo = channels >= 2;

  // Gain at N frames since the clip start, in double, rounded to float.
  auto gain_at = [&](std::uint64_t n) noexcept {
    double fi = 1.0;
    double fo = 1.0;
    if (fade_in_frames > 0) {
      fi = std::min(static_cast<double>(n) / static_cast<double>(fade_in_frames), 1.0);
    }
    if (fade_out_frames > 0) {
      const std::uint64_t left = frame_count > n ? frame_count - n : 0;
      fo = std::min(static_cast<double>(left) / static_cast<double>(fade_out_frames), 1.0);
    }
    return static_cast<float>(gain * std::min(fi, fo));
  };

  std::uint64_t p = first;
  while (p < last) {
    const std::uint64_t elapsed = p - start_frame;
    std::uint64_t n = last - p;
    std::uint64_t read_from;
    if (loop_duration_frames) {
      const std::uint64_t d = *loop_duration_frames;
      const std::uint64_t a = loop_phase_frames % d;
      const std::uint64_t b = elapsed % d;
      const std::uint64_t q = a >= d - b ? a - (d - b) : a + b;  // (a + b) mod d without overflow
      n = std::min(n, d - q);
      read_from = add(source_offset_frames, q);
    } else {
      read_from = add(source_offset_frames, elapsed);
    }
    const std::span<const float> s0 = source->window(0, read_from, n);
    const std::span<const float> s1 = source->window(1, read_from, n);
    const std::size_t frames = static_cast<std::size_t>(n);
    Run run{s0.data(),
            s1.data(),
            {matrix.m00, matrix.m01, matrix.m10, matrix.m11},
            buffer.data() + static_cast<std::size_t>(p - window_start) * channels,
            channels};

    // Frames where both slices have samples take the fast paths; past one slice's end
    // that channel counts as 0; past both nothing is added.
    const std::size_t both = std::min(s0.size(), s1.size());
    const std::size_t either = std::max(s0.size(), s1.size());

    // Constant gain between the end of the fade-in and the start of the fade-out.
    std::size_t flat_begin = 0;
    if (fade_in_frames > elapsed) {
      flat_begin = static_cast<std::size_t>(std::min<std::uint64_t>(fade_in_frames - elapsed, both));
    }
    std::size_t flat_end = both;
    if (fade_out_frames > 0) {
      if (fade_out_frames > frame_count) {
        flat_end = 0;
      } else {
        const std::uint64_t threshold = frame_count - fade_out_frames;  // last N at full level
        flat_end = threshold >= elapsed
                       ? static_cast<std::size_t>(std::min<std::uint64_t>(threshold - elapsed + 1, both))
                       : 0;
      }
    }
    flat_end = std::max(flat_end, flat_begin);

    auto add_general = [&](std::size_t i, std::size_t end) noexcept {
      for (; i < end; ++i) {
        const double a = i < s0.size() ? static_cast<double>(s0[i]) : 0.0;
        const double b = i < s1.size() ? static_cast<double>(s1[i]) : 0.0;
        const double g = gain_at(elapsed + i);
        const double left = (a * run.matrix.m00 + b * run.matrix.m01) * g;
        const double right = (a * run.matrix.m10 + b * run.matrix.m11) * g;
        if (stereo) {
          float* frame = run.out + i * channels;
          frame[0] = static_cast<float>(static_cast<double>(frame[0]) + left);
          frame[1] = static_cast<float>(static_cast<double>(frame[1]) + right);
        } else {
          run.out[i] = static_cast<float>(static_cast<double>(run.out[i]) + (left + right) * 0.5);
        }
      }
    };

    // Fading frames where both slices have samples: gains computed a block at a time.
    // Below 2^53 every frame number is exact in double, so base + j equals (double)N
    // and the gains can be computed several frames at a time; beyond, the per-frame form
    // is used.
    auto add_fading = [&](std::size_t i, std::size_t end) noexcept {
      if (frame_count >= (std::uint64_t{1} << 53)) {
        add_general(i, end);
        return;
      }
      const kernels::FadeRamp ramp{gain, static_cast<double>(fade_in_frames), static_cast<double>(fade_out_frames),
                                   static_cast<double>(frame_count)};
      constexpr std::size_t kBlock = 64;
      float gains[kBlock];
      while (i < end) {
        const std::size_t m = std::min(kBlock, end - i);
        fade_gains(ramp, static_cast<double>(elapsed + i), gains, m);
        add_dispatch<false>(run, i, i + m, gains, 0.0f);
        i += m;
      }
    };

    add_fading(0, flat_begin);
    if (flat_end > flat_begin) {
      add_dispatch<true>(run, flat_begin, flat_end, nullptr, static_cast<float>(gain * 1.0));
    }
    add_fading(flat_end, both);
    add_general(std::max(flat_end, both), std::min(either, frames));

    p += n;
  }
}

}  // namespace tarvik_engine_host::placed_clip
