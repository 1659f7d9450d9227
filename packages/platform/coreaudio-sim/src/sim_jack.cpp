// The JACK driver: the JACK server is the simulated platform's one device, and a started
// unit's cycle is its client's process callback.
#include <jack/jack.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "jack_clients.hpp"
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
  if (frames > u->period_frames) {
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

constexpr const char* kServerGone = "the JACK server has shut down";

}  // namespace

std::optional<std::string> probe_jack_server(JackServerInfo& info, bool quiet) {
  const auto held = jack_clients::lock();
  if (jack_clients::any_server_gone()) return std::string(kServerGone);
  std::optional<jack_clients::QuietMessages> silence;
  if (quiet) silence.emplace();
  jack_status_t status{};
  // Never starts a server: without one this fails within a few milliseconds and leaves
  // no client and no thread.
  jack_client_t* c = jack_client_open("tarvik-sim-probe", JackNoStartServer, &status);
  if (c == nullptr) return "the JACK server could not be reached (status " + std::to_string(status) + ")";
  info.rate = jack_get_sample_rate(c);
  info.period = jack_get_buffer_size(c);
  info.capture_ports = physical_ports(c, JackPortIsOutput);
  info.playback_ports = physical_ports(c, JackPortIsInput);
  info.playback_latency = info.period;
  if (!info.playback_ports.empty()) {
    if (jack_port_t* p = jack_port_by_name(c, info.playback_ports.front().c_str())) {
      jack_latency_range_t range{};
      jack_port_get_latency_range(p, JackPlaybackLatency, &range);
      info.playback_latency = range.max;
    }
  }
  jack_client_close(c);
  return std::nullopt;
}

OSStatus start_jack(SimAudioUnit* u, const std::string& client_name, const JackServerInfo& info) {
  const auto held = jack_clients::lock();
  if (jack_clients::any_server_gone()) return kAudioHardwareUnspecifiedError;
  jack_status_t status{};
  jack_client_t* c = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (c == nullptr) return kAudioHardwareUnspecifiedError;
  u->jack_client = c;
  u->period_frames = std::max(u->period_frames, jack_get_buffer_size(c));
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
  if (ok) jack_on_shutdown(c, server_gone, u);
  if (!ok || jack_set_thread_init_callback(c, thread_init, u) != 0 || jack_set_process_callback(c, process, u) != 0 ||
      jack_activate(c) != 0) {
    jack_client_close(c);
    u->jack_client = nullptr;
    u->jack_capture.clear();
    return kAudioHardwareUnspecifiedError;
  }
  jack_clients::keep(&u->jack_gone);
  // A device's streams reach the hardware: our ports to the server's physical ports.
  for (std::size_t i = 0; i < u->jack_inputs.size() && i < info.capture_ports.size(); ++i) {
    jack_connect(c, info.capture_ports[i].c_str(),
                 jack_port_name(static_cast<jack_port_t*>(u->jack_inputs[i])));
  }
  for (std::size_t i = 0; i < u->jack_outputs.size() && i < info.playback_ports.size(); ++i) {
    jack_connect(c, jack_port_name(static_cast<jack_port_t*>(u->jack_outputs[i])),
                 info.playback_ports[i].c_str());
  }
  return noErr;
}

void stop_jack(SimAudioUnit* u) {
  auto* c = static_cast<jack_client_t*>(u->jack_client);
  if (c == nullptr) return;
  const auto held = jack_clients::lock();
  // After the server has gone, jack_client_close alone (it no longer calls the process
  // callback); otherwise deactivate first, which returns after the last process callback.
  if (!u->jack_gone.load()) jack_deactivate(c);
  jack_client_close(c);
  jack_clients::release(&u->jack_gone);
  u->jack_client = nullptr;
  u->jack_capture.clear();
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
