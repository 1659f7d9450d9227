// Internal state of the simulated Core Audio platform (not a public header).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_control.hpp"
#include "sim_coreaudio.hpp"
#include "sim_input_signal.hpp"

struct SimAudioComponent {
  int tag = 0;
};

// One HAL output unit. Control-side fields are guarded by the state mutex; the render
// side (`input`..`in_flight`) is fixed while the unit runs and read by the driver thread.
struct SimAudioUnit {
  // control side
  UInt32 enable_input = 0;
  UInt32 enable_output = 1;
  AudioObjectID device = 0;
  std::optional<AudioStreamBasicDescription> client_capture;  // output scope, element 1
  std::optional<AudioStreamBasicDescription> client_render;   // input scope, element 0
  UInt32 max_frames = 4096;
  AURenderCallbackStruct callback{nullptr, nullptr};
  bool initialized = false;
  bool started = false;
  tarvik_platform::sim_audio::Driver driver = tarvik_platform::sim_audio::Driver::Manual;

  // render side, prepared by AudioUnitInitialize
  tarvik_platform::sim_audio::InputSignal input;
  double rate = 48000.0;
  UInt32 in_channels = 0;
  UInt32 out_channels = 0;
  UInt32 period_frames = 512;  // the device's buffer frame size when started
  double skew_ppm = 0.0;
  std::vector<float> loopback;  // the previous cycle's output, max_frames x out_channels
  UInt32 loopback_frames = 0;
  tarvik_platform::sim_audio::InputCursor input_cursor;
  std::atomic<bool> running{false};
  // Raised (under the state mutex) when the unit's device, or a device of its aggregate,
  // leaves the platform: the timer driver calls the unit no more, as hardware that has
  // gone delivers no cycles.
  std::atomic<bool> device_gone{false};
  std::atomic<int> in_flight{0};
  std::atomic<std::uint64_t> cycles{0};

  // timer driver
  std::thread timer;
  std::atomic<bool> stop_timer{false};
  std::vector<std::int64_t> lateness;  // pre-sized; first `lateness_count` entries valid
  std::atomic<std::size_t> lateness_count{0};
  std::vector<float> driver_output;

  // JACK driver
  void* jack_client = nullptr;
  std::vector<void*> jack_inputs;
  std::vector<void*> jack_outputs;
  std::vector<const float*> jack_capture;  // this cycle's capture port buffers
  std::uint64_t jack_last_wake_ns = 0;
  std::atomic<bool> jack_gone{false};  // raised by the client's shutdown callback
  // Raised by the client's buffer-size or sample-rate callback when the server's period
  // or rate left the unit's: the unit is called no more (it is a device change, reported
  // by the watch below), with the server's new values.
  std::atomic<bool> jack_changed{false};
  std::atomic<UInt32> jack_period{0};
  std::atomic<UInt32> jack_rate{0};
  // A normal thread that tells the platform what the callbacks saw (the callbacks only
  // raise flags), joined when the unit stops.
  std::thread jack_watch;
  std::atomic<bool> jack_watch_stop{false};
  // The server left a call about this unit's client unanswered: the client is never
  // closed and the unit never freed (it stays in the state's abandoned list).
  std::atomic<bool> jack_abandoned{false};
};

namespace tarvik_platform::coreaudio_sim::detail {

using sim_audio::DeviceSpec;

struct Device {
  AudioObjectID id = 0;
  DeviceSpec spec;
  bool vanished = false;
  bool aggregate = false;
  std::vector<std::string> sub_uids;
  AggregateBehaviour behaviour;
  unsigned composition_reads = 0;
  std::vector<AudioObjectID> output_streams;
  std::vector<AudioObjectID> input_streams;
  UInt32 frame_size = 512;
};

struct Stream {
  AudioObjectID device = 0;
  std::optional<UInt32> latency;
};

struct Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  AudioObjectPropertyListenerProc proc = nullptr;
  void* client = nullptr;
  int in_flight = 0;
};

struct FaultRec {
  Fault fault;
  int skipped = 0;
  int used = 0;
};

struct JackServerInfo {
  double rate = 0;
  UInt32 period = 0;
  std::vector<std::string> capture_ports;   // physical outputs of the server (our inputs)
  std::vector<std::string> playback_ports;  // physical inputs of the server (our outputs)
  UInt32 playback_latency = 0;
  bool operator==(const JackServerInfo&) const = default;
};

struct State {
  std::mutex m;
  std::condition_variable cv;
  bool configured = false;
  sim_audio::Driver driver = sim_audio::Driver::Timer;
  // The driver was chosen by the start-up probe of the JACK server, not by a setting.
  bool probed = false;
  // How the devices were chosen, for the engine's start-up line.
  std::string choice = "configured in process";
  std::optional<std::string> config_error;
  std::map<AudioObjectID, Device> devices;  // vanished ones stay, answering '!dev'
  std::map<AudioObjectID, Stream> streams;
  std::vector<AudioObjectID> order;  // live devices in platform order
  AudioObjectID default_input = 0;
  AudioObjectID default_output = 0;
  AudioObjectID next_id = 100;
  std::vector<FaultRec> faults;
  AggregateBehaviour aggregate_behaviour;
  std::optional<FormatReadback> readback;
  unsigned burst = 1;
  Counters counters;
  std::set<SimAudioUnit*> units;
  std::vector<SimAudioUnit*> unit_order;
  std::vector<SimAudioUnit*> abandoned;  // disposed units a stalled JACK server still holds
  std::string jack_client_name = "tarvik";
  JackServerInfo jack;

  std::vector<std::shared_ptr<Listener>> listeners;
  std::deque<std::pair<AudioObjectID, AudioObjectPropertySelector>> queue;
  std::uint64_t queued = 0;
  std::uint64_t finished = 0;
  std::thread notifier;
  std::thread::id notifier_id;

  std::optional<std::filesystem::path> watch_path;
  std::uint64_t watch_generation = 0;
  std::thread watcher;
};

// The process-wide state; configured from the environment on first use.
State& state();
// Caller holds the mutex: the first matching fault's status, consuming one use.
std::optional<OSStatus> take_fault(State& s, std::string_view call, std::uint32_t selector,
                                   std::optional<UInt32>* size = nullptr);
// Caller holds the mutex: the live device with this id, or null.
Device* live_device(State& s, AudioObjectID id);
// Caller holds the mutex: queues a notification for the listeners of `object`.
void fire(State& s, AudioObjectID object, AudioObjectPropertySelector selector);

// Render side (sim_unit_audio.cpp): runs one callback of a started unit with the
// in-flight protocol and the render-thread flag; false when the unit is not running.
bool run_cycle(SimAudioUnit* unit, UInt32 frames, const AudioTimeStamp& ts, AudioBufferList* list) noexcept;

// Caller holds the mutex, JACK driver: the server's device follows what the server
// reports now (`info`), or leaves the platform when the server did not answer (none).
// What changed is fired to the device's and the system object's listeners.
void follow_jack_server_locked(State& s, const std::optional<JackServerInfo>& info);

// JACK driver (sim_jack.cpp).
// `quiet`: libjack says nothing while it looks (the probe without a setting, which
// finds no server on most machines).
std::optional<std::string> probe_jack_server(JackServerInfo& info, bool quiet);
// `fresh`: the server's rate and period as the open read them (`info` otherwise), none
// when the server did not answer (the unit is then abandoned).
OSStatus start_jack(SimAudioUnit* unit, const std::string& client_name, const JackServerInfo& info,
                    std::optional<JackServerInfo>& fresh);
void stop_jack(SimAudioUnit* unit);

}  // namespace tarvik_platform::coreaudio_sim::detail
