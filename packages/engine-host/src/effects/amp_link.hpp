// The amp residence (connection thread, one per program installer): which neural amp
// stage of the installed program wants which model, whether that model is pending,
// loaded or refused, its loudness, and the stage's publication slot; and the listings
// from which the page learns which amp effects are ready.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amp_core.hpp"
#include "amp_residence.hpp"
#include "amp_stage_spec.hpp"
#include "residence_entries.hpp"
#include "resident_amp_assets.hpp"

namespace tarvik_engine_host::amp_link {

using amp_stage_spec::AmpStageKey;
using amp_stage_spec::Settled;
using tarvik_amp::amp_core::AmpModelRefusal;

// The normalisation offset's bound (dB): a file's declared loudness cannot push the
// output level past the output level's own range.
inline constexpr double kLoudnessOffsetLimit = 40.0;

struct AmpEntry {
  using State = residence_entries::EntryState;
  std::optional<double> loudness;
  std::string effect_id;
  std::string model_id;
  State state = State::Pending;
  std::optional<AmpModelRefusal> refusal;  // when refused
  double model_rate = 0.0;                 // when loaded
  std::shared_ptr<amp_residence::AmpModelSlot> slot;
  bool notified = false;
};

// An amp effect that is not ready: pending (no refusal) or refused.
struct UnpreparedAmpEffect {
  std::string effect_id;
  std::optional<AmpModelRefusal> refusal;
};
// An amp effect whose model is loaded, with the model's sample rate.
struct PreparedAmpEffect {
  std::string effect_id;
  double model_rate = 0.0;
};

class AmpResidence {
 public:
  explicit AmpResidence(std::uint32_t rate) noexcept : rate_(rate) {}

  // Connection thread, before the program is published: binds every stage that names a
  // model and has the model-core flag to its entry's slot and levels the gains of the
  // entry's stages by the model's loudness; entries of stages that left are removed.
  void bind(std::span<const amp_stage_spec::AmpBusRef> buses, std::span<const std::string> unbound_ids);
  // Connection thread: loads every pending entry's model from the resident assets into
  // its slot, or refuses it, with one notice per failure (none when `emit` is false).
  Settled settle(const resident_amp_assets::ResidentAmpAssets& store, bool emit);
  // Connection thread, when the device rate changes: empties the map and the unbound
  // list, raises the generation floor past every removed slot's generation and records
  // the rate.
  void clear(std::uint32_t rate);

  std::vector<UnpreparedAmpEffect> unprepared_effects() const;
  std::vector<PreparedAmpEffect> prepared_effects() const;

  const AmpEntry* entry(AmpStageKey key) const;
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t generation_floor() const noexcept { return generation_floor_; }
  std::uint32_t sample_rate() const noexcept { return rate_; }

 private:
  // A removed entry: the floor moves past its slot's generation. A voice keeps its seen
  // generation while its claim lasts, even across programs it never adopted, so a later
  // slot for the same stage must never publish a generation it has already seen.
  void let_go(const AmpEntry& entry);

  std::vector<std::string> unbound_;
  std::map<AmpStageKey, AmpEntry> entries_;
  std::uint64_t generation_floor_ = 0;
  std::uint32_t rate_;
};

// Connection thread: a stage's linear gains from its decibel settings, levelled by a
// model's loudness when its normalise flag is on; false (the stage keeping its gains)
// when the rate is 0 or the result is unusable.
bool level_stage(amp_stage_spec::AmpStageSettings& settings, std::optional<double> loudness, std::uint32_t rate);

}  // namespace tarvik_engine_host::amp_link
