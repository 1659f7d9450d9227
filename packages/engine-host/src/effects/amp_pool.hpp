// The amp pool (audio side, inside the effect bus pool): three model cores claimed by
// neural amp stages when a program is adopted, each owning at most one loaded model and
// swapping it with a fade. Models leave a voice only through the shared return list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "amp_residence.hpp"
#include "amp_stage_spec.hpp"

namespace tarvik_engine_host::amp_pool {

using amp_stage_spec::AmpStageKey;

inline constexpr std::size_t kVoices = 3;
inline constexpr std::size_t kScratch = 128;

enum class Fade : std::uint8_t { Steady, FadingOut, FadingIn };

struct AmpVoice {
  alignas(16) std::array<float, kScratch> scratch_a{};
  alignas(16) std::array<float, kScratch> scratch_b{};
  double fade_level = 1.0;
  double fade_step = 1.0;
  Fade fade = Fade::Steady;
  std::shared_ptr<amp_residence::AmpModelReturns> returns;
  amp_residence::Model model;
  std::uint64_t seen = 0;
  bool park_pending = false;
  // The device rate (Hz): a slot offers its model only to voices at its own rate.
  std::uint32_t rate = 0;

  // Audio thread, once per block before any sample: a pending park, and the start or
  // end of a model swap (fade out over `fade_len` samples, exchange at the next block
  // start, fade in). A voice without a model takes a new one at once.
  void poll_swap(amp_residence::AmpModelSlot* slot, std::uint32_t fade_len) noexcept;
  // Audio thread (the bus pool's reset): both scratch buffers zeroed, the model core and
  // its rate conversion back to their warmed state.
  void reset() noexcept;
  // Audio thread: the voice as a new claim finds it (the model stays).
  void clear_for_claim() noexcept;
  // Audio thread: hands the model to the returns, or marks it pending when they cannot
  // take it.
  void park_model() noexcept;
};

struct AmpPoolEntry {
  AmpVoice voice;
  AmpStageKey claim;  // both 0 when free
};

class AmpPool {
 public:
  // Connection thread (allocates): three free voices at `rate` Hz and six empty returns.
  static std::unique_ptr<AmpPool> new_pool(std::uint32_t rate);

  // Rendering thread: `stages` are the program's neural amp stages that have settings and
  // the model-core flag. A claim stays only while its stage is still there; every
  // unclaimed stage (keys nonzero) then takes the first free voice whose model can be
  // let go. A stage that finds none runs without a model core, until `retry_claims`.
  void adopt_program(std::span<const AmpStageKey> stages) noexcept;
  // Rendering thread, at every segment with the adopted program's `stages`: when a park
  // failed (the returns full or busy) and the returns have been drained since, the pending
  // parks and the claims of the stages still without a voice are tried again.
  void retry_claims(std::span<const AmpStageKey> stages) noexcept {
    if (retry_ && returns_->drains() != retry_after_) retry(stages);
  }
  // Rendering thread: the voice claimed by `stage`, or null.
  AmpVoice* claimed(AmpStageKey stage) noexcept;
  // Rendering thread: every voice's claim cleared and its model parked (or marked
  // pending), as a retune needs.
  void release_all() noexcept;
  // Connection thread, device stopped: `release_all`, and the voices move to `rate` Hz.
  void retune(std::uint32_t rate) noexcept;

  std::array<AmpPoolEntry, kVoices>& entries() noexcept { return entries_; }
  const std::shared_ptr<amp_residence::AmpModelReturns>& model_returns() const noexcept { return returns_; }

 private:
  AmpPool() = default;
  // The claim step of `adopt_program`; a park that fails arms the retry (`drains` read
  // before any park).
  void claim(std::span<const AmpStageKey> stages, std::uint64_t drains) noexcept;
  void retry(std::span<const AmpStageKey> stages) noexcept;
  // A park failed: retry once the drain count moves past `drains`.
  void arm_retry(std::uint64_t drains) noexcept;

  std::array<AmpPoolEntry, kVoices> entries_;
  std::shared_ptr<amp_residence::AmpModelReturns> returns_;
  bool retry_ = false;
  std::uint64_t retry_after_ = 0;
};

}  // namespace tarvik_engine_host::amp_pool
