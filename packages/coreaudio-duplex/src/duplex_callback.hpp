// One real-time callback for both directions of audio: a HAL output unit with input and
// output enabled on one device (a real duplex device or a private aggregate), whose
// render callback pulls the input block and hands both buffers to a `DuplexCallback`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "duplex_device.hpp"
#include "hal.hpp"

namespace tarvik_coreaudio_duplex {

// The input of one block: frames x channels interleaved samples.
struct CaptureView {
  std::span<const float> samples;
  std::uint32_t channels = 0;
};

// What the callback learns about one block.
struct BlockTiming {
  double sample_time = 0;  // as the device passed it
  std::uint64_t host_time = 0;
  double sample_rate = 0;  // Hz
  std::uint32_t frames = 0;
};

// Implemented by the engine's render object.
class DuplexCallback {
 public:
  virtual ~DuplexCallback() = default;
  // Audio thread: fills `output` (the whole interleaved output buffer) completely; never
  // blocks, allocates or frees.
  virtual void process(CaptureView capture, std::span<float> output, BlockTiming timing) noexcept = 0;
  // Control thread, only while no unit exists: adapt to the device opened next.
  virtual void reconfigure(std::uint32_t sample_rate, std::uint16_t render_channels) = 0;
};

using RefusedCounter = std::atomic<std::uint64_t>;

// The boxed callback with its share of the refused-block counter.
struct DuplexDispatch {
  std::unique_ptr<DuplexCallback> callback;
  std::shared_ptr<RefusedCounter> refused;

  static DuplexDispatch make(std::unique_ptr<DuplexCallback> callback);
  // Gives the box back and releases this dispatch's reference to the counter.
  std::unique_ptr<DuplexCallback> into_callback();
};

// The capture buffer (granted frames x input channels floats) and the one-buffer list
// that points at it.
struct CaptureList {
  std::vector<float> buffer;
  AudioBufferList list{};
  std::uint32_t capacity_frames = 0;
  std::uint32_t channels = 0;

  static CaptureList make(std::uint32_t frames, std::uint32_t channels);
};

// Heap state whose address is the render callback's reference constant.
struct CallbackState {
  CaptureList capture;
  DuplexDispatch dispatch;
  AudioUnit unit = nullptr;
  double sample_rate = 0;
};

// An owned AudioUnit (disposal is done by the stream's teardown).
struct AudioUnitHandle {
  AudioUnit unit = nullptr;
  // Control thread: kAudioUnitProperty_StreamFormat of one scope and element (40 bytes).
  std::expected<AudioStreamBasicDescription, AggregateError> stream_format(AudioUnitScope scope,
                                                                           AudioUnitElement element) const;
};

struct HardwareFormat {
  double sample_rate = 0;
  std::uint32_t input_channels = 0;
  std::uint32_t output_channels = 0;
};

struct GrantedFormat {
  double sample_rate = 0;  // read back from the capture side
  std::uint32_t frames = 0;
  std::uint32_t input_channels = 0;
  std::uint32_t output_channels = 0;
};

class DuplexStream;

// A failed open: why, and the callback box handed back untouched.
struct OpenFailure {
  AggregateError error;
  std::unique_ptr<DuplexCallback> callback;
};

// Audio thread: the unit's render callback (see duplex_callback_audio.cpp).
OSStatus render_trampoline(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp,
                           UInt32 bus, UInt32 frames, AudioBufferList* output) noexcept;

// One running unit.
class DuplexStream {
 public:
  // Control thread: opens and starts a unit on `device` asking for `frames` frames.
  // On failure the device is dropped (an owned aggregate is destroyed) and the callback
  // comes back in the failure.
  static std::expected<DuplexStream, OpenFailure> open(DuplexDevice device, std::uint32_t frames,
                                                       std::unique_ptr<DuplexCallback> callback);

  DuplexStream(DuplexStream&& o) noexcept;
  DuplexStream& operator=(DuplexStream&& o) noexcept;
  DuplexStream(const DuplexStream&) = delete;
  DuplexStream& operator=(const DuplexStream&) = delete;
  // Control thread: the same teardown as `close`, dropping the callback.
  ~DuplexStream();

  // Control thread: stops and disposes the unit, then frees the state, then drops the
  // device; returns the callback box.
  std::unique_ptr<DuplexCallback> close() &&;

  // Any thread: blocks refused since this stream opened (a relaxed read).
  std::uint64_t faults() const;

  const HardwareFormat& hardware() const { return hardware_; }
  const GrantedFormat& granted() const { return granted_; }
  const DuplexDevice& device() const { return *device_; }

 private:
  DuplexStream() = default;
  std::unique_ptr<DuplexCallback> teardown();

  std::optional<AudioUnitHandle> unit_;
  std::optional<DuplexDevice> device_;
  std::shared_ptr<RefusedCounter> refused_;
  std::unique_ptr<CallbackState> state_;
  HardwareFormat hardware_;
  GrantedFormat granted_;
};

}  // namespace tarvik_coreaudio_duplex
