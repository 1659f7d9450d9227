/*
 * Joins an input and an output device into one duplex unit and brings a connection up on it. The
 * path through try_open is probe, wiring, capture attach, open, then publishing the granted format
 * to the capture side. The probe's figures shape the render state before the unit exists, so
 * open_callback compares them with what the unit granted. A refusal to probe or open ends in
 * NotDuplex with a logged line, while a wiring fault is fatal. A refused open_callback returns the
 * callback, so that a rebuild can use it again.
 */
#include "duplex_audio.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "capture_device.hpp"
#include "default_devices.hpp"
#include "diag.hpp"
#include "monitor.hpp"
#include "sim_control.hpp"

namespace tarvik_engine_host::duplex_audio {

namespace cad = tarvik_coreaudio_duplex;
namespace dd = tarvik_coreaudio_duplex::default_devices;
using tarvik_common::diag::engine_line;

// For example 44099.5 gives 44100 and NaN gives 0. The cap is tested before rounding, so the cast
// to 32 bits cannot overflow.
std::uint32_t whole_rate(double rate) noexcept {
  if (!std::isfinite(rate) || rate < 1.0) return 0;
  if (rate >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(std::llround(rate));
}

// Settles the device without opening the unit. A device that cannot be resolved, prepared or read
// is refused, but an unknown channel count of the output device itself, or of the unit's input, is
// tolerated.
std::expected<Probe, DuplexRefusal> probe(const std::optional<RequestedUids>& requested) {
  // A JACK server is looked at again: its device has the rate, period and ports the
  // server has now, however it was started or reconfigured since the last look.
  tarvik_platform::coreaudio_sim::refresh_jack_server();
  auto pair = requested ? duplex_refusal::resolve_duplex_pair(dd::device_for_uid(requested->input),
                                                              dd::device_for_uid(requested->output),
                                                              DuplexRefusal::input_unavailable(requested->input),
                                                              DuplexRefusal::output_unavailable(requested->output))
                        : duplex_refusal::resolve_duplex_pair(dd::default_input_device(), dd::default_output_device(),
                                                              DuplexRefusal::no_default_input(),
                                                              DuplexRefusal::no_default_output());
  if (!pair) return std::unexpected(std::move(pair.error()));
  const auto& [input, output] = *pair;

  std::optional<std::uint32_t> own;
  if (auto count = dd::device_output_channel_count(output); count) own = *count;

  std::optional<DuplexShape> shape;
  std::optional<cad::DuplexDevice> device;
  if (input.id == output.id) {
    shape = DuplexShape::one_device(input.uid);
    device = cad::DuplexDevice::plain(input.id);
  } else if (input.uid == output.uid) {
    // Two ids under one UID cannot be joined, since the aggregate is prepared from UIDs alone.
    return std::unexpected(DuplexRefusal::shared_uid(input.uid));
  } else {
    // The output UID comes first here, whereas the shape below takes the input first.
    auto aggregate = cad::duplex_device::prepare_aggregate(output.uid, input.uid);
    if (!aggregate) return std::unexpected(DuplexRefusal::unprepared(aggregate.error().detail));
    shape = DuplexShape::aggregate(input.uid, output.uid);
    device = cad::DuplexDevice::owned(std::move(*aggregate));
  }

  auto rate = device->nominal_sample_rate();
  if (!rate) return std::unexpected(DuplexRefusal::unprepared(rate.error().text()));
  auto channels = device->output_channel_count();
  if (!channels) return std::unexpected(DuplexRefusal::unprepared(channels.error().text()));
  if (!*rate || !std::isfinite(**rate) || **rate < 1.0) return std::unexpected(DuplexRefusal::no_sample_rate());
  // The upper bound keeps the narrowing to 16 bits below exact: 65536 would become 0.
  if (!*channels || **channels == 0 || **channels > 65535) return std::unexpected(DuplexRefusal::no_output_channels());

  const auto unit = static_cast<std::uint16_t>(**channels);
  // An aggregate is wider than its output device when the input device has outputs too. With 2 own
  // channels in a unit of 4 the connection renders 2; an own count of 0, 6 or unknown gives the
  // full 4.
  const std::uint16_t render = own && *own >= 1 && *own <= unit ? static_cast<std::uint16_t>(*own) : unit;
  if (!own) {
    engine_line("the output device would not report its own channel count; this connection renders at the unit's "
                "full " +
                std::to_string(unit) +
                " output channel(s), so a later recording.arm on an aggregate whose input device carries outputs "
                "may still be refused for a channel mismatch");
  }
  std::uint32_t inputs = 0;
  // An unreported input count stays 0 and does not refuse the probe.
  if (auto count = device->input_channel_count(); count && *count) inputs = **count;
  return Probe{std::move(*shape), std::move(*device), whole_rate(**rate), render, unit, inputs};
}

std::expected<DuplexHandle, OpenRefusal> open_callback(Probe probe, std::unique_ptr<cad::DuplexCallback> callback,
                                                       std::shared_ptr<duplex_render::LatencyCell> latency) {
  // Only the device is moved out of the probe; its rate and channel figures are still needed for
  // the checks below.
  auto opened = cad::DuplexStream::open(std::move(probe.device), kWishFrames, std::move(callback));
  if (!opened) {
    return std::unexpected(
        OpenRefusal{DuplexRefusal::unprepared(opened.error().error.text()), std::move(opened.error().callback)});
  }
  const std::uint32_t unit_rate = whole_rate(opened->granted().sample_rate);
  // The callback was prepared for the probed rate, so a unit granted another one, say 44100
  // against 48000, is closed and the callback recovered from it.
  if (unit_rate != probe.sample_rate) {
    return std::unexpected(
        OpenRefusal{DuplexRefusal::rate_mismatch(unit_rate, probe.sample_rate), std::move(*opened).close()});
  }
  const std::uint32_t unit_channels = opened->granted().output_channels;
  // The comparison uses the full unit width, not the render width, which may be smaller.
  if (unit_channels != probe.unit_channels) {
    return std::unexpected(
        OpenRefusal{DuplexRefusal::channel_mismatch(unit_channels, probe.unit_channels), std::move(*opened).close()});
  }
  // An unreadable latency does not refuse the open: default terms stand in, and a total without a
  // value is stored as 0.
  auto terms = opened->device().output_latency();
  cad::LatencyTerms read = terms ? *terms : cad::LatencyTerms{};
  latency->store(read.total().value_or(0), std::memory_order_release);
  return DuplexHandle{std::move(*opened), read, std::move(latency)};
}

std::expected<DuplexHandle, DuplexRefusal> open(Probe probe, std::shared_ptr<render_share::RenderShare> share,
                                                render::RenderState state, capture::CaptureCallback capture,
                                                std::optional<instrument_mount::PreparedBank> bank,
                                                std::shared_ptr<const instrument_mount::Mounter> mounter) {
  auto latency = std::make_shared<duplex_render::LatencyCell>(0);
  // Read before share is moved into the render object. The minimum of one channel keeps the
  // scratch from being empty; two channels give 2 x 2048 = 4096 floats.
  const std::size_t r = std::max<std::size_t>(share->channel_count(), 1);
  std::vector<float> scratch(r * duplex_render::kSubBlockFrames, 0.0F);
  // The render object and the handle share one latency cell, so what open_callback stores after
  // opening reaches the callback too.
  auto render = std::make_unique<duplex_render::DuplexRender>(std::move(state), std::move(scratch), std::move(bank),
                                                              std::move(mounter), std::move(share),
                                                              std::move(capture), latency);
  auto handle = open_callback(std::move(probe), std::move(render), std::move(latency));
  if (!handle) return std::unexpected(std::move(handle.error().refusal));
  return std::move(*handle);
}

// The caller's bank is only cloned, so it is still there for another bring-up after NotDuplex.
// mounter must not be null once a probe succeeds, because the wiring dereferences it.
TryOpen try_open(bool duplex, bool tone, const std::optional<instrument_mount::PreparedBank>& bank,
                 const std::optional<RequestedUids>& requested, std::shared_ptr<const instrument_mount::Mounter> mounter,
                 std::string_view layer_word) {
  if (!duplex) return NotDuplex{};
  auto probed = probe(requested);
  if (!probed) {
    engine_line(duplex_refusal::fallback_line(probed.error(), layer_word));
    return NotDuplex{};
  }
  engine_line("duplex probed " + probed->shape.text() + " at " + std::to_string(probed->sample_rate) + " Hz, " +
              std::to_string(probed->render_channels) + " channel(s); the unit is not open yet");

  std::optional<instrument_mount::PreparedBank> first_copy;
  // This copy is used up by the first mount; a second one goes into the render object beside the
  // mounter.
  if (bank) first_copy = bank->clone();
  auto wired = audio_wiring::wire_render(probed->sample_rate, probed->render_channels, tone, std::move(first_copy),
                                         *mounter);
  if (!wired) return DuplexFatal{std::move(wired.error().text)};

  // The monitor has to be set while the state is still here, since open moves the state away.
  wired->state.monitor = monitor::MonitorBlock(duplex_render::kMonitorSamples);
  // Half a second of the unit's input, and never less than eight channels' worth.
  const std::size_t ring =
      capture_writer::device_ring_samples(std::max<std::uint64_t>(probed->input_channels, 8), probed->sample_rate);
  // capture goes into the render object, while pending stays here until the unit has opened and
  // its format is known.
  auto [capture, pending] = capture_stream::attach(wired->share, ring);

  if (probed->render_channels != probed->unit_channels) {
    engine_line("this connection renders " + std::to_string(probed->render_channels) +
                " output channel(s) into a unit that is " + std::to_string(probed->unit_channels) +
                " wide; the extra channel(s) belong to the input device and are written silent");
  }

  // Copied out first, because the probe is moved into open and these are needed again for the log
  // line and the result.
  const DuplexShape shape = probed->shape;
  const std::uint32_t rate = probed->sample_rate;
  const std::uint16_t render_channels = probed->render_channels;
  std::optional<instrument_mount::PreparedBank> second_copy;
  if (bank) second_copy = bank->clone();
  // The share is passed as another shared pointer, so wired keeps its own.
  auto handle = open(std::move(*probed), wired->share, std::move(wired->state), std::move(capture),
                     std::move(second_copy), std::move(mounter));
  if (!handle) {
    engine_line(duplex_refusal::fallback_line(handle.error(), layer_word));
    return NotDuplex{};
  }

  // This refers into the handle, so its last use has to come before the handle is moved into the
  // result.
  const cad::GrantedFormat& granted = handle->stream.granted();
  const std::uint64_t input_channels = std::max<std::uint64_t>(granted.input_channels, 1);
  capture::CaptureSignals& signals = *pending.signals;
  // Frames and channels are stored before the generation is raised: a reader that sees the new
  // generation with an acquire load also sees the sizes. capture_started comes last for the same
  // reason.
  signals.input_buffer_frames.store(granted.frames, std::memory_order_release);
  signals.input_channels.store(input_channels, std::memory_order_release);
  signals.width_generation.fetch_add(1, std::memory_order_release);
  // One callback serves both directions: the capture line at the connection's end
  // reports it as such.
  signals.single_clock.store(true, std::memory_order_release);
  signals.capture_started.store(true, std::memory_order_release);
  capture_stream::AttachedCapture attached{std::move(pending), input_channels, rate};

  engine_line("--duplex is running this connection over " + shape.text() + ": the unit opened at " +
              std::to_string(rate) + " Hz, " + std::to_string(render_channels) + " output channel(s), granted " +
              std::to_string(granted.frames) + " frames");
  return RunningDuplex{std::move(*handle), shape, std::move(*wired), std::move(attached), rate, render_channels};
}

}  // namespace tarvik_engine_host::duplex_audio
