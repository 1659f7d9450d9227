// The cabinet residence (connection thread, one per program installer): which amp stage
// of the installed program wants which cabinet impulse response, whether it is pending,
// loaded or refused, and the stage's publication slot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amp_stage_spec.hpp"
#include "cab_ir.hpp"
#include "cab_slot.hpp"
#include "convolution/prepare.hpp"
#include "residence_entries.hpp"
#include "resident_amp_assets.hpp"

namespace tarvik_engine_host::cab_link {

using amp_stage_spec::AmpStageKey;
using amp_stage_spec::Settled;

struct CabEntry {
  using State = residence_entries::EntryState;
  State state = State::Pending;
  std::optional<cab_ir::CabIrLoadRefusal> refusal;  // present when refused
  std::string effect_id;
  std::string cab_ir_id;
  std::shared_ptr<cab_stage::residence::CabIrSlot> slot;
  bool notified = false;
};

class CabResidence {
 public:
  explicit CabResidence(std::uint32_t rate) noexcept : rate_(rate) {}

  // Connection thread, before the program is published: binds every amp stage naming a
  // cabinet response (except those in `cab_bypassed`) to its entry's slot and sets the
  // stage's cabinet gain, layout and activity from what the slot holds; entries of stages
  // that left the program are removed.
  void bind(std::span<const amp_stage_spec::AmpBusRef> buses, std::span<const AmpStageKey> cab_bypassed);

  // Connection thread: loads every pending entry from the resident assets and publishes
  // it, or refuses it, with one notice per failure (none when `emit` is false). Does
  // nothing without an FFT plan.
  Settled settle(const resident_amp_assets::ResidentAmpAssets& store, const convolution::prepare::FftPlan* plan,
                 bool emit);

  // Connection thread, when the device rate changes: empties the map, raises the
  // generation floor past every removed slot's generation and records the rate.
  void clear(std::uint32_t rate);

  const CabEntry* entry(AmpStageKey key) const;
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t generation_floor() const noexcept { return generation_floor_; }
  std::uint32_t sample_rate() const noexcept { return rate_; }
  // Tests: the responses of removed entries still held here for the audio side.
  std::size_t orphaned() const noexcept { return orphans_.size(); }

 private:
  // A removed entry: the floor moves past its slot's generation, so a later slot for the
  // same stage never publishes a generation the stage has already seen, and its
  // responses are kept until the audio side lets go of them.
  void let_go(const CabEntry& entry);
  // Frees the kept responses nobody else holds any more.
  void release_unheld();

  std::map<AmpStageKey, CabEntry> entries_;
  std::uint64_t generation_floor_ = 0;
  std::uint32_t rate_;
  std::vector<cab_stage::residence::Item> orphans_;
};

}  // namespace tarvik_engine_host::cab_link
