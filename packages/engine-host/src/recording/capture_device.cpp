/*
 * Runs a device-mode capture on its own thread, from device lookup to teardown. device_body binds
 * a host to run_device, which calls open_input to settle the format and buffer size and to build
 * the ring, the producer and the stream. Captured blocks then pass from the data callback through
 * the ring to drain_until_stopped, while the shared signals carry state such as a lost input. The
 * opener gets one reply: the fault if opening failed, otherwise the format, sent before draining
 * begins.
 */
#include "capture_device.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "buffer_ladder.hpp"
#include "capture_callback.hpp"
#include "capture_ring.hpp"
#include "capture_writer.hpp"
#include "diag.hpp"
#include "drift_probe.hpp"

namespace tarvik_engine_host::capture_writer {

namespace ad = tarvik_platform::audio_devices;
using capture::CaptureFault;
using capture::CaptureOpened;

namespace {

// Without an id the host's default input is used. A given id must parse and match a device; it
// never falls back to the default.
std::expected<ad::Device, CaptureFault> find_device(const ad::Host& host, const std::optional<std::string>& id) {
  if (!id) {
    std::optional<ad::Device> device = host.default_input_device();
    if (!device) return std::unexpected(CaptureFault(CaptureFault::NoInputDevice{}));
    return std::move(*device);
  }
  auto parsed = ad::DeviceId::parse(*id);
  if (!parsed) {
    return std::unexpected(
        CaptureFault::open("recording.arm: " + *id + " is not a device id (" + parsed.error().debug() + ")"));
  }
  std::optional<ad::Device> device = host.device_by_id(*parsed);
  if (!device) return std::unexpected(CaptureFault::open("recording.arm: no input device with id " + *id));
  return std::move(*device);
}

// Feeds only the log line, so an id that cannot be read becomes text and does not stop the
// opening.
std::string device_label(const ad::Device& device) {
  auto id = device.id();
  if (!id) return "unknown (" + id.error().debug() + ")";
  return id->text();
}

// What steps 1 to 7 leave running.
struct OpenedInput {
  ad::Stream stream;
  std::shared_ptr<capture_ring::CaptureRing> ring;
  CaptureOpened format;
};

std::expected<OpenedInput, CaptureFault> open_input(const ad::Host& host, capture_stream::DeviceThreadArgs& args) {
  auto device = find_device(host, args.device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  const std::string label = device_label(*device);

  auto config = device->default_input_config();
  if (!config) return std::unexpected(CaptureFault::open(config.error().debug()));
  if (config->format != ad::SampleFormat::F32) {
    return std::unexpected(CaptureFault::open("the input opens as " + std::string(ad::format_name(config->format)) +
                                              " and this engine captures f32 only"));
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  if (config->buffer_range) range = std::pair{config->buffer_range->min, config->buffer_range->max};
  const buffer_ladder::LadderChoice choice = buffer_ladder::choose(range);

  // At least 1, because the data callback divides by it.
  const std::uint64_t channels = std::max<std::uint64_t>(config->channels, 1);
  tarvik_common::diag::engine_line("capture device " + label + " at " + std::to_string(config->sample_rate) +
                                   " Hz, " + std::to_string(channels) + " channel(s), buffer " + choice.text());
  if (choice.kind() == buffer_ladder::LadderChoice::Kind::Clamped) {
    tarvik_common::diag::engine_line("capture buffer ladder fell back: " + choice.text());
  }
  args.signals->input_buffer_frames.store(choice.frames().value_or(0), std::memory_order_release);

  auto ring = std::make_shared<capture_ring::CaptureRing>(device_ring_samples(channels, config->sample_rate));
  auto producer = std::make_shared<capture::CaptureCallback>(args.share, args.signals, ring, channels);

  ad::StreamConfig stream_config;
  stream_config.channels = config->channels;
  stream_config.sample_rate = config->sample_rate;
  // The device default has no frame count, so the buffer size then stays as the config was
  // constructed.
  if (const auto frames = choice.frames()) stream_config.buffer_size = ad::BufferSize::fixed_frames(*frames);
  // The callback outlives this function, so it holds its own reference to the producer, which in
  // turn keeps the ring alive.
  auto data = [producer, channels](std::span<const float> samples, const ad::InputInfo&) {
    producer->process_frames(samples, samples.size() / channels);
  };
  auto error = [signals = args.signals](const ad::LayerError& failure) {
    tarvik_common::diag::engine_line("capture stream error: " + failure.debug());
    signals->input_lost.store(true, std::memory_order_release);
  };
  auto stream = device->build_input_stream(stream_config, std::move(data), std::move(error));
  if (!stream) return std::unexpected(CaptureFault::open(stream.error().debug()));
  // Blocks may reach the ring from here on, before run_device starts draining, and wait there
  // until it does.
  if (auto played = stream->play(); !played) return std::unexpected(CaptureFault::open(played.error().debug()));
  return OpenedInput{std::move(*stream), std::move(ring), CaptureOpened{channels, config->sample_rate}};
}

}  // namespace

std::size_t device_ring_samples(std::uint64_t channels, std::uint32_t sample_rate) noexcept {
  auto times = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
  };
  // The rate is cut to whole thousands first: 2 channels at 44100 Hz give 2 x 44 x 500 = 44000
  // samples. The 1024-frame floor wins only below 3000 Hz, and an overflowing product becomes the
  // largest 64-bit value.
  const std::uint64_t half_second = times(channels, std::uint64_t{sample_rate / 1000} * 500);
  const std::uint64_t floor = times(channels, 1024);
  return static_cast<std::size_t>(std::max(half_second, floor));
}

void run_device(const ad::Host& host, capture_stream::DeviceThreadArgs args) {
  auto opened = open_input(host, args);
  if (!opened) {
    args.reply.send(std::unexpected(std::move(opened.error())));
    return;
  }
  capture::CaptureSignals& signals = *args.signals;
  // These signals are stored before the reply, so they are already set when the opener is told the
  // format.
  signals.capture_started.store(true, std::memory_order_release);
  signals.input_channels.store(opened->format.channels, std::memory_order_release);
  signals.width_generation.fetch_add(1, std::memory_order_acq_rel);
  args.reply.send(opened->format);

  drain_until_stopped(*args.events, *args.shared, signals, *opened->ring, drift_probe::DriftProbe{});
  // Dropping the stream stops the input before the ring goes.
  { ad::Stream stream = std::move(opened->stream); }
  opened->ring.reset();
}

capture_stream::DeviceThreadBody device_body(ad::Host host) {
  // The closure owns the host, because run_device borrows it by reference for the whole capture.
  return [host = std::move(host)](capture_stream::DeviceThreadArgs args) { run_device(host, std::move(args)); };
}

}  // namespace tarvik_engine_host::capture_writer
