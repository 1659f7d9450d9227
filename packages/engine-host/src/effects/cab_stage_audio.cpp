// Audio-thread side of the cabinet step: no allocation, one lock try per generation
// change, reference counts only (the slot keeps every item alive).
#include <algorithm>
#include <cmath>
#include <limits>

#include "cab_stage.hpp"

namespace tarvik_engine_host::cab_stage {
namespace {

using convolution::processor::Install;
using convolution::processor::PartitionedConvolver;

inline float clean(double y) noexcept {
  const auto f = static_cast<float>(y);
  return (std::isfinite(f) && std::fabs(f) >= std::numeric_limits<float>::min()) ? f : 0.0F;
}

inline void copy_left_to_right(std::span<float> buffer, std::size_t frames) noexcept {
  for (std::size_t i = 0; i < frames; ++i) buffer[2 * i + 1] = buffer[2 * i];
}

// A kernel reference that also holds its item, so the item's count covers the kernel.
inline convolution::kernel::Kernel kernel_of(const residence::Item& item) noexcept {
  return convolution::kernel::Kernel(item, item->ir.kernel.get());
}

inline bool kernel_stereo(const PartitionedConvolver& conv, std::size_t slot) noexcept {
  const auto& k = conv.kernel_in(slot);
  return k && k->stereo();
}

}  // namespace

void CabGain::retarget(double to, std::uint32_t ramp) noexcept {
  if (reset) {
    current = to;
    target = to;
    step = 0.0;
    remaining = 0;
    reset = false;
    return;
  }
  if (to == target) return;
  target = to;
  remaining = std::max(ramp, 1U);
  step = (to - current) / static_cast<double>(remaining);
}

double CabGain::advance() noexcept {
  const double value = current;
  if (remaining > 0) {
    --remaining;
    current = remaining == 0 ? target : current + step;
  }
  return value;
}

void CabStageState::vacate() noexcept {
  const std::uint32_t keep_ramp = ramp;
  *this = CabStageState{};
  ramp = keep_ramp;
}

void CabStageState::process_interleaved(CabStageState& state, const amp_stage_spec::CabSettings& cab,
                                        residence::CabIrSlot* slot, PartitionedConvolver* convolver,
                                        std::span<float> buffer, std::size_t samples) noexcept {
  const std::size_t frames = std::min(samples, buffer.size()) / 2;
  // 1. No convolver: the cabinet renders dry.
  if (convolver == nullptr) {
    state.last_active = false;
    copy_left_to_right(buffer, frames);
    return;
  }
  PartitionedConvolver& conv = *convolver;
  // 2. The convolver was reset or re-claimed: forget its kernels and take the slot again.
  if ((state.has_kernel || state.current || state.incoming) && !conv.holds_any_kernel()) {
    state.seen = 0;
    state.has_kernel = false;
    state.incoming_pending = false;
    state.current.reset();
    state.incoming.reset();
  }
  // A state that holds no response while its convolver still holds kernels was vacated (a
  // locate's reset, a stage slot taken anew): the kernels belong to nothing the stage
  // plays. The convolver lets go of them, so the next response is its first kernel,
  // primed at once, instead of being handed over to from a stale one. The slot or the
  // residence still holds their responses, so this never frees.
  if (!state.current && !state.incoming && conv.holds_any_kernel()) {
    (void)conv.take_kernels();
  }
  // 3. A newly published response.
  if (slot != nullptr) {
    if (auto polled = slot->poll(state.seen)) {
      const std::uint64_t generation = polled->first;
      const residence::Item& item = polled->second;
      if (!item || !item->ir.kernel) {
        state.has_kernel = false;
        state.seen = generation;
      } else {
        switch (conv.install_incoming(kernel_of(item))) {
          case Install::installed:
            state.seen = generation;
            state.has_kernel = true;
            if (state.current) {
              state.incoming = item;
              state.incoming_pending = true;
            } else {
              state.current = item;
              state.gain_a.reset = true;
            }
            state.gain_b.reset = true;
            break;
          case Install::busy:
            break;  // offered again at the next block
          case Install::refused:
            state.seen = generation;
            break;
        }
      }
    }
  }
  // 4. Turning inactive resets the convolver; either turn resets both gains.
  const bool active = cab.active && state.has_kernel;
  if (active != state.last_active) {
    if (!active) conv.reset();
    state.gain_a.reset = true;
    state.gain_b.reset = true;
  }
  state.last_active = active;
  // 5. Inactive: dry.
  if (!active) {
    copy_left_to_right(buffer, frames);
    return;
  }
  // 6. A waiting response starts its hand-over at the next block boundary.
  if (state.incoming_pending && conv.holds_kernel(conv.other()) && !conv.pending() && !conv.crossfading() &&
      !conv.switched()) {
    conv.begin_handover(std::max(state.ramp, 2U));
  }
  // 7. The settings' gain belongs to the newest response.
  const bool handing_over = conv.pending() || conv.crossfading() || conv.switched();
  CabGain& gain = (state.incoming && handing_over) ? state.gain_b : state.gain_a;
  gain.retarget(static_cast<double>(cab.gain), state.ramp);
  // 8. Per frame: input, kernel outputs, gains, then move on.
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = buffer[2 * i];
    conv.write_input(std::isfinite(x) ? x : 0.0F);
    std::pair<float, float> old_out{0.0F, 0.0F};
    std::pair<float, float> new_out{0.0F, 0.0F};
    double progress = 0.0;
    if (conv.crossfading()) {
      const std::size_t a = conv.active();
      const std::size_t b = conv.other();
      old_out = conv.kernel_sample(a);
      new_out = conv.kernel_sample(b);
      if (!kernel_stereo(conv, a)) old_out.second = old_out.first;
      if (!kernel_stereo(conv, b)) new_out.second = new_out.first;
      progress = conv.crossfade_step();
    } else {
      const std::size_t a = conv.active();
      std::pair<float, float> out = conv.kernel_sample(a);
      if (!kernel_stereo(conv, a)) out.second = out.first;
      if (conv.switched()) {
        new_out = out;
        progress = 1.0;
      } else {
        old_out = out;
      }
    }
    const double ga = state.gain_a.advance();
    const double gb = state.gain_b.advance();
    float left = 0.0F;
    float right = 0.0F;
    if (!conv.faulted()) {
      if (progress <= 0.0) {
        left = clean(static_cast<double>(old_out.first) * ga);
        right = clean(static_cast<double>(old_out.second) * ga);
      } else if (progress >= 1.0) {
        left = clean(static_cast<double>(new_out.first) * gb);
        right = clean(static_cast<double>(new_out.second) * gb);
      } else {
        left = clean(static_cast<double>(old_out.first) * ga * (1.0 - progress) +
                     static_cast<double>(new_out.first) * gb * progress);
        right = clean(static_cast<double>(old_out.second) * ga * (1.0 - progress) +
                      static_cast<double>(new_out.second) * gb * progress);
      }
    }
    conv.advance_input();
    buffer[2 * i] = left;
    buffer[2 * i + 1] = right;
  }
  // 9. A completed hand-over: the old kernel goes, the incoming response is current.
  if (conv.switched()) {
    conv.finish_switch();
    state.current = std::move(state.incoming);
    state.incoming.reset();
    state.incoming_pending = false;
    state.gain_a = CabGain{state.gain_b.current, state.gain_b.current, 0.0, 0, false};
  }
}

}  // namespace tarvik_engine_host::cab_stage
