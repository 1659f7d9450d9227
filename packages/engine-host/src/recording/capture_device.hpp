// The device-mode body of a capture stream's thread "engine-host-capture": finds the
// input device in the platform audio layer, picks its buffer size on the ladder, opens
// and starts a 32-bit float input stream whose data callback feeds the capture ring,
// answers the opener, then drains until the stream is asked to stop.
#pragma once

#include "audio_devices.hpp"
#include "capture_stream.hpp"

namespace tarvik_engine_host::capture_writer {

// Capture thread: steps 1 to 7 open the input (any failure is sent as the reply and
// ends the thread); step 8 replies the opened format; step 9 drains with a fresh drift
// probe and drops the stream when the stop flag is set.
void run_device(const tarvik_platform::audio_devices::Host& host, capture_stream::DeviceThreadArgs args);

// Connection thread: the body `CaptureStream` starts for the devices of `host`.
capture_stream::DeviceThreadBody device_body(tarvik_platform::audio_devices::Host host);

// Any thread: the device-mode ring size: max(c x floor(rate / 1000) x 500, c x 1024).
std::size_t device_ring_samples(std::uint64_t channels, std::uint32_t sample_rate) noexcept;

}  // namespace tarvik_engine_host::capture_writer
