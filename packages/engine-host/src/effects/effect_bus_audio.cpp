// Rendering thread: adopting a program's bus plans, resetting the pool and the buffer
// pool's claims. Nothing here allocates or frees: slots are swapped and cleared in place.
#include <algorithm>

#include "effect_bus.hpp"

namespace tarvik_engine_host::effect_bus {

namespace {

using effect_bus_spec::EffectBus;
using effect_chain::EffectStage;
using effect_chain::StageKind;

// A program without buses gives an empty span, which makes adopt release what earlier programs
// held. Buses past the 32nd are cut off here, so later loops can index slots by bus position.
std::span<const EffectBus> program_buses(const mixer::RenderProgram& program) noexcept {
  if (!program.effect_buses) {
    return {};
  }
  const auto& buses = program.effect_buses->buses;
  return std::span<const EffectBus>(buses).first(std::min(buses.size(), kBusSlots));
}

// Bypassing a delay or reverb gives up its pooled buffer, so it starts from silence when it is
// switched on again.
bool buffered(const EffectStage& stage) noexcept {
  return (stage.kind == StageKind::Delay || stage.kind == StageKind::Reverb) && !stage.bypassed();
}

void clear_kind(KindState& kind) noexcept {
  // Assigning a default value of the type already held clears the state but keeps the variant's
  // alternative: a delay slot is still a delay slot.
  std::visit([](auto& state) { state = std::decay_t<decltype(state)>{}; }, kind);
}

// Stage ids are left alone, so a reset silences the stages without losing their assignments.
void clear_stage_state(EffectBusSlot& slot) noexcept {
  for (StageSlot& stage : slot.stages) {
    clear_kind(stage.kind);
    stage.amp.vacate();
  }
}

std::size_t stage_count(const EffectBus& bus) noexcept { return std::min(bus.stages.size(), kStageSlots); }

}  // namespace

KindState cleared_kind(StageKind kind) noexcept {
  switch (kind) {
    case StageKind::EqBand:
      return KindState(std::in_place_index<0>);
    case StageKind::Compressor:
      return KindState(std::in_place_index<1>);
    case StageKind::Delay:
      return KindState(std::in_place_index<2>);
    case StageKind::Reverb:
      return KindState(std::in_place_index<3>);
    case StageKind::NeuralAmp:
      break;
  }
  // Neural amps hold no state in the variant; theirs is in the slot's amp member and the amp pool.
  return KindState(std::in_place_index<4>);
}

void StageSlot::free() noexcept {
  stage_id = 0;
  kind = KindState(std::in_place_index<0>);
  amp.vacate();
}

// Releasing comes before claiming, so that an entry given up by this program can serve a new stage
// in the same call.
void EffectBufferPool::adopt(std::span<const EffectBus> buses) noexcept {
  for (BufferEntry& entry : entries_) {
    if (entry.owner_key == 0 && entry.owner_stage == 0) {
      continue;
    }
    const bool kept = std::ranges::any_of(buses, [&entry](const EffectBus& bus) {
      return bus.bus_key == entry.owner_key && std::ranges::any_of(bus.stages, [&entry](const EffectStage& stage) {
               return stage.stage_id == entry.owner_stage && buffered(stage);
             });
    });
    if (!kept) {
      entry.owner_key = 0;
      entry.owner_stage = 0;
    }
  }
  for (const EffectBus& bus : buses) {
    if (bus.bus_key == 0) {
      continue;
    }
    for (const EffectStage& stage : bus.stages) {
      // The ownership test keeps the tail of a stage that already has a buffer, and lets a
      // repeated stage id on one bus share the first one's entry.
      if (!buffered(stage) || stage.stage_id == 0 || !owned(bus.bus_key, stage.stage_id).empty()) {
        continue;
      }
      // When all eight entries are taken the loop ends without a claim; owned then returns an
      // empty span for that stage, and the next adopt tries again.
      for (BufferEntry& entry : entries_) {
        if (entry.owner_key == 0 && entry.owner_stage == 0) {
          entry.written = 0;
          entry.owner_key = bus.bus_key;
          entry.owner_stage = stage.stage_id;
          break;
        }
      }
    }
  }
}

BufferEntry* EffectBufferPool::owned_entry(std::uint64_t bus_key, std::uint64_t stage_id) noexcept {
  for (BufferEntry& entry : entries_) {
    // Free entries carry the pair (0, 0), so the last test stops a lookup of (0, 0) from returning
    // one of them.
    if (entry.owner_key == bus_key && entry.owner_stage == stage_id && (bus_key != 0 || stage_id != 0)) {
      return &entry;
    }
  }
  return nullptr;
}

std::span<float> EffectBufferPool::owned(std::uint64_t bus_key, std::uint64_t stage_id) noexcept {
  BufferEntry* entry = owned_entry(bus_key, stage_id);
  return entry != nullptr ? std::span<float>(entry->samples) : std::span<float>();
}

void EffectBufferPool::clear_owned() noexcept {
  for (BufferEntry& entry : entries_) {
    if (entry.owner_key != 0 || entry.owner_stage != 0) {
      entry.written = 0;
    }
  }
}

void EffectBusPool::adopt_bus(EffectBusSlot& slot, const EffectBus& bus) noexcept {
  auto& stages = slot.stages;
  // Stage ids are matched within one bus only. When the slot changes bus, its stages are freed
  // first so that an equal id does not inherit another bus's sound.
  if (slot.bus_key != bus.bus_key) {
    for (StageSlot& stage : stages) {
      if (stage.stage_id != 0) {
        stage.free();
      }
    }
    slot.bus_key = bus.bus_key;
  }
  const std::size_t n = stage_count(bus);
  const auto wanted = [&bus, n](std::uint64_t id) {
    return std::count_if(bus.stages.begin(), bus.stages.begin() + static_cast<std::ptrdiff_t>(n),
                         [id](const EffectStage& stage) { return stage.stage_id == id; });
  };
  // Duplicate ids beyond what the bus has: the first slots of an id are kept.
  for (std::size_t p = 0; p < kStageSlots; ++p) {
    const std::uint64_t id = stages[p].stage_id;
    if (id == 0) {
      continue;
    }
    const auto earlier = std::count_if(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(p),
                                       [id](const StageSlot& s) { return s.stage_id == id; });
    // If the bus has id 7 once and slots 1 and 4 both hold it, slot 1 sees 0 earlier and stays,
    // while slot 4 sees 1 and is freed. An id the bus no longer has is wanted 0 times, so it is
    // freed too, which makes room before the matching below.
    if (earlier >= wanted(id)) {
      stages[p].free();
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const EffectStage& stage = bus.stages[i];
    std::size_t found = kStageSlots;
    // The search starts at i because the slots before it are already settled for earlier stages.
    for (std::size_t q = i; q < kStageSlots; ++q) {
      if (stages[q].stage_id == stage.stage_id && stage.stage_id != 0) {
        found = q;
        break;
      }
    }
    if (found < kStageSlots) {
      if (found != i) {
        // Swapping carries the whole state along, so reordering stages keeps their tails and
        // envelopes.
        std::swap(stages[i], stages[found]);
      }
    } else {
      std::size_t free = kStageSlots;
      for (std::size_t q = i; q < kStageSlots; ++q) {
        if (stages[q].stage_id == 0) {
          free = q;
          break;
        }
      }
      if (free == kStageSlots) {
        free = i;  // cannot happen: freed duplicates leave room for every stage
      }
      if (free != i) {
        // The rotation brings the free slot to i and moves those between up by one, keeping their
        // order: slots 5, 6, free become free, 5, 6.
        std::rotate(stages.begin() + static_cast<std::ptrdiff_t>(i), stages.begin() + static_cast<std::ptrdiff_t>(free),
                    stages.begin() + static_cast<std::ptrdiff_t>(free) + 1);
      }
      stages[i].stage_id = stage.stage_id;
      stages[i].kind = cleared_kind(stage.kind);
      stages[i].amp.vacate();
    }
    if (stage.bypassed()) {
      // The slot keeps its id while bypassed but loses its state, so no old tail comes back when
      // the stage is enabled again.
      stages[i].kind = cleared_kind(stage.kind);
      if (stage.kind == StageKind::NeuralAmp) {
        stages[i].amp.vacate();
      }
    }
  }
  for (std::size_t p = n; p < kStageSlots; ++p) {
    if (stages[p].stage_id != 0) {
      stages[p].free();
    }
  }
  slot.stage_count = n;
}

void EffectBusPool::adopt(const mixer::RenderProgram& program) noexcept {
  ++adoptions_;
  telemetry_.follow_layout(program.layout_ids[mixer::kTelemetryLayout]);
  const std::span<const EffectBus> buses = program_buses(program);
  const std::size_t count = buses.size();
  for (std::size_t j = 0; j < count; ++j) {
    if (buses[j].bus_key == 0) {
      continue;
    }
    // Any position: a bus that now comes later (one was opened ahead of it) keeps its
    // slot. A slot ahead of j that already serves its own bus stays there.
    for (std::size_t k = 0; k < kBusSlots; ++k) {
      // This matters when two buses carry the same key: the second must not pull the slot away
      // from the first.
      if (k < j && slots_[k]->bus_key == buses[k].bus_key) {
        continue;
      }
      if (slots_[k]->bus_key == buses[j].bus_key) {
        // With slots A, B and buses X, A, B, the swaps for A and then B lead to free, A, B: both
        // keep their state and X gets the free slot.
        std::swap(slots_[j], slots_[k]);
        break;
      }
    }
  }
  // This runs only after the swaps are done: adopt_bus frees the stages of a slot whose key
  // differs, which would destroy state that a later bus still needs.
  for (std::size_t i = 0; i < count; ++i) {
    adopt_bus(*slots_[i], buses[i]);
  }
  for (std::size_t i = count; i < kBusSlots; ++i) {
    EffectBusSlot& slot = *slots_[i];
    if (slot.bus_key != 0 || slot.stage_count != 0) {
      for (StageSlot& stage : slot.stages) {
        stage.free();
      }
      slot.bus_key = 0;
      slot.stage_count = 0;
    }
  }

  std::size_t amp_count = 0;
  std::size_t cab_count = 0;
  for (const EffectBus& bus : buses) {
    const std::size_t n = stage_count(bus);
    for (std::size_t s = 0; s < n; ++s) {
      const EffectStage& stage = bus.stages[s];
      if (stage.kind != StageKind::NeuralAmp) {
        continue;
      }
      if (stage.amp() == nullptr) {
        // Stages that share an id share one claimed voice, so it is reset only when no other stage
        // with this id still has an amp.
        const bool live_twin = std::ranges::any_of(bus.stages, [&stage](const EffectStage& other) {
          return other.kind == StageKind::NeuralAmp && other.stage_id == stage.stage_id && other.amp() != nullptr;
        });
        if (!live_twin) {
          if (amp_pool::AmpVoice* voice = amp_pool_->claimed({bus.bus_key, stage.stage_id})) {
            voice->reset();
          }
        }
        continue;
      }
      // The lists hold 32 times 16 keys and both loops are capped at those limits, so the counts
      // cannot run past the end. A stage with an amp is listed for a cabinet convolver; it joins
      // the amp list only when its binding has a model core.
      cab_keys_[cab_count++] = {bus.bus_key, stage.stage_id};
      const bool core = std::ranges::any_of(bus.amp_bindings, [&stage](const effect_bus_spec::AmpStageBinding& b) {
        return b.stage_id == stage.stage_id && b.model_core;
      });
      if (core) {
        amp_keys_[amp_count++] = {bus.bus_key, stage.stage_id};
      }
    }
  }
  buffers_->adopt(buses);
  // The keys stay in the member arrays after this call, so these counts tell which of them belong
  // to the current program.
  amp_count_ = amp_count;
  cab_count_ = cab_count;
  amp_pool_->adopt_program(std::span(amp_keys_).first(amp_count));
  if (convolvers_) {
    convolvers_->adopt_program(std::span(cab_keys_).first(cab_count));
  }
}

void EffectBusPool::reset() noexcept {
  ++resets_;
  for (auto& slot : slots_) {
    clear_stage_state(*slot);
  }
  buffers_->clear_owned();
  for (amp_pool::AmpPoolEntry& entry : amp_pool_->entries()) {
    // Unclaimed voices are skipped, and the claims themselves are not changed, so playback goes on
    // with the same voices.
    if (entry.claim.bus_key != 0 || entry.claim.stage_id != 0) {
      entry.voice.reset();
    }
  }
  if (convolvers_) {
    for (const cab_convolvers::ConvolverEntry& entry : convolvers_->entries()) {
      // A claimed entry may have no convolver yet, hence the second test.
      if ((entry.claim.bus_key != 0 || entry.claim.stage_id != 0) && entry.convolver) {
        entry.convolver->reset();
      }
    }
  }
  telemetry_.clear();
}

}  // namespace tarvik_engine_host::effect_bus
