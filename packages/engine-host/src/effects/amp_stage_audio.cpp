// Audio-thread side of the amp stage: no allocation, no free, no waiting (the model and
// cabinet slots are each tried once).
#include <algorithm>
#include <cmath>
#include <limits>

#include "amp_stage.hpp"
#include "eq_biquad.hpp"

namespace tarvik_engine_host::amp_stage {
namespace {

using amp_filters::AmpFilterCoeffs;
using eq_biquad::BiquadCoeffs;
using eq_biquad::ChannelState;

// Narrowing first means a double too large for a float, such as 1e39, becomes infinite and is
// caught too. Subnormals such as 1e-39 also turn into 0, which keeps slow arithmetic out of the
// later steps.
inline float clean(double y) noexcept {
  const auto f = static_cast<float>(y);
  return (std::isfinite(f) && std::fabs(f) >= std::numeric_limits<float>::min()) ? f : 0.0F;
}

inline float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

bool same_filters(const AmpFilterCoeffs& a, const AmpFilterCoeffs& b) noexcept {
  return a.low_pass_15k == b.low_pass_15k && a.high_pass_80 == b.high_pass_80 && a.low_pass_8k == b.low_pass_8k &&
         a.presence_neutral == b.presence_neutral && a.presence_target == b.presence_target &&
         a.smoothing == b.smoothing && a.glide_limit == b.glide_limit;
}

bool coeffs_finite(const BiquadCoeffs& c) noexcept {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

inline void repair_biquad(ChannelState& z) noexcept {
  if (!std::isfinite(z.z1) || !std::isfinite(z.z2)) z = ChannelState{};
}

// After each block: one bad value never persists.
void repair(AmpStageState& state) noexcept {
  amp_gate::GateState& gate = state.gate;
  if (!std::isfinite(gate.envelope) || !std::isfinite(gate.gain)) {
    gate.envelope = 0.0;
    gate.gain = 0.0;
    gate.has_gain = false;
    gate.start_open = false;
  }
  OutputRamp& ramp = state.output;
  // A reset ramp stands at unity, so the next block glides from 1.0 to output_gain again.
  if (!std::isfinite(ramp.current) || !std::isfinite(ramp.target)) ramp = OutputRamp{};
  amp_filters::AmpFilterState& f = state.filters;
  repair_biquad(f.low_pass_15k);
  repair_biquad(f.high_pass_80);
  repair_biquad(f.low_pass_8k);
  repair_biquad(f.presence);
  if (!std::isfinite(f.smoothing)) f.smoothing = 0.0F;
  const bool current_ok = f.current_valid && coeffs_finite(f.current);
  const bool target_ok = f.target_valid && coeffs_finite(f.target);
  if (current_ok && target_ok) {
    // Smoothing may only approach the target, so once the glide has run to its limit current is
    // made exactly equal.
    if (f.glide_count >= f.glide_limit && f.current != f.target) {
      f.current = f.target;
      f.glide_count = 0;
    }
  } else {
    f.current = f.target;
    f.current_valid = f.target_valid;
  }
}

// Steps 4 to 15 over `n` frames with `mono` as the work buffer; `voice` is null in the
// fallback (no model, no fade).
void run(const AmpStageSettings& settings, AmpStageState& state, amp_pool::AmpVoice* voice, std::span<float> mono,
         cab_stage::residence::CabIrSlot* cab_slot, convolution::processor::PartitionedConvolver* convolver,
         std::span<float> buffer, std::size_t n) noexcept {
  float* m = mono.data();
  // Only the left sample of each frame is read; frame 3 comes from buffer[6]. Bad input is zeroed
  // here because the recursive steps that follow would carry a NaN onward.
  for (std::size_t i = 0; i < n; ++i) m[i] = finite_or_zero(buffer[2 * i]);
  amp_gate::GateState::process_block(state.gate, settings.gate, mono, n);
  if (settings.input_gain != 1.0) {
    for (std::size_t i = 0; i < n; ++i) m[i] = clean(static_cast<double>(m[i]) * settings.input_gain);
  }
  // A voice that holds no model lets the gated signal through dry, and the rest of the path still
  // runs.
  if (voice != nullptr && voice->model) voice->model->process(mono.first(n));
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN from the model would lodge in the filter's state, so it is zeroed before it gets
    // there.
    m[i] = clean(eq_biquad::filter_sample(state.filters.low_pass_15k, settings.filters.low_pass_15k,
                                          finite_or_zero(m[i])));
  }
  fmv_tone_stack::FmvToneStackState::process_block(state.tone_stack,
                                                   settings.tone_stack ? &*settings.tone_stack : nullptr, mono, n);
  // The cabinet runs on a dual-mono buffer and is folded back to mono.
  for (std::size_t i = 0; i < n; ++i) {
    buffer[2 * i] = m[i];
    buffer[2 * i + 1] = m[i];
  }
  cab_stage::CabStageState::process_interleaved(state.cab, settings.cab, cab_slot, convolver, buffer, 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Halving the sum returns equal channels unchanged, while a stereo response giving 0.6 and 0.2
    // folds to 0.4.
    m[i] = static_cast<float>((static_cast<double>(buffer[2 * i]) + static_cast<double>(buffer[2 * i + 1])) * 0.5);
  }
  OutputRamp& ramp = state.output;
  for (std::size_t i = 0; i < n; ++i) {
    float x = amp_filters::AmpFilterState::process_post_cab(state.filters, settings.filters, m[i]);
    // Starting from current, not from the old target, avoids a jump when the gain changes
    // mid-ramp. From 1.0 to 0.5 over 480 samples, step 240 stands at 0.75, and a new target then
    // ramps on from 0.75.
    if (ramp.target != settings.output_gain) {
      ramp.start = ramp.current;
      ramp.target = settings.output_gain;
      ramp.step = 0;
      ramp.count = settings.output_ramp;
    }
    // A count of 0 goes straight to the target and never reaches the division.
    if (ramp.step < ramp.count) {
      ++ramp.step;
      ramp.current = ramp.start + (ramp.target - ramp.start) * static_cast<double>(ramp.step) /
                                      static_cast<double>(ramp.count);
    } else {
      ramp.current = ramp.target;
    }
    x = clean(static_cast<double>(x) * ramp.current);
    // Only the level moves here; the fade state waits for the next poll_swap, so a level that
    // reaches 0 mid-block stays there until then. With a step of 1/480 and blocks of 128 frames,
    // silence comes in the fourth block and the fifth poll tries the exchange.
    if (voice != nullptr) {
      switch (voice->fade) {
        case amp_pool::Fade::Steady:
          break;
        case amp_pool::Fade::FadingOut:
          voice->fade_level = std::max(voice->fade_level - voice->fade_step, 0.0);
          x = clean(static_cast<double>(x) * voice->fade_level);
          break;
        case amp_pool::Fade::FadingIn:
          voice->fade_level = std::min(voice->fade_level + voice->fade_step, 1.0);
          x = clean(static_cast<double>(x) * voice->fade_level);
          break;
      }
    }
    m[i] = x;
  }
  repair(state);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = clean(m[i]);
    buffer[2 * i] = x;
    buffer[2 * i + 1] = x;
  }
}

}  // namespace

void AmpStageState::retarget_filters(const AmpFilterCoeffs& filters) noexcept {
  // Without this return the glide count would go back to 0 at every block, and a glide longer than
  // a block could not reach its limit.
  if (filters_saved && same_filters(filters, filters_copy)) return;
  amp_filters::AmpFilterState& f = this->filters;
  f.target = filters.presence_target;
  f.target_valid = true;
  f.smoothing = filters.smoothing;
  f.glide_limit = filters.glide_limit;
  f.glide_count = 0;
  // Only the first call starts from neutral, so presence glides in. Later calls keep current and
  // the filter memories, so a change continues from the sound already playing.
  if (!filters_saved) {
    f.current = filters.presence_neutral;
    f.current_valid = true;
    f.low_pass_15k = ChannelState{};
    f.high_pass_80 = ChannelState{};
    f.low_pass_8k = ChannelState{};
    f.presence = ChannelState{};
  }
  filters_copy = filters;
  filters_saved = true;
}

void AmpStageState::vacate() noexcept {
  const std::uint32_t cab_ramp = cab.ramp;
  tone_stack = fmv_tone_stack::FmvToneStackState{};
  filters = amp_filters::AmpFilterState{};
  // Makes the next retarget_filters count as a first call.
  filters_saved = false;
  filters_copy = AmpFilterCoeffs{};
  gate = amp_gate::GateState{};
  cab.vacate();
  cab.ramp = cab_ramp;
  output = OutputRamp{};
}

void AmpStageState::process_interleaved(const AmpStageSettings& settings, amp_pool::AmpVoice& voice,
                                        AmpStageState& state, amp_residence::AmpModelSlot* model_slot,
                                        cab_stage::residence::CabIrSlot* cab_slot,
                                        convolution::processor::PartitionedConvolver* convolver,
                                        std::span<float> buffer, std::size_t samples) noexcept {
  // Comes first so that a model taken now sounds in this block and the fade uses the current step.
  // It also runs when the size check below returns early, though the fade level then stands still.
  voice.poll_swap(model_slot, settings.fade_len);
  state.retarget_filters(settings.filters);
  const std::size_t n = std::min(samples, buffer.size()) / 2;
  // An odd last sample is dropped by the halving above. A block too long for either scratch is
  // refused whole, not cut.
  if (n == 0 || n > voice.scratch_a.size() || n > voice.scratch_b.size()) return;
  run(settings, state, &voice, voice.scratch_a, cab_slot, convolver, buffer, n);
}

void AmpStageState::process_fallback(const AmpStageSettings& settings, AmpStageState& state,
                                     cab_stage::residence::CabIrSlot* cab_slot,
                                     convolution::processor::PartitionedConvolver* convolver,
                                     std::span<float> scratch, std::span<float> buffer,
                                     std::size_t samples) noexcept {
  state.retarget_filters(settings.filters);
  // Unlike the voiced path this one cuts: with 64 scratch frames and a buffer of 256 samples,
  // frames 0 to 63 are rendered and the other 64 stay as they were.
  const std::size_t n = std::min(std::min(samples, buffer.size()) / 2, scratch.size());
  if (n == 0) return;
  run(settings, state, nullptr, scratch, cab_slot, convolver, buffer, n);
}

}  // namespace tarvik_engine_host::amp_stage
