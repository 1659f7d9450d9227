// The simulated backend's stream: a thread of its own, woken on absolute monotonic
// deadlines one buffer apart, calls the data callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio_devices.hpp"
#include "sim_coreaudio.hpp"
#include "sim_input_signal.hpp"

namespace tarvik_platform::audio_devices::sim_backend {

struct StreamPlan {
  AudioObjectID device = 0;
  bool output = true;
  std::uint32_t frames = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t latency_frames = 0;  // output: device latency + safety offset + stream latency
  bool fail_play = false;
  // input: the device's signal (its table's "input"), copied when the stream is built.
  sim_audio::InputSignal input;
};

class SimStream final : public StreamImpl {
 public:
  SimStream(StreamPlan plan, OutputCallback out, InputCallback in, ErrorCallback error);
  ~SimStream() override;
  std::expected<void, LayerError> play() override;

 private:
  void run() noexcept;  // the stream's thread (sim_stream_audio.cpp)

  StreamPlan plan_;
  OutputCallback out_;
  InputCallback in_;
  ErrorCallback error_;
  std::vector<float> buffer_;
  std::atomic<bool> stop_{false};
  // Raised once the device has left the platform: the stream's thread stops calling the
  // data callback. Set by the device-list listener (the platform's notification thread,
  // which also reports the loss) or by `play`; the stream's thread only reads it.
  std::atomic<bool> gone_{false};
  bool listening_ = false;
  // Any normal thread: raises `gone_` and calls the error callback, once.
  void lose_device() noexcept;
  static OSStatus on_device_list(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self);
  std::thread thread_;
};

// ceil(frames x 1e9 / rate) nanoseconds.
std::int64_t frames_to_ns_up(std::uint64_t frames, std::uint32_t rate) noexcept;

}  // namespace tarvik_platform::audio_devices::sim_backend
