// What a simulated device's input delivers, frame by frame: shared by the HAL unit's
// input element and the audio device layer's simulated input streams, so a device
// table's "input" sounds alike through both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim_device_table.hpp"

namespace tarvik_platform::sim_audio {

// Where a stream stands in its input signal: the stream frame of the next sample and,
// for a script, the next interleaved sample to read.
struct InputCursor {
  std::uint64_t frame = 0;
  std::size_t script_pos = 0;
};

// Audio thread: writes `frames` interleaved frames of `channels` channels of `signal` at
// `rate` Hz into `out` and moves `cursor` past them. Loopback is the unit's own output,
// which only the unit knows: here it is silence. Allocates nothing.
void generate_input(const InputSignal& signal, double rate, std::uint32_t channels, std::uint32_t frames,
                    InputCursor& cursor, float* out) noexcept;

}  // namespace tarvik_platform::sim_audio
