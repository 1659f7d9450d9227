// The cabinet step of a neural amp stage (rendering thread): polls the stage's cabinet
// slot, hands new kernels to the stage's convolver, keeps the gains of the current and
// the incoming response and convolves the block, crossfading when a response is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "amp_stage_spec.hpp"
#include "cab_slot.hpp"
#include "convolution/processor.hpp"

namespace tarvik_engine_host::cab_stage {

// A gain that jumps to its target after a reset and otherwise ramps linearly to it.
struct CabGain {
  double current = 1.0;
  double target = 1.0;
  double step = 0.0;
  std::uint32_t remaining = 0;
  bool reset = true;

  // Audio thread: a new target (jump after a reset, else a ramp over `ramp` samples).
  void retarget(double to, std::uint32_t ramp) noexcept;
  // Audio thread: the value for this frame; then one step on.
  double advance() noexcept;
};

struct CabStageState {
  std::uint64_t seen = 0;
  residence::Item current;   // the response the active kernel belongs to
  residence::Item incoming;  // the response being handed over to
  std::uint32_t ramp = 2;    // max(round(0.02 fs), 2) frames
  CabGain gain_a;
  CabGain gain_b;
  bool has_kernel = false;
  bool incoming_pending = false;
  bool last_active = false;

  // Connection thread: a state for a device at `rate` Hz.
  static CabStageState for_rate(std::uint32_t rate) noexcept;
  // Rendering thread: back to no kernels, both gains reset, every flag clear (the ramp
  // stays). The references are released here; the slot or the cabinet residence still
  // holds every item.
  void vacate() noexcept;

  // Rendering thread: the cabinet over samples / 2 interleaved stereo frames of `buffer`
  // (limited to its size), reading the left channel and writing both.
  static void process_interleaved(CabStageState& state, const amp_stage_spec::CabSettings& cab,
                                  residence::CabIrSlot* slot,
                                  convolution::processor::PartitionedConvolver* convolver,
                                  std::span<float> buffer, std::size_t samples) noexcept;
};

}  // namespace tarvik_engine_host::cab_stage
