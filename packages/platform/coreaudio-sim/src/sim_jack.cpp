// The JACK driver: the JACK server is the simulated platform's one device, and a started
// unit's cycle is its client's process callback.
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <expected>
#include <string>
#include <thread>

#include "jack_clients.hpp"
#include "named_thread.hpp"
#include "sim_state.hpp"

namespace tarvik_platform::coreaudio_sim::detail {
namespace {

std::vector<std::string> physical_ports(jack_client_t* c, unsigned long flags) {
  std::vector<std::string> out;
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
  if (ports == nullptr) return out;
  for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
  jack_free(ports);
  return out;
}

// JACK's process thread: one unit cycle.
int process(jack_nframes_t frames, void* arg) {
  auto* u = static_cast<SimAudioUnit*>(arg);
  auto* client = static_cast<jack_client_t*>(u->jack_client);
  jack_nframes_t current_frames = 0;
  jack_time_t current_usecs = 0;
  jack_time_t next_usecs = 0;
  float period_usecs = 0;
  if (jack_get_cycle_times(client, &current_frames, &current_usecs, &next_usecs, &period_usecs) == 0) {
    // How far into its cycle the server was when it woke this client.
    const double rate = u->rate > 0 ? u->rate : 48000.0;
    const auto late = static_cast<std::int64_t>(jack_frames_since_cycle_start(client) * 1e9 / rate);
    const std::size_t i = u->lateness_count.load(std::memory_order_relaxed);
    if (i < u->lateness.size()) {
      u->lateness[i] = late;
      u->lateness_count.store(i + 1, std::memory_order_release);
    }
  }
  const std::size_t outs = u->jack_outputs.size();
  // A period or rate the unit was not opened for: the device changed under the unit,
  // which is called no more (the watch reports it).
  if (frames > u->period_frames || u->jack_changed.load(std::memory_order_acquire)) {
    for (void* p : u->jack_outputs) {
      std::memset(jack_port_get_buffer(static_cast<jack_port_t*>(p), frames), 0, frames * sizeof(float));
    }
    return 0;
  }
  for (std::size_t c = 0; c < u->jack_inputs.size(); ++c) {
    u->jack_capture[c] =
        static_cast<const float*>(jack_port_get_buffer(static_cast<jack_port_t*>(u->jack_inputs[c]), frames));
  }
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = AudioBuffer{static_cast<UInt32>(outs),
                                 static_cast<UInt32>(frames * outs * sizeof(float)), u->driver_output.data()};
  std::fill(u->driver_output.begin(), u->driver_output.end(), 0.0f);
  AudioTimeStamp ts{};
  ts.mSampleTime = static_cast<Float64>(current_frames);
  ts.mHostTime = current_usecs * 1000;
  ts.mRateScalar = 1.0;
  ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  run_cycle(u, frames, ts, &list);
  for (std::size_t c = 0; c < outs; ++c) {
    auto* dst =
        static_cast<float*>(jack_port_get_buffer(static_cast<jack_port_t*>(u->jack_outputs[c]), frames));
    for (jack_nframes_t i = 0; i < frames; ++i) dst[i] = u->driver_output[i * outs + c];
  }
  return 0;
}

// JACK's process thread, before its first cycle.
void thread_init(void* arg) {
  jack_clients::take_server_priority(static_cast<SimAudioUnit*>(arg)->jack_client);
}

// JACK's notification thread: the server has gone. Only the flag: the client is closed
// by its owner, never from here.
void server_gone(void* arg) {
  static_cast<SimAudioUnit*>(arg)->jack_gone.store(true);
}

// libjack's thread (the process thread or its notification thread): the server's period
// or rate now. Flags only.
int buffer_size_changed(jack_nframes_t frames, void* arg) {
  auto* u = static_cast<SimAudioUnit*>(arg);
  if (frames != u->period_frames) {
    u->jack_period.store(frames, std::memory_order_relaxed);
    u->jack_changed.store(true, std::memory_order_release);
  }
  return 0;
}
int sample_rate_changed(jack_nframes_t rate, void* arg) {
  auto* u = static_cast<SimAudioUnit*>(arg);
  if (static_cast<double>(rate) != u->rate) {
    u->jack_rate.store(rate, std::memory_order_relaxed);
    u->jack_changed.store(true, std::memory_order_release);
  }
  return 0;
}

// The unit's watch thread: once the server has gone or changed its period or rate, the
// server's device follows (it leaves the platform, or takes the new values), which fires
// the device list's listeners, and the unit is marked as on a device that has gone.
void watch_loop(SimAudioUnit* u) {
  while (!u->jack_watch_stop.load(std::memory_order_acquire)) {
    const bool gone = u->jack_gone.load(std::memory_order_acquire);
    const bool changed = u->jack_changed.load(std::memory_order_acquire);
    if (gone || changed) {
      State& s = state();
      std::lock_guard lock(s.m);
      u->device_gone.store(true, std::memory_order_release);
      if (gone) {
        follow_jack_server_locked(s, std::nullopt);
      } else {
        JackServerInfo info = s.jack;
        if (const UInt32 period = u->jack_period.load(std::memory_order_relaxed); period != 0)
          info.period = period;
        if (const UInt32 rate = u->jack_rate.load(std::memory_order_relaxed); rate != 0) info.rate = rate;
        follow_jack_server_locked(s, info);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr const char* kServerGone = "the JACK server has shut down";
constexpr const char* kServerStalled = "the JACK server stopped answering";

}  // namespace

std::optional<std::string> probe_jack_server(JackServerInfo& info, bool quiet) {
  const auto held = jack_clients::lock();
  if (jack_clients::server_stalled()) return std::string(kServerStalled);
  if (jack_clients::any_server_gone()) return std::string(kServerGone);
  std::optional<jack_clients::QuietMessages> silence;
  if (quiet) silence.emplace();
  using Probe = std::expected<JackServerInfo, std::string>;
  auto probed = jack_clients::bounded<Probe>("the probe of its devices", []() -> Probe {
    jack_status_t status{};
    // Never starts a server: without one this fails within a few milliseconds and leaves
    // no client and no thread.
    jack_client_t* c = jack_client_open("tarvik-sim-probe", JackNoStartServer, &status);
    if (c == nullptr)
      return std::unexpected("the JACK server could not be reached (status " + std::to_string(status) + ")");
    JackServerInfo read;
    read.rate = jack_get_sample_rate(c);
    read.period = jack_get_buffer_size(c);
    read.capture_ports = physical_ports(c, JackPortIsOutput);
    read.playback_ports = physical_ports(c, JackPortIsInput);
    read.playback_latency = read.period;
    if (!read.playback_ports.empty()) {
      if (jack_port_t* p = jack_port_by_name(c, read.playback_ports.front().c_str())) {
        jack_latency_range_t range{};
        jack_port_get_latency_range(p, JackPlaybackLatency, &range);
        read.playback_latency = range.max;
      }
    }
    jack_client_close(c);
    return read;
  });
  if (!probed) return std::string(kServerStalled);
  if (!*probed) return std::move(probed->error());
  info = std::move(**probed);
  return std::nullopt;
}

OSStatus start_jack(SimAudioUnit* u, const std::string& client_name, const JackServerInfo& info,
                    std::optional<JackServerInfo>& fresh) {
  fresh = info;
  const auto held = jack_clients::lock();
  if (jack_clients::any_server_gone()) return kAudioHardwareUnspecifiedError;
  struct Opened {
    OSStatus status = noErr;
    double rate = 0;
    jack_nframes_t period = 0;
  };
  // Everything below runs on the bounded call's helper thread; a unit whose start the
  // server left unanswered is abandoned (never freed), so a late answer writes into a
  // unit that still exists.
  auto opened = jack_clients::bounded<Opened>("a unit's start", [u, client_name, info]() -> Opened {
    jack_status_t status{};
    jack_client_t* c = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (c == nullptr) return Opened{kAudioHardwareUnspecifiedError};
    // The server as it is now, not as it was when the platform first looked: a unit
    // opened for another rate or a period longer than its slices is refused, and the
    // server's device takes the values read here, so the next open is at the server's.
    const double rate = jack_get_sample_rate(c);
    const jack_nframes_t period = jack_get_buffer_size(c);
    if (rate != u->rate || period > u->max_frames) {
      jack_client_close(c);
      return Opened{kAudioUnitErr_FormatNotSupported, rate, period};
    }
    u->jack_client = c;
    u->period_frames = period;
    u->driver_output.assign(static_cast<std::size_t>(u->period_frames) * u->out_channels, 0.0f);
    u->jack_inputs.clear();
    u->jack_outputs.clear();
    bool ok = true;
    for (UInt32 i = 0; i < u->in_channels && ok; ++i) {
      const std::string name = "in_" + std::to_string(i + 1);
      jack_port_t* p = jack_port_register(c, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
      ok = p != nullptr;
      u->jack_inputs.push_back(p);
    }
    for (UInt32 i = 0; i < u->out_channels && ok; ++i) {
      const std::string name = "out_" + std::to_string(i + 1);
      jack_port_t* p = jack_port_register(c, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      ok = p != nullptr;
      u->jack_outputs.push_back(p);
    }
    u->jack_capture.assign(u->jack_inputs.size(), nullptr);
    u->jack_gone.store(false);
    u->jack_changed.store(false);
    u->jack_period.store(0);
    u->jack_rate.store(0);
    if (ok) jack_on_shutdown(c, server_gone, u);
    if (!ok || jack_set_thread_init_callback(c, thread_init, u) != 0 ||
        jack_set_process_callback(c, process, u) != 0 ||
        jack_set_buffer_size_callback(c, buffer_size_changed, u) != 0 ||
        jack_set_sample_rate_callback(c, sample_rate_changed, u) != 0 || jack_activate(c) != 0) {
      jack_client_close(c);
      u->jack_client = nullptr;
      u->jack_capture.clear();
      return Opened{kAudioHardwareUnspecifiedError, rate, period};
    }
    // A device's streams reach the hardware: our ports to the server's physical ports.
    for (std::size_t i = 0; i < u->jack_inputs.size() && i < info.capture_ports.size(); ++i) {
      jack_connect(c, info.capture_ports[i].c_str(),
                   jack_port_name(static_cast<jack_port_t*>(u->jack_inputs[i])));
    }
    for (std::size_t i = 0; i < u->jack_outputs.size() && i < info.playback_ports.size(); ++i) {
      jack_connect(c, jack_port_name(static_cast<jack_port_t*>(u->jack_outputs[i])),
                   info.playback_ports[i].c_str());
    }
    return Opened{noErr, rate, period};
  });
  if (!opened) {
    u->jack_abandoned.store(true);
    fresh.reset();
    return kAudioHardwareUnspecifiedError;
  }
  if (opened->rate > 0) {
    fresh->rate = opened->rate;
    fresh->period = opened->period;
  }
  if (opened->status != noErr) return opened->status;
  jack_clients::keep(&u->jack_gone);
  u->jack_watch_stop.store(false);
  auto watch = tarvik_common::named_thread::start("sim-audio-jack", [u] { watch_loop(u); });
  if (watch) u->jack_watch = std::move(*watch);
  return noErr;
}

void stop_jack(SimAudioUnit* u) {
  u->jack_watch_stop.store(true, std::memory_order_release);
  if (u->jack_watch.joinable()) u->jack_watch.join();
  if (u->jack_abandoned.load()) return;
  auto* c = static_cast<jack_client_t*>(u->jack_client);
  if (c == nullptr) return;
  bool closed = false;
  {
    const auto held = jack_clients::lock();
    // After the server has gone, jack_client_close alone (it no longer calls the process
    // callback); otherwise deactivate first, which returns after the last process
    // callback. A server that does not answer leaves the client, and the unit, abandoned.
    closed = jack_clients::bounded<bool>("a unit's stop", [u, c] {
               if (!u->jack_gone.load()) jack_deactivate(c);
               jack_client_close(c);
               return true;
             }).has_value();
    if (closed) {
      jack_clients::release(&u->jack_gone);
      u->jack_client = nullptr;
      u->jack_capture.clear();
    }
  }
  if (!closed) {
    u->jack_abandoned.store(true);
    State& s = state();
    std::lock_guard lock(s.m);
    follow_jack_server_locked(s, std::nullopt);
  }
}

}  // namespace tarvik_platform::coreaudio_sim::detail

namespace tarvik_platform::sim_audio {

std::expected<Driver, std::string> chosen_driver() {
  auto config = read_platform_config();
  if (!config) return std::unexpected(config.error());
  if (!config->probe_jack) return config->driver;
  coreaudio_sim::detail::JackServerInfo info;
  return coreaudio_sim::detail::probe_jack_server(info, true) ? config->driver : Driver::Jack;
}

}  // namespace tarvik_platform::sim_audio
