// Audio-thread side of the amp pool: claims, swaps and parks move pointers only; no
// allocation, no free, one lock try at a time.
#include <algorithm>

#include "amp_pool.hpp"

namespace tarvik_engine_host::amp_pool {

void AmpVoice::poll_swap(amp_residence::AmpModelSlot* slot, std::uint32_t fade_len) noexcept {
  fade_step = 1.0 / static_cast<double>(std::max(fade_len, 1U));
  if (park_pending) {
    // An earlier failed park is tried again first. Once it succeeds, seen 0 lets the switch below
    // take the slot's model in this same call.
    if (model) model = returns->park(std::move(model));
    if (!model) {
      seen = 0;
      fade_level = 1.0;
      fade_step = 1.0;
      fade = Fade::Steady;
      park_pending = false;
    }
  }
  if (slot == nullptr) {
    // Without a slot nothing can be exchanged, so a voice on its way to silence turns back and
    // keeps its old model.
    if (fade == Fade::FadingOut) fade = Fade::FadingIn;
    return;
  }
  switch (fade) {
    case Fade::Steady:
      if (slot->generation() != seen) {
        // A sounding model has to fade out before it is replaced; an empty voice has nothing to
        // hide and takes the new one without a fade.
        if (model) {
          fade = Fade::FadingOut;
        } else if (const auto done = slot->exchange(seen, model, *returns, rate); done.success) {
          seen = done.generation;
          park_pending = false;
        }
      }
      break;
    case Fade::FadingOut:
      if (fade_level <= 0.0) {
        // A failed exchange leaves seen and the level of 0 alone, so the voice stays silent and
        // tries again at the next poll.
        if (const auto done = slot->exchange(seen, model, *returns, rate); done.success) {
          seen = done.generation;
          park_pending = false;
          fade = Fade::FadingIn;
        }
      }
      break;
    case Fade::FadingIn:
      if (fade_level >= 1.0) {
        fade_level = 1.0;
        fade_step = 1.0;
        fade = Fade::Steady;
      }
      break;
  }
}

void AmpVoice::reset() noexcept {
  scratch_a.fill(0.0F);
  scratch_b.fill(0.0F);
  if (model) model->reset();
}

// Expects an empty voice: the model is left untouched, so claim parks it first.
void AmpVoice::clear_for_claim() noexcept {
  park_pending = false;
  seen = 0;
  scratch_a.fill(0.0F);
  scratch_b.fill(0.0F);
  fade_level = 1.0;
  fade_step = 1.0;
  fade = Fade::Steady;
}

void AmpVoice::park_model() noexcept {
  if (!model) return;
  model = returns->park(std::move(model));
  if (model) {
    park_pending = true;
  } else {
    seen = 0;
  }
}

void AmpPool::adopt_program(std::span<const AmpStageKey> stages) noexcept {
  for (AmpPoolEntry& entry : entries_) {
    if (entry.claim == AmpStageKey{}) continue;
    // A dropped entry keeps its model until a stage needs the entry. With claims A and B and
    // stages B and C, B keeps its voice and C may take A's.
    if (std::find(stages.begin(), stages.end(), entry.claim) == stages.end()) entry.claim = AmpStageKey{};
  }
  retry_ = false;
  claim(stages, returns_->drains());
}

void AmpPool::arm_retry(std::uint64_t drains) noexcept {
  if (!retry_) retry_after_ = drains;
  retry_ = true;
}

void AmpPool::retry(std::span<const AmpStageKey> stages) noexcept {
  retry_ = false;
  // Read before any park, so that a drain between a failed park and the arming is not
  // missed.
  const std::uint64_t drains = returns_->drains();
  for (AmpPoolEntry& entry : entries_) {
    AmpVoice& voice = entry.voice;
    if (entry.claim != AmpStageKey{} || !voice.park_pending) continue;
    voice.park_model();
    // Also clears the flag of a voice that is already empty, which would otherwise arm the retry
    // again in claim.
    if (!voice.model) voice.park_pending = false;
  }
  claim(stages, drains);
}

void AmpPool::claim(std::span<const AmpStageKey> stages, std::uint64_t drains) noexcept {
  for (const AmpStageKey& stage : stages) {
    if (stage.bus_key == 0 || stage.stage_id == 0) continue;
    if (claimed(stage) != nullptr) continue;
    for (AmpPoolEntry& entry : entries_) {
      if (entry.claim != AmpStageKey{}) continue;
      AmpVoice& voice = entry.voice;
      if (voice.model) {
        voice.model = voice.returns->park(std::move(voice.model));
        if (voice.model) {
          voice.park_pending = true;
          // A refused entry is passed over, not waited for: a later one without a model needs no
          // park and can still serve the stage.
          continue;
        }
      }
      voice.clear_for_claim();
      entry.claim = stage;
      break;
    }
  }
  for (const AmpPoolEntry& entry : entries_) {
    if (entry.claim == AmpStageKey{} && entry.voice.park_pending) arm_retry(drains);
  }
}

AmpVoice* AmpPool::claimed(AmpStageKey stage) noexcept {
  // Free entries hold the default key, so looking it up would return an unclaimed voice.
  if (stage == AmpStageKey{}) return nullptr;
  for (AmpPoolEntry& entry : entries_) {
    if (entry.claim == stage) return &entry.voice;
  }
  return nullptr;
}

void AmpPool::release_all() noexcept {
  const std::uint64_t drains = returns_->drains();
  for (AmpPoolEntry& entry : entries_) {
    // Claims go even when the park fails; the model then stays in its voice, marked for the retry.
    entry.claim = AmpStageKey{};
    entry.voice.park_model();
    if (entry.voice.park_pending) arm_retry(drains);
  }
}

}  // namespace tarvik_engine_host::amp_pool
