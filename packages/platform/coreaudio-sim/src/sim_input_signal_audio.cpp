// The simulated input signal, computed on the driver's or the stream's thread.
#include <cmath>
#include <numbers>

#include "sim_input_signal.hpp"

namespace tarvik_platform::sim_audio {

// Computes each sample from its absolute position in the stream, never from the sample before it,
// so consecutive calls join without a seam whatever their block sizes.
void generate_input(const InputSignal& signal, double rate, std::uint32_t channels, std::uint32_t frames,
                    InputCursor& cursor, float* out) noexcept {
  using Kind = InputSignal::Kind;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint64_t k = cursor.frame + i;
    for (std::uint32_t c = 0; c < channels; ++c) {
      float v = 0.0f;
      switch (signal.kind) {
        case Kind::Silence:
        case Kind::Loopback:
          break;
        case Kind::Sine:
          v = static_cast<float>(signal.amplitude *
                                 std::sin(2.0 * std::numbers::pi * signal.frequency * static_cast<double>(k) / rate));
          break;
        case Kind::Ramp:
          // Frame 16384 gives 0.25, frame 65535 just under 1, and frame 65536 starts again at 0;
          // each of these steps is exact in a float.
          v = static_cast<float>(k % 65536) / 65536.0f;
          break;
        case Kind::Script: {
          const std::size_t at = cursor.script_pos + static_cast<std::size_t>(i) * channels + c;
          // A script plays once: past its last sample the value stays 0.
          if (at < signal.script.size()) v = signal.script[at];
          break;
        }
      }
      out[static_cast<std::size_t>(i) * channels + c] = v;
    }
  }
  cursor.frame += frames;
  cursor.script_pos += static_cast<std::size_t>(frames) * channels;
}

}  // namespace tarvik_platform::sim_audio
