// Audio-thread code of the device callbacks: never locks, allocates or waits.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "duplex_render.hpp"
#include "render_block.hpp"

namespace tarvik_engine_host::duplex_render {

// Capture is processed and the monitor filled before rendering, because the renders below are
// given state_, which holds the monitor. When the output's channel count u differs from the
// render's r, the render goes through scratch_ in sub-blocks: with u = 4 and r = 2, each output
// frame gets two rendered samples and two zeros; with u = 1, only the first sample of each pair is
// kept.
void DuplexRender::process(tarvik_coreaudio_duplex::CaptureView capture, std::span<float> output,
                           tarvik_coreaudio_duplex::BlockTiming timing) noexcept {
  const std::size_t n = timing.frames;
  capture_.process_frames(capture.samples, n);

  // The test on n also guards the division that derives the channel count, for example 256 samples
  // over 128 frames giving 2.
  if (n > 0 && capture.samples.size() >= n) {
    state_.monitor.fill(capture.samples, n, capture.samples.size() / n);
  } else {
    state_.monitor.fill({}, 0, 0);
  }

  // Loaded once, so that all sub-blocks of this callback use one value.
  const std::uint64_t latency = latency_->load(std::memory_order_acquire);
  const std::size_t r = std::max<std::size_t>(share_->channel_count(), 1);
  const std::size_t u = n == 0 ? 0 : output.size() / n;
  // Directly only when the unit is exactly as wide as the render: a narrower unit would
  // get whole render frames packed into its shorter frames.
  if (n == 0 || u == 0 || u == r) {
    render::render_block_at_latency_frames(*share_, state_, output, output.size(), latency);
    return;
  }

  const std::size_t copy_width = std::min(u, r);
  const std::size_t sub_block = u * kSubBlockFrames;
  for (std::size_t at = 0; at < output.size(); at += sub_block) {
    const std::size_t s = std::min(sub_block, output.size() - at);
    // Rounds up so that a trailing partial frame is rendered too: s = 10 with u = 4 gives 3
    // frames, the last only 2 samples wide.
    const std::size_t f = (s + u - 1) / u;
    const std::size_t rendered = std::min(f * r, scratch_.size());
    render::render_block_at_latency_frames(*share_, state_, scratch_, rendered, latency);
    float* out = output.data() + at;
    std::size_t src = 0;
    for (std::size_t frame = 0; frame < s; frame += u) {
      const std::size_t width = std::min(u, s - frame);
      std::size_t copied = 0;
      // src advances by r only after this test passes, so it stays at or below rendered and the
      // unsigned subtraction cannot wrap. Frames that scratch_ had no room for fail the test and
      // become silence.
      if (rendered - src >= r) {
        copied = std::min(width, copy_width);
        std::copy_n(scratch_.data() + src, copied, out + frame);
        src += r;
      }
      std::fill(out + frame + copied, out + frame + width, 0.0F);
    }
  }
}

// Fractions of a frame are dropped: 1.5 ms at 44100 Hz is 66.15 and yields 66. A rate of zero
// counts as 1 Hz.
std::uint64_t output_latency_frames(tarvik_platform::audio_devices::Instant callback,
                                    tarvik_platform::audio_devices::Instant playback,
                                    std::uint32_t sample_rate) noexcept {
  if (playback <= callback) return 0;
  const double seconds = std::chrono::duration<double>(playback - callback).count();
  const double frames = std::trunc(seconds * static_cast<double>(std::max<std::uint32_t>(sample_rate, 1)));
  // The constant is 2 to the 64th, the first double that no longer fits the result type; casting
  // it would be undefined. The negated comparison catches NaN as well.
  if (!(frames < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(frames);
}

// Derives the latency afresh from the timestamps of each callback, where process reads a shared
// atomic instead.
void OutputRender::operator()(std::span<float> samples,
                              const tarvik_platform::audio_devices::OutputInfo& info) noexcept {
  const std::uint64_t latency = output_latency_frames(info.callback, info.playback, share_->sample_rate());
  render::render_block_at_latency_frames(*share_, state_, samples, samples.size(), latency);
}

}  // namespace tarvik_engine_host::duplex_render
