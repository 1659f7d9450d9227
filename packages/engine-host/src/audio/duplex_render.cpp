/*
 * Builds the duplex render object, adapts it between units, and wraps the separate-stream render
 * and its error report as platform callbacks. Width and rate are each compared with the current
 * values first, so reconfiguring to the same format changes nothing.
 */
#include "duplex_render.hpp"

#include <algorithm>
#include <utility>

#include "diag.hpp"

namespace tarvik_engine_host::duplex_render {

DuplexRender::DuplexRender(render::RenderState state, std::vector<float> scratch,
                           std::optional<instrument_mount::PreparedBank> bank,
                           std::shared_ptr<const instrument_mount::Mounter> mounter,
                           std::shared_ptr<render_share::RenderShare> share, capture::CaptureCallback capture,
                           std::shared_ptr<LatencyCell> latency)
    : state_(std::move(state)),
      scratch_(std::move(scratch)),
      bank_(std::move(bank)),
      mounter_(std::move(mounter)),
      share_(std::move(share)),
      capture_(std::move(capture)),
      latency_(std::move(latency)) {}

void DuplexRender::reconfigure(std::uint32_t sample_rate, std::uint16_t render_channels) {
  // A reported width of 0 counts as 1, so the scratch never shrinks to nothing; 2 channels need 2
  // x 2048 = 4096 samples.
  const std::uint16_t channels = std::max<std::uint16_t>(render_channels, 1);
  if (channels != share_->channel_count()) {
    scratch_.resize(std::size_t{channels} * kSubBlockFrames, 0.0F);
    share_->set_channel_count(channels);
  }
  // Tested after the width step, so a change of channels alone still takes effect while the
  // mounted instruments stay as they are.
  if (sample_rate == state_.sample_rate) return;
  share_->set_sample_rate(sample_rate);
  // Stays empty without a bank or mounter, and the state is still retuned with that empty list.
  std::vector<instrument::InstrumentState> instruments;
  if (bank_ && mounter_) instruments = mounter_->mount_synths(*bank_, sample_rate, instrument_mount::kInstances);
  state_.retune(sample_rate, std::move(instruments));
}

tarvik_platform::audio_devices::OutputCallback output_stream_callback(std::shared_ptr<OutputRender> render) {
  // The callback owns a share of the render object, keeping it alive for as long as the callback
  // exists.
  return [render = std::move(render)](std::span<float> samples,
                                      const tarvik_platform::audio_devices::OutputInfo& info) { (*render)(samples, info); };
}

tarvik_platform::audio_devices::ErrorCallback output_stream_error_callback() {
  return [](const tarvik_platform::audio_devices::LayerError& error) {
    tarvik_common::diag::engine_line("audio stream error: " + error.debug());
  };
}

}  // namespace tarvik_engine_host::duplex_render
