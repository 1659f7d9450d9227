// The audio-thread signal path of one neural amp stage: noise gate, input gain, the
// neural model core (directly or through its rate conversion), a fixed high-cut, the
// tone stack, the cabinet, the post-cabinet filters with their gliding presence band,
// the output level and the fade that hides a model swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "amp_filters.hpp"
#include "amp_gate.hpp"
#include "amp_pool.hpp"
#include "amp_residence.hpp"
#include "amp_stage_spec.hpp"
#include "cab_slot.hpp"
#include "cab_stage.hpp"
#include "convolution/processor.hpp"
#include "fmv_tone_stack.hpp"

namespace tarvik_engine_host::amp_stage {

using amp_stage_spec::AmpStageSettings;

// The output level's linear ramp; it starts at unity.
struct OutputRamp {
  double current = 1.0;
  double start = 1.0;
  double target = 1.0;
  std::uint32_t step = 0;
  std::uint32_t count = 1;
};

struct AmpStageState {
  fmv_tone_stack::FmvToneStackState tone_stack{};
  amp_filters::AmpFilterState filters{};
  bool filters_saved = false;
  amp_filters::AmpFilterCoeffs filters_copy{};
  amp_gate::GateState gate{};
  cab_stage::CabStageState cab;
  OutputRamp output{};

  // Connection thread: a new state for a device at `rate` Hz.
  static AmpStageState for_rate(std::uint32_t rate) noexcept;
  // Rendering thread: back to a new state's values (the cabinet's references released,
  // its ramp kept).
  void vacate() noexcept;
  // Rendering thread: takes over `filters`' presence target, smoothing and limit when they
  // differ from the last call's; the first call also starts from the neutral set with
  // cleared filter states.
  void retarget_filters(const amp_filters::AmpFilterCoeffs& filters) noexcept;

  // Rendering thread: the whole stage over samples / 2 interleaved stereo frames of
  // `buffer` (at most 128; the buffer is left unchanged when more), channel 0 in, the
  // mono result to both channels. `model_slot`, `cab_slot` and `convolver` may be null.
  static void process_interleaved(const AmpStageSettings& settings, amp_pool::AmpVoice& voice,
                                  AmpStageState& state, amp_residence::AmpModelSlot* model_slot,
                                  cab_stage::residence::CabIrSlot* cab_slot,
                                  convolution::processor::PartitionedConvolver* convolver,
                                  std::span<float> buffer, std::size_t samples) noexcept;

  // Rendering thread: the same path without a model core, voice or fade, over
  // min(samples / 2, scratch.size()) frames, with `scratch` as the mono work buffer.
  static void process_fallback(const AmpStageSettings& settings, AmpStageState& state,
                               cab_stage::residence::CabIrSlot* cab_slot,
                               convolution::processor::PartitionedConvolver* convolver, std::span<float> scratch,
                               std::span<float> buffer, std::size_t samples) noexcept;
};

}  // namespace tarvik_engine_host::amp_stage
