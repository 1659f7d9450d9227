#include "audio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include "audio_wiring.hpp"
#include "capture_device.hpp"
#include "capture_stream.hpp"
#include "device_list.hpp"
#include "devices_watch.hpp"
#include "diag.hpp"
#include "drift_probe.hpp"
#include "driven.hpp"
#include "duplex_audio.hpp"
#include "duplex_rebuild.hpp"
#include "duplex_render.hpp"
#include "host_services.hpp"
#include "instrument_mount.hpp"
#include "named_thread.hpp"
#include "pump.hpp"
#include "sim_control.hpp"
#include "writer.hpp"

namespace tarvik_engine_host::audio {

namespace ws = tarvik_platform::websocket;
namespace ad = tarvik_platform::audio_devices;
using tarvik_common::diag::engine_line;

std::string AudioFault::text() const {
  struct Visitor {
    std::string operator()(const NoOutputDevice&) const { return "NoOutputDevice"; }
    std::string operator()(const InstrumentBank& v) const {
      return "InstrumentBank(" + tarvik_common::diag::quoted(v.text) + ")";
    }
    std::string operator()(const Device& v) const { return "Device(" + tarvik_common::diag::quoted(v.text) + ")"; }
    std::string operator()(const Link& v) const { return "Link(" + v.fault.debug() + ")"; }
  };
  return std::visit(Visitor{}, value_);
}

std::expected<OutputDevice, AudioFault> output_device(const ad::Host& host) {
  std::optional<ad::Device> device = host.default_output_device();
  if (!device) return std::unexpected(AudioFault::NoOutputDevice{});
  auto config = device->default_output_config();
  if (!config) return std::unexpected(AudioFault::Device{config.error().debug()});
  return OutputDevice{std::move(*device), *config};
}

std::expected<OutputDevice, AudioFault> output_device() { return output_device(ad::default_host()); }

std::expected<void, AudioFault> probe_output_device() {
  auto found = output_device();
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

std::optional<std::string> platform_configuration_error() {
  tarvik_platform::coreaudio_sim::configure_from_environment();
  return tarvik_platform::coreaudio_sim::configuration_error();
}

std::string platform_choice_text() { return tarvik_platform::coreaudio_sim::platform_choice().text; }

namespace {

// "{:.1}" of a number of milliseconds.
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "output latency {} frames ({:.1} ms)" for the share's last output latency.
std::string output_latency_line(const render_share::RenderShare& share) {
  const std::uint64_t frames = share.output_latency_frames();
  const double rate = std::max<double>(share.sample_rate(), 1.0);
  return "output latency " + std::to_string(frames) + " frames (" +
         one_decimal(static_cast<double>(frames) * 1000.0 / rate) + " ms)";
}

// "capture buffer {}, {} dropped input frame(s), input-vs-output drift {}".
std::string capture_line(const capture::CaptureSignals& signals) {
  const std::uint64_t frames = signals.input_buffer_frames.load(std::memory_order_acquire);
  const std::string buffer = frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()
                                 ? std::string("device default")
                                 : std::to_string(frames) + " frames";
  const drift_probe::DriftReading drift =
      signals.single_clock.load(std::memory_order_acquire)
          ? drift_probe::DriftReading::not_applicable()
          : signals.drift_valid.load(std::memory_order_acquire)
                ? drift_probe::DriftReading::measured(
                      static_cast<double>(signals.drift_milli_ppm.load(std::memory_order_acquire)) / 1000.0)
                : drift_probe::DriftReading::not_measured();
  return "capture buffer " + buffer + ", " +
         std::to_string(signals.dropped_frames.load(std::memory_order_acquire)) +
         " dropped input frame(s), input-vs-output drift " + drift.notice();
}

// How long a connection's audio devices may take to come up. Opening them talks to the
// audio server (JACK's clients block while a server does not answer); on a loaded machine
// the whole bring-up takes seconds, never this long.
constexpr std::chrono::seconds kBringUpLimit{30};

// The bound on one connection's bring-up: past kBringUpLimit, a thread of its own says so
// and shuts the stream down, so the page sees its connection fail rather than wait on
// for an answer. The bring-up itself cannot be interrupted: when the server answers
// again it goes on, its handshake fails on the shut stream and it tears down as usual;
// until then the connection stays busy and later ones are refused. `disarm` (before the
// stream closes or is handed to serving) ends the watch; after it the watch never
// touches the stream again.
class BringUpWatch {
 public:
  explicit BringUpWatch(const ws::Socket& stream) {
    auto started = tarvik_common::named_thread::start("audio-bring-up", [this, fd = stream.fd()] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, kBringUpLimit, [this] { return disarmed_; })) return;
      engine_line("the audio devices did not come up within " + std::to_string(kBringUpLimit.count()) +
                  " s; closing this connection");
      ::shutdown(fd, SHUT_RDWR);
    });
    if (started) thread_ = std::move(*started);
  }
  ~BringUpWatch() { disarm(); }
  BringUpWatch(const BringUpWatch&) = delete;
  BringUpWatch& operator=(const BringUpWatch&) = delete;

  // Connection thread: whether the watch runs (without one, the bring-up is unbounded).
  bool running() const { return thread_.joinable(); }
  // Connection thread: ends the watch (at once when it has not fired).
  void disarm() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  std::thread thread_;
};

// A bring-up failure before serving: the stream is closed without a handshake.
std::unexpected<AudioFault> refuse(ws::Socket& stream, BringUpWatch& bring_up, AudioFault fault) {
  bring_up.disarm();
  stream.close_gracefully();
  return std::unexpected(std::move(fault));
}

}  // namespace

std::expected<void, AudioFault> serve_audio_connection_prepared(
    ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock, bool tone,
    std::optional<instrument_bank::PreparedBank> bank, std::optional<std::filesystem::path> audio_cache_root,
    bool duplex, std::optional<std::pair<std::string, std::string>> device_uids,
    std::shared_ptr<asset_library::AssetLibrary> library) {
  BringUpWatch bring_up(stream);
  if (!bring_up.running()) {
    return refuse(stream, bring_up, AudioFault::Device{"could not start the bring-up watch thread"});
  }
  const ad::Host host = ad::default_host();
  const std::shared_ptr<const instrument_mount::Mounter> mounter =
      bank ? instrument_mount::bank_mounter() : instrument_mount::silent_mounter();

  // 1. The duplex attempt.
  std::optional<duplex_audio::RequestedUids> requested;
  if (device_uids) requested = duplex_audio::RequestedUids{device_uids->first, device_uids->second};
  duplex_audio::TryOpen attempt =
      duplex_audio::try_open(duplex, tone, bank, requested, mounter, host.backend_name());
  if (auto* fatal = std::get_if<duplex_audio::DuplexFatal>(&attempt)) {
    return refuse(stream, bring_up, AudioFault::InstrumentBank{std::move(fatal->text)});
  }

  std::shared_ptr<duplex_rebuild::SharedSession> session;
  std::optional<capture_stream::AttachedCapture> attached;
  std::optional<ad::Stream> output;
  std::optional<audio_wiring::Wired> wired;
  if (auto* running = std::get_if<duplex_audio::RunningDuplex>(&attempt)) {
    session = duplex_rebuild::SharedSession::make(std::move(running->handle), running->shape,
                                                  running->sample_rate, running->render_channels,
                                                  running->wired.timeline, running->capture.pending.signals);
    attached = std::move(running->capture);
    wired = std::move(running->wired);
  } else {
    // 2. Separate-stream output.
    auto found = output_device(host);
    if (!found) return refuse(stream, bring_up, std::move(found.error()));
    auto name = found->device.name();
    engine_line("audio device " + (name ? *name : name.error().debug()) + " at " +
                std::to_string(found->config.sample_rate) + " Hz, " + std::to_string(found->config.channels) +
                " channel(s)");
    std::optional<instrument_bank::PreparedBank> copy;
    if (bank) copy = bank->clone();
    auto made = audio_wiring::wire_render(found->config.sample_rate, found->config.channels, tone, std::move(copy),
                                          *mounter);
    if (!made) return refuse(stream, bring_up, AudioFault::InstrumentBank{std::move(made.error().text)});
    wired = std::move(*made);
    auto render = std::make_shared<duplex_render::OutputRender>(std::move(wired->state), wired->share);
    const ad::StreamConfig config{found->config.channels, found->config.sample_rate, ad::BufferSize::default_size()};
    auto built = found->device.build_output_stream(config, duplex_render::output_stream_callback(std::move(render)),
                                                   duplex_render::output_stream_error_callback());
    if (!built) return refuse(stream, bring_up, AudioFault::Device{built.error().debug()});
    if (auto played = built->play(); !played) {
      return refuse(stream, bring_up, AudioFault::Device{played.error().debug()});
    }
    output = std::move(*built);
  }
  const std::shared_ptr<render_share::RenderShare> share = wired->share;
  const std::shared_ptr<outbound::Outbound> queue = wired->timeline->outbound;

  // 3. The program installer, at the rate the share holds.
  const std::uint32_t rate = share->sample_rate();
  std::shared_ptr<program_slot::ProgramInstaller> installer =
      bank && wired->planners
          ? std::make_shared<program_slot::ProgramInstaller>(wired->slot, rate, std::move(*wired->planners))
          : std::make_shared<program_slot::ProgramInstaller>(wired->slot, rate);
  installer->set_preview_sender(std::move(wired->preview_sender));
  installer->set_render_share(share);
  audio_wiring::hand_pool_to(*wired, *installer);
  render_offline::InstrumentMount instrument_mount;
  if (bank) {
    installer->set_mount_planners(audio_wiring::planners_callback(bank->clone(), mounter));
    instrument_mount = audio_wiring::offline_mount(*bank, mounter);
  }

  // 4. The transport pump.
  auto pump = pump::TransportPump::spawn_with_meter(std::make_shared<driven::DrivenTick>(wired->tick), share, clock,
                                                    queue, installer->meter_ids());
  if (!pump) {
    // The devices stop before the stream closes.
    output.reset();
    if (session) (void)session->borrow()->teardown(rate);
    return refuse(stream, bring_up, AudioFault::Device{"pump thread: " + pump.error().message()});
  }

  // 5. Capture.
  std::unique_ptr<capture::CaptureBackend> backend;
  std::shared_ptr<capture::CaptureSignals> signals;
  if (session) {
    auto stream_made = capture_stream::CaptureStream::attached(
        share, queue, std::move(*attached), std::make_unique<duplex_rebuild::DuplexInputRebuild>(session));
    if (stream_made) {
      signals = (*stream_made)->signals();
      backend = std::move(*stream_made);
    } else {
      engine_line("capture attach failed; recording is unavailable this connection: " + stream_made.error().display());
    }
  } else {
    auto device_mode = std::make_unique<capture_stream::CaptureStream>(share, queue, capture_writer::device_body(host));
    signals = device_mode->signals();
    if (host.default_input_device()) {
      backend = std::move(device_mode);
    } else {
      engine_line("no default input device; recording is unavailable this connection");
    }
  }
  // Without a capture backend, fresh signals tell the report that no capture ran.
  if (!backend) signals = std::make_shared<capture::CaptureSignals>();

  // 6. The devices surface.
  auto enumerator = std::make_shared<const devices::PlatformDevices>(host);
  std::shared_ptr<devices::OutputSelector> selector;
  if (session) selector = std::make_shared<duplex_rebuild::DuplexOutputSelector>(session);

  // 7. The device-change watch.
  std::optional<devices_watch::PlatformDevicesWatch> watch =
      devices_watch::spawn_platform_devices_watch(enumerator, queue);

  // 8. Serving.
  bring_up.disarm();
  auto parts = std::make_shared<std::optional<host_services::AudioParts>>(host_services::AudioParts{
      installer, share, std::move(instrument_mount),
      host_services::CaptureServices{std::move(backend), devices::DevicesSurface{enumerator, std::move(selector)}}});
  const link::LinkFault fault = writer::serve_driven_connection_full(
      std::move(stream), clock, wired->timeline,
      host_services::audio_config(std::move(audio_cache_root), std::move(library), parts));
  parts->reset();  // parts never handed over (a failed handshake)

  // Teardown.
  pump->stop();
  if (output) {
    output.reset();
    engine_line(output_latency_line(*share));
  } else {
    const std::string line = session->borrow()->teardown(share->sample_rate());
    engine_line(line);
  }
  if (signals->capture_started.load(std::memory_order_acquire)) engine_line(capture_line(*signals));
  engine_line("connection ended, " + std::to_string(queue->dropped()) + " dropped event(s)");
  watch.reset();
  session.reset();
  installer.reset();

  if (fault.is_closed()) return {};
  return std::unexpected(AudioFault::Link{fault});
}

}  // namespace tarvik_engine_host::audio
