// The audio side of the effect buses: bus slots with their stage state, pooled buffers
// and the effect telemetry accumulators, built for one sample rate before the audio
// thread runs.
//
// Stand-in until the effects land: a pool with no buses. It keeps the lifecycle (built
// and retuned on the connection thread, adopting programs and resetting on the audio
// thread without allocating) so that the render state and the render block call it as
// they will call the real one.
#pragma once

#include <cstdint>

#include "mixer.hpp"

namespace tarvik_engine_host::effect_bus {

class EffectBusPool {
 public:
  // Connection thread (allocates): a pool for `sample_rate` Hz.
  explicit EffectBusPool(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

  // Audio thread when a new program arrives; connection thread when seeding or retuning:
  // adopts the program's bus plans, keeping the state of buses whose key persists.
  void adopt(const mixer::RenderProgram& program) noexcept {
    (void)program;
    ++adoptions_;
  }
  // Audio thread: clears all bus and stage state (locate, loop moves).
  void reset() noexcept { ++resets_; }
  // Connection thread, device stopped: rebuilds for `sample_rate` Hz.
  void retune(std::uint32_t sample_rate) { sample_rate_ = sample_rate; }

  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint64_t adoptions() const noexcept { return adoptions_; }
  std::uint64_t resets() const noexcept { return resets_; }

 private:
  std::uint32_t sample_rate_;
  std::uint64_t adoptions_ = 0;
  std::uint64_t resets_ = 0;
};

}  // namespace tarvik_engine_host::effect_bus
