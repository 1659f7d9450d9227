// The device callbacks of an audio connection: `DuplexRender`, the duplex unit's
// callback that survives every rebuild of the unit, and the data and error callbacks of
// the platform output stream used when the connection runs on separate streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_devices.hpp"
#include "capture_callback.hpp"
#include "duplex_callback.hpp"
#include "instrument_mount.hpp"
#include "render.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::duplex_render {

// Frames per sub-block when the unit is wider than the render.
inline constexpr std::size_t kSubBlockFrames = 2048;
// Samples of the duplex path's monitor block.
inline constexpr std::size_t kMonitorSamples = 16384;

// The total output latency in frames, written on the connection thread after a unit
// opened and read by every block.
using LatencyCell = std::atomic<std::uint64_t>;

class DuplexRender final : public tarvik_coreaudio_duplex::DuplexCallback {
 public:
  // Connection thread: `scratch` holds render channels x 2048 samples.
  DuplexRender(render::RenderState state, std::vector<float> scratch,
               std::optional<instrument_mount::PreparedBank> bank,
               std::shared_ptr<const instrument_mount::Mounter> mounter,
               std::shared_ptr<render_share::RenderShare> share, capture::CaptureCallback capture,
               std::shared_ptr<LatencyCell> latency);

  // Audio thread (duplex_render_audio.cpp): capture, monitor block, then the render:
  // directly when the unit is as wide as the render (or the block is empty), otherwise
  // through the scratch in sub-blocks of at most 2048 frames, extra channels silent.
  void process(tarvik_coreaudio_duplex::CaptureView capture, std::span<float> output,
               tarvik_coreaudio_duplex::BlockTiming timing) noexcept override;

  // Connection thread, no unit open: resizes the scratch when the render channel count
  // changes; on a rate change remounts the instruments (with a bank) and retunes.
  void reconfigure(std::uint32_t sample_rate, std::uint16_t render_channels) override;

  // Tests and diagnostics.
  const render::RenderState& state() const noexcept { return state_; }
  render::RenderState& state() noexcept { return state_; }
  std::size_t scratch_size() const noexcept { return scratch_.size(); }
  const capture::CaptureCallback& capture() const noexcept { return capture_; }

 private:
  render::RenderState state_;
  std::vector<float> scratch_;
  std::optional<instrument_mount::PreparedBank> bank_;
  std::shared_ptr<const instrument_mount::Mounter> mounter_;
  std::shared_ptr<render_share::RenderShare> share_;
  capture::CaptureCallback capture_;
  std::shared_ptr<LatencyCell> latency_;
};

// Any thread: trunc(max(playback - callback, 0) seconds x max(rate, 1)).
std::uint64_t output_latency_frames(tarvik_platform::audio_devices::Instant callback,
                                    tarvik_platform::audio_devices::Instant playback,
                                    std::uint32_t sample_rate) noexcept;

// The separate-stream path's output callback: renders each buffer directly at the
// latency its instants give.
class OutputRender {
 public:
  OutputRender(render::RenderState state, std::shared_ptr<render_share::RenderShare> share)
      : state_(std::move(state)), share_(std::move(share)) {}
  // Audio thread (duplex_render_audio.cpp).
  void operator()(std::span<float> samples, const tarvik_platform::audio_devices::OutputInfo& info) noexcept;
  const render::RenderState& state() const noexcept { return state_; }

 private:
  render::RenderState state_;
  std::shared_ptr<render_share::RenderShare> share_;
};

// Connection thread: the platform callbacks of the output stream: the data callback
// over `render`, and the error callback that prints "engine-host: audio stream error: {}".
tarvik_platform::audio_devices::OutputCallback output_stream_callback(std::shared_ptr<OutputRender> render);
tarvik_platform::audio_devices::ErrorCallback output_stream_error_callback();

}  // namespace tarvik_engine_host::duplex_render
