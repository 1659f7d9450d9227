/*
 * Builds the effect buses of one derivation and shares out the limited pools of buses, delay and
 * reverb buffers, amp stages and convolvers among them. compile resolves each track's chain,
 * materialize plans the selected mix buses, and bus_for and the two carrier methods open source
 * rows that the push methods and set_monitor then fill. Buffers are claimed as each bus is
 * planned, so earlier calls win; amps and convolvers wait for finish, which sees all plans
 * together and turns them into the final bus list. A stage or bus that finds its pool full is
 * bypassed or refused with a diagnostic line, and the ids of amps that lose out collect in one
 * shared list.
 */
#include "effect_bus_plan.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "diag.hpp"
#include "effect_telemetry_layout.hpp"
#include "saturate.hpp"
#include "siphash.hpp"

namespace tarvik_engine_host::effect_bus_plan {

namespace {

using effect_chain::StageKind;

// Integral parts print as decimal numbers, which includes bool and char; everything else must
// convert to std::string_view.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  const auto add = [&out](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += std::string_view(part);
    }
  };
  (add(parts), ...);
  return out;
}

void write(bool report, const std::string& message) {
  if (report) {
    tarvik_common::diag::engine_line(message);
  }
}

// The stage the i-th model belongs to: the one at its position, when that stage has the
// model's stage id.
EffectStage* paired_stage(std::vector<EffectStage>& stages, const std::vector<AmpStageModel>& models,
                          std::size_t i) {
  const AmpStageModel& model = models[i];
  // The range test comes first so that an index past the end gives nullptr instead of a read
  // outside the vector.
  if (model.stage_index >= stages.size() || stages[model.stage_index].stage_id != model.stage_id) {
    return nullptr;
  }
  return &stages[model.stage_index];
}

// Accepts nullptr so that the result of paired_stage can be passed straight in.
bool live_amp(const EffectStage* stage) {
  return stage != nullptr && stage->kind == StageKind::NeuralAmp && !stage->bypassed();
}

}  // namespace

// Hashes the name, a 0xFF byte and the flag. 0xFF cannot occur in UTF-8 text, so it marks where
// such a name ends. The planner passes the bus width as the flag, 1 for mono and 0 for stereo,
// which gives the two rows of one track different hash inputs.
std::uint64_t bus_key(std::string_view name, std::uint8_t flag) {
  std::string bytes(name);
  bytes.push_back(static_cast<char>(0xFF));
  bytes.push_back(static_cast<char>(flag));
  return siphash::siphash13(bytes);
}

// Has to run before finalize_plan_amps: a duplicate that is already bypassed is no longer live
// there and so uses up no place under the amp cap.
void reject_duplicate_amps(EffectBusPlan& plan, std::span<const std::string> unbound_ids, bool report) {
  // Stages, not models: a stage without a model (its params unreadable) would otherwise
  // share the other's amp voice, convolver and cabinet entry.
  std::vector<std::uint64_t> seen;
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    EffectStage& stage = plan.stages[s];
    // A stage that is already bypassed does not reserve its id, so a live stage after it with the
    // same id counts as the first occurrence.
    if (!live_amp(&stage)) {
      continue;
    }
    if (std::ranges::find(seen, stage.stage_id) == seen.end()) {
      seen.push_back(stage.stage_id);
      continue;
    }
    stage.bypass();
    // One stage id comes from one effect id: the stage's own model names it, else any
    // model or unbound effect id of that stage id.
    std::string_view effect_id;
    for (const AmpStageModel& model : plan.amp_models) {
      // The first model with this stage id supplies a provisional name, and a model sitting at
      // this very position replaces it.
      if (model.stage_id == stage.stage_id && (effect_id.empty() || model.stage_index == s)) {
        effect_id = model.effect_id;
      }
    }
    if (effect_id.empty()) {
      // With no model to name the stage, the ids already known as unbound are hashed again until
      // one gives the same stage id. If none does, the message goes out with an empty name.
      const auto named = std::ranges::find_if(unbound_ids, [&stage](const std::string& id) {
        return effect_chain::stage_id(id, StageKind::NeuralAmp, 0) == stage.stage_id;
      });
      if (named != unbound_ids.end()) {
        effect_id = *named;
      }
    }
    write(report,
          cat("", plan.name, " has a later neural amp ", effect_id, " sharing stage id ", stage.stage_id,
              "; the duplicate stage is bypassed and the first occurrence keeps running (#4428)"));
  }
}

// Handles one plan in one pass. `counter` is shared by all plans and both passes, so the order of
// calls decides who gets the places: with a cap of 2, the live amps that arrive at counts 0 and 1
// stay and the next one is bypassed.
void finalize_plan_amps(EffectBusPlan& plan, AmpPass pass, std::uint64_t cap, std::uint64_t& counter,
                        std::vector<std::string>& unbound_amps, bool report) {
  for (std::size_t i = 0; i < plan.amp_models.size(); ++i) {
    AmpStageModel& model = plan.amp_models[i];
    // Lets through only models with a model id in the WithModel pass, and only those without one
    // in the other pass.
    if (model.model_id.empty() != (pass == AmpPass::WithoutModel)) {
      continue;
    }
    EffectStage* stage = paired_stage(plan.stages, plan.amp_models, i);
    if (!live_amp(stage)) {
      continue;
    }
    const std::uint64_t n = counter;
    if (n < cap) {
      counter = n + 1;
      if (pass == AmpPass::WithModel) {
        // The same count is held against the core cap. That works because the WithModel pass runs
        // first, so up to here only amps that want a model core have been counted.
        if (n < kModelCoreCap) {
          model.model_core = true;
        } else {
          // The id is recorded here because the stage stays live, and bindings_for will therefore
          // still bind it, with model_core false, and not list it as unbound.
          unbound_amps.push_back(model.effect_id);
          write(report, cat("", plan.name, " neural amp ", model.effect_id, " is past the ",
                            kModelCoreCap,
                            "-core NAM model cap; its analog and cabinet DSP keep running without a model core "
                            "(#4512)"));
        }
      }
    } else {
      // No id is recorded in this branch: the stage is no longer live, so bindings_for puts its
      // effect id on the unbound list.
      stage->bypass();
      write(report, cat("", plan.name, " neural amp ", model.effect_id, " is past the ", cap,
                        "-stage amp cap; the whole stage is bypassed and the rest of its chain still runs (#4512)"));
    }
  }
}

// Splits the models into bindings and the effect ids left unbound. The models are taken by value
// because their strings are moved into the results. Liveness is read from the stages as they
// stand, so this has to follow every step that can bypass a whole amp stage.
std::pair<std::vector<AmpStageBinding>, std::vector<std::string>> bindings_for(const std::vector<EffectStage>& stages,
                                                                               std::vector<AmpStageModel> models) {
  std::pair<std::vector<AmpStageBinding>, std::vector<std::string>> out;
  std::vector<std::uint64_t> bound;
  for (AmpStageModel& model : models) {
    const std::uint64_t s = model.stage_id;
    const bool own_stage_live = model.stage_index < stages.size() &&
                                stages[model.stage_index].stage_id == s &&
                                live_amp(&stages[model.stage_index]);
    // Only the first model of a stage id on a live stage is bound; a repeat goes to the unbound
    // list.
    if (own_stage_live && std::ranges::find(bound, s) == bound.end()) {
      bound.push_back(s);
      // A live amp with neither a model nor a cabinet id lands in neither list: it has nothing to
      // bind, yet its stage keeps running.
      if (!model.model_id.empty() || !model.cab_ir_id.empty()) {
        out.first.push_back(AmpStageBinding{std::move(model.effect_id), std::move(model.model_id),
                                            std::move(model.cab_ir_id), s, nullptr, nullptr, model.model_core});
      }
    } else {
      out.second.push_back(std::move(model.effect_id));
    }
  }
  return out;
}

// Gives the width at the end of the chain. The last stage that sets a width decides: a mono signal
// through an amp and then a reverb ends stereo, while a reverb followed by an amp ends mono. Other
// stages, including a delay without ping-pong, pass the width on unchanged.
bool chain_fold_mono(const EffectChainSpec& chain, bool mono) {
  for (const EffectStage& stage : chain.stages) {
    if (stage.kind == StageKind::Reverb || (stage.kind == StageKind::Delay && stage.ping_pong)) {
      mono = false;
    } else if (stage.kind == StageKind::NeuralAmp) {
      mono = true;
    }
  }
  return mono;
}

// Stores the caps and resolves the chains, but claims nothing yet. The planner reports problems
// unless `quiet` is set.
EffectBusPlanner EffectBusPlanner::compile(std::span<const payload::Payload> tracks,
                                           const mix_graph::LiveValues& overlay, std::uint32_t rate, bool quiet,
                                           std::uint64_t source_cap, std::uint64_t materialized_cap,
                                           std::uint64_t buffer_cap, double bpm, std::uint64_t amp_cap,
                                           std::uint64_t convolver_cap) {
  EffectBusPlanner planner;
  planner.source_cap_ = source_cap;
  planner.materialized_cap_ = materialized_cap;
  planner.buffer_cap_ = buffer_cap;
  planner.amp_cap_ = amp_cap;
  planner.convolver_cap_ = convolver_cap;
  planner.report_ = !quiet;
  auto ids = effect_telemetry_layout::effect_telemetry_ids(tracks);
  // Cut before any chain is resolved, so resolve_track_chain is handed no more ids than there are
  // telemetry slots.
  if (ids.size() > effect_telemetry_layout::kTelemetrySlots) {
    ids.resize(effect_telemetry_layout::kTelemetrySlots);
  }
  for (const payload::Payload& track : tracks) {
    const payload::Payload* id_member = track.is_object() ? track.get("id") : nullptr;
    const std::string* id = id_member == nullptr ? nullptr : id_member->as_string();
    // The first entry with a chain wins for a repeated id. An entry without a chain is not stored,
    // so a later one with the same id can still supply it.
    if (id == nullptr || planner.track_chains_.contains(*id) || planner.bus_chains_.contains(*id)) {
      continue;
    }
    auto chain = effect_chain::resolve_track_chain(track, overlay, *id, rate, quiet, ids, bpm);
    if (!chain) {
      continue;
    }
    const payload::Payload* kind_member = track.get("kind");
    const std::string* kind = kind_member == nullptr ? nullptr : kind_member->as_string();
    // The kind decides which lookup finds the chain later: materialize reads the bus map, while
    // bus_for, fold_mono and has_chain read the track map. A missing or non-string kind counts as
    // a track.
    const bool bus = kind != nullptr && (*kind == "master" || *kind == "bus");
    (bus ? planner.bus_chains_ : planner.track_chains_).emplace(*id, std::move(*chain));
  }
  return planner;
}

void EffectBusPlanner::line(const std::string& message) const { write(report_, message); }

// One list serves tracks and buses alike, so a name that is past a bus cap is reported once
// however often it is asked for again.
bool EffectBusPlanner::was_reported(std::string_view name) const {
  return std::ranges::find(reported_, name) != reported_.end();
}

// For a chain that is refused as a whole: its amps never reach bindings_for, so their ids have to
// be recorded here, along with those that were unbound from the start.
void EffectBusPlanner::unbind_chain(const EffectChainSpec& chain) {
  for (const AmpStageModel& model : chain.amp_models) {
    unbound_amps_.push_back(model.effect_id);
  }
  unbound_amps_.insert(unbound_amps_.end(), chain.unbound_amps.begin(), chain.unbound_amps.end());
}

// Gives each live delay or reverb one place in a pool shared by all buses. With one place left, a
// delay followed by a reverb keeps the delay and bypasses the reverb. It changes the plan's own
// copy of the stages, so the resolved chain stays intact for a row of the other width, which makes
// its own claims.
void EffectBusPlanner::claim_buffers(std::vector<EffectStage>& stages, std::string_view track_id) {
  std::vector<std::uint64_t> seen;
  for (EffectStage& stage : stages) {
    if ((stage.kind != StageKind::Delay && stage.kind != StageKind::Reverb) || stage.bypassed()) {
      continue;
    }
    const std::string_view kind = effect_chain::kind_name(stage.kind);
    // Ids are compared within this chain only, and a delay and a reverb with the same id clash
    // too. The later stage is bypassed without using a place in the pool.
    if (std::ranges::find(seen, stage.stage_id) != seen.end()) {
      line(cat("track ", track_id, " has two buffered ", kind,
               " stages sharing one id; the later one is bypassed and the rest of its chain still runs (#4087)"));
      stage.bypass();
      continue;
    }
    seen.push_back(stage.stage_id);
    if (buffers_claimed_ < buffer_cap_) {
      ++buffers_claimed_;
    } else {
      line(cat("track ", track_id, " has a ", kind, " stage past the ", buffer_cap_,
               "-buffer effect pool; it is bypassed and the rest of its chain still runs (#4087)"));
      stage.bypass();
    }
  }
}

// Every amp still live takes one place, whether or not it names a cabinet. It must run after the
// amp caps have been applied, or amps about to be bypassed would use up places.
void EffectBusPlanner::claim_convolvers(std::vector<EffectStage>& stages, std::string_view name, std::uint64_t key) {
  std::vector<std::uint64_t> seen;
  for (EffectStage& stage : stages) {
    if (!live_amp(&stage)) {
      continue;
    }
    bool bypass_cab = false;
    if (std::ranges::find(seen, stage.stage_id) != seen.end()) {
      line(cat("track ", name,
               " has two convolving neural amp stages sharing one id; the later one's cabinet is bypassed and the "
               "rest of its chain still runs (#4416)"));
      bypass_cab = true;
    } else {
      seen.push_back(stage.stage_id);
      if (convolvers_claimed_ < convolver_cap_) {
        ++convolvers_claimed_;
      } else {
        line(cat("track ", name, " has a neural amp stage past the ", convolver_cap_,
                 "-entry convolver pool; its cabinet is bypassed and the rest of its chain still runs (#4416)"));
        bypass_cab = true;
      }
    }
    // Only the cabinet is switched off; the amp stays live and can still be bound. The bus key is
    // stored with the stage id because the mono and stereo rows of one track carry the same stage
    // ids.
    if (bypass_cab) {
      effect_chain::bypass_cab(*stage.amp());
      cab_bypassed_.emplace_back(key, stage.stage_id);
    }
  }
}

// Plans one bus for each selected entry, in the order of `plan.selected`. That order matters:
// outputs name their target by position in this list, and finish only adds an offset to it. The
// returned flags are the ones these routes were computed with, in the form track_routes expects.
std::vector<bool> EffectBusPlanner::materialize(const mix_graph::MixGraph& graph, const MaterializedPlan& plan,
                                                const effect_bus_order::MeterSlots& slots) {
  for (const auto& [name, is_master] : plan.overflow) {
    if (was_reported(name)) {
      continue;
    }
    line(cat("", is_master ? "master" : "bus", " ", name, " is past the ", materialized_cap_,
             "-bus materialized effect cap; its chain is not run and its material renders unfiltered (#4108)"));
    reported_.push_back(name);
    // A bus without a chain of its own has no amps to give up, so only the message applies to it.
    if (const auto it = bus_chains_.find(name); it != bus_chains_.end()) {
      unbind_chain(it->second);
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : plan.selected) {
    names.push_back(entry.first);
  }
  const std::vector<bool> flags = graph.materialized(names);
  for (const auto& [name, mono] : plan.selected) {
    EffectBusPlan bus;
    bus.name = name;
    bool width = mono;
    if (const auto it = bus_chains_.find(name); it != bus_chains_.end()) {
      // From here `width` is what leaves the chain and `mono` is what enters it. Routes and taps
      // are computed at the outgoing width, while the bus key and the plan's own mono flag keep
      // the incoming one.
      width = chain_fold_mono(it->second, mono);
      bus.stages = it->second.stages;
      bus.amp_models = it->second.amp_models;
      // Only ids that were unbound already are added; those of the copied models are sorted out by
      // bindings_for in finish.
      unbound_amps_.insert(unbound_amps_.end(), it->second.unbound_amps.begin(), it->second.unbound_amps.end());
    }
    claim_buffers(bus.stages, name);
    const auto d = graph.distribute_for(name, width, flags);
    const auto stage = graph.stage_for(name, width);
    // The bus meters its own signal only when the graph gives it a stage matrix and a slot exists
    // for its name.
    if (const auto slot = slots.track_slot(name); stage && slot) {
      bus.track_taps.push_back({*slot, *stage, 1.0F});
    }
    if (d) {
      for (const auto& tap : d->bus_taps) {
        if (const auto slot = slots.track_slot(tap.bus)) {
          bus.track_taps.push_back({*slot, tap.matrix, 1.0F});
        }
      }
      for (const auto& edge : d->send_edges) {
        if (const auto slot = slots.send_slot(edge.from, edge.to)) {
          // After a mono chain the send matrix is folded as well, so the send meter gets a matrix
          // made for a mono signal.
          bus.send_taps.push_back({*slot, width ? mix_matrix::mono_fold(edge.matrix) : edge.matrix, 1.0F});
        }
      }
      bus.outputs = effect_bus_order::bus_outputs(d->inputs, plan.selected);
      bus.direct = {d->master, 1.0F};
    } else {
      // Without a distribution the bus has no outputs, and a zero matrix at level 0 keeps its
      // direct route silent.
      bus.direct = {mix_matrix::MixMatrix::zero(), 0.0F};
    }
    bus.bus_key = bus_key(name, mono ? 1 : 0);
    bus.mono = mono;
    materialized_.push_back({name, mono, std::move(bus)});
  }
  return flags;
}

// The width is part of the identity: a track can own one mono and one stereo row, each with its
// own stages and clips.
std::optional<std::uint64_t> EffectBusPlanner::find_source(std::string_view track_id, bool mono) const {
  for (std::size_t i = 0; i < source_buses_.size(); ++i) {
    if (source_buses_[i].first.first == track_id && source_buses_[i].first.second == mono) {
      return i;
    }
  }
  return std::nullopt;
}

// Does not check the cap or look for an existing row; callers must do both first. The returned row
// stays valid because rows are only appended, and it is also the bus's index in the finished list,
// where source buses come first.
std::uint64_t EffectBusPlanner::open(std::string_view track_id, bool mono, std::vector<EffectStage> stages,
                                     std::vector<AmpStageModel> models, const DirectRoute& direct,
                                     std::vector<MeterTap> track_taps, std::vector<MeterTap> send_taps,
                                     std::vector<BusOutput> outputs) {
  // Claimed before the stages move into the plan, so a stage that gets no buffer is stored already
  // bypassed.
  claim_buffers(stages, track_id);
  EffectBusPlan bus;
  bus.name = std::string(track_id);
  bus.track_taps = std::move(track_taps);
  bus.send_taps = std::move(send_taps);
  bus.outputs = std::move(outputs);
  bus.stages = std::move(stages);
  bus.amp_models = std::move(models);
  bus.bus_key = bus_key(track_id, mono ? 1 : 0);
  bus.direct = direct;
  bus.mono = mono;
  const std::uint64_t row = source_buses_.size();
  source_buses_.emplace_back(std::pair(std::string(track_id), mono), std::move(bus));
  return row;
}

// Returns the row that runs the track's own chain. If the row exists already, the route, taps and
// outputs passed in are dropped and those of the first call stay. An empty result means either
// that the track has no chain or that the source cap is reached; has_chain tells the two apart.
std::optional<std::uint64_t> EffectBusPlanner::bus_for(std::string_view track_id, bool mono, const DirectRoute& direct,
                                                       std::vector<MeterTap> track_taps,
                                                       std::vector<MeterTap> send_taps,
                                                       std::vector<BusOutput> outputs) {
  if (const auto row = find_source(track_id, mono)) {
    return row;
  }
  const auto it = track_chains_.find(std::string(track_id));
  if (it == track_chains_.end()) {
    return std::nullopt;
  }
  if (source_buses_.size() < source_cap_) {
    unbound_amps_.insert(unbound_amps_.end(), it->second.unbound_amps.begin(), it->second.unbound_amps.end());
    // Stages and models are copied, not moved, since a request for the other width needs the same
    // chain again.
    return open(track_id, mono, it->second.stages, it->second.amp_models, direct, std::move(track_taps),
                std::move(send_taps), std::move(outputs));
  }
  if (!was_reported(track_id)) {
    line(cat("track ", track_id, " is past the ", source_cap_,
             "-bus source effect cap; it renders unfiltered on the direct path (#4086)"));
    reported_.emplace_back(track_id);
    unbind_chain(it->second);
  }
  return std::nullopt;
}

// Opens a stereo row with no stages, so an instrument lane can have bus outputs without a chain.
// It shares the source cap with effect rows and reuses a stereo row that bus_for opened for the
// same track.
std::optional<std::uint64_t> EffectBusPlanner::carrier_for(std::string_view track_id, const DirectRoute& direct,
                                                           std::vector<MeterTap> track_taps,
                                                           std::vector<MeterTap> send_taps,
                                                           std::vector<BusOutput> outputs) {
  if (const auto row = find_source(track_id, false)) {
    return row;
  }
  if (source_buses_.size() < source_cap_) {
    return open(track_id, false, {}, {}, direct, std::move(track_taps), std::move(send_taps), std::move(outputs));
  }
  // There is no chain to unbind here, so refusing a carrier adds nothing to the unbound amps.
  if (!was_reported(track_id)) {
    line(cat("the instrument lane on track ", track_id, " is past the ", source_cap_,
             "-bus source effect cap; it renders through its collapsed route and its send into an effected bus is "
             "unfiltered (#4108)"));
    reported_.emplace_back(track_id);
  }
  return std::nullopt;
}

// Works like carrier_for, except that the caller chooses the width, so a mono monitor and a stereo
// lane on one track get separate rows.
std::optional<std::uint64_t> EffectBusPlanner::monitor_carrier_for(std::string_view track_id, bool mono,
                                                                   const DirectRoute& direct,
                                                                   std::vector<MeterTap> track_taps,
                                                                   std::vector<MeterTap> send_taps,
                                                                   std::vector<BusOutput> outputs) {
  if (const auto row = find_source(track_id, mono)) {
    return row;
  }
  if (source_buses_.size() < source_cap_) {
    return open(track_id, mono, {}, {}, direct, std::move(track_taps), std::move(send_taps), std::move(outputs));
  }
  if (!was_reported(track_id)) {
    line(cat("the monitor on track ", track_id, " is past the ", source_cap_,
             "-bus source effect cap; it renders through its collapsed route, audible and unfiltered (#4447)"));
    reported_.emplace_back(track_id);
  }
  return std::nullopt;
}

void EffectBusPlanner::push_clip(std::uint64_t row, placed_clip::PlacedClip clip) {
  if (row < source_buses_.size()) {
    source_buses_[row].second.clips.push_back(std::move(clip));
  }
}

// The row is an index from materialized_entry, not a source row. Its "not found" value is one past
// the last row, so a clip for an unknown bus is dropped here.
void EffectBusPlanner::push_contribution(std::uint64_t row, placed_clip::PlacedClip clip) {
  if (row < materialized_.size()) {
    materialized_[row].plan.clips.push_back(std::move(clip));
  }
}

void EffectBusPlanner::push_instrument_slot(std::uint64_t row, std::uint64_t slot) {
  if (row < source_buses_.size()) {
    source_buses_[row].second.instrument_slots.push_back(slot);
  }
}

// Replaces any monitor set earlier on the row, whereas clips and instrument slots accumulate.
void EffectBusPlanner::set_monitor(std::uint64_t row, const MonitorFold& monitor) {
  if (row < source_buses_.size()) {
    source_buses_[row].second.monitor = monitor;
  }
}

std::pair<std::uint64_t, std::optional<bool>> EffectBusPlanner::materialized_entry(std::string_view name) const {
  for (std::size_t i = 0; i < materialized_.size(); ++i) {
    if (materialized_[i].name == name) {
      return {i, materialized_[i].mono};
    }
  }
  // The size serves as an index that push_contribution ignores, and the empty width tells the
  // caller that the bus is not materialised.
  return {materialized_.size(), std::nullopt};
}

// Looks only at track chains; for an id without one, such as a bus, the width comes back
// unchanged.
bool EffectBusPlanner::fold_mono(std::string_view track_id, bool mono) const {
  const auto it = track_chains_.find(std::string(track_id));
  return it == track_chains_.end() ? mono : chain_fold_mono(it->second, mono);
}

bool EffectBusPlanner::has_chain(std::string_view track_id) const {
  return track_chains_.contains(std::string(track_id));
}

// Settles the remaining pools and moves everything out, so the planner is spent afterwards.
// Duplicates go first, then the amp caps, then convolvers and bindings, because each step counts
// only the stages the previous ones left live.
Finished EffectBusPlanner::finish() && {
  // This order sets who is served first, not the order of the result. The pointers stay valid
  // because neither vector grows from here on.
  std::vector<EffectBusPlan*> order;  // materialized buses first, then source buses
  for (Materialized& m : materialized_) {
    order.push_back(&m.plan);
  }
  for (auto& entry : source_buses_) {
    order.push_back(&entry.second);
  }
  for (EffectBusPlan* plan : order) {
    reject_duplicate_amps(*plan, unbound_amps_, report_);
  }
  // The pass is the outer loop so that amps with a model are counted across all buses before any
  // amp without one. With an amp cap of 2, a plain amp on a materialised bus and two modelled amps
  // on source buses, the modelled ones take counts 0 and 1 and the plain one is bypassed.
  for (const AmpPass pass : {AmpPass::WithModel, AmpPass::WithoutModel}) {
    for (EffectBusPlan* plan : order) {
      finalize_plan_amps(*plan, pass, amp_cap_, amp_stages_, unbound_amps_, report_);
    }
  }
  for (EffectBusPlan* plan : order) {
    claim_convolvers(plan->stages, plan->name, plan->bus_key);
    auto [bindings, unbound] = bindings_for(plan->stages, std::move(plan->amp_models));
    plan->amp_bindings = std::move(bindings);
    unbound_amps_.insert(unbound_amps_.end(), std::make_move_iterator(unbound.begin()),
                         std::make_move_iterator(unbound.end()));
  }

  Finished out;
  const std::uint64_t sources = source_buses_.size();
  const auto emit = [&out, sources](EffectBusPlan& plan) {
    EffectBus bus;
    bus.monitor = plan.monitor;
    bus.clips = clip_lane::ClipLane(std::move(plan.clips));
    bus.track_taps = std::move(plan.track_taps);
    bus.send_taps = std::move(plan.send_taps);
    bus.outputs = std::move(plan.outputs);
    for (BusOutput& output : bus.outputs) {
      // Targets were positions among the materialised buses, which follow the source buses in the
      // result: with 3 source buses, target 1 becomes index 4.
      output.target = tarvik_common::saturate::add(output.target, sources);
    }
    bus.stages = std::move(plan.stages);
    bus.amp_bindings = std::move(plan.amp_bindings);
    bus.instrument_slots = std::move(plan.instrument_slots);
    bus.bus_key = plan.bus_key;
    bus.direct = plan.direct;
    bus.mono = plan.mono;
    out.buses.push_back(std::move(bus));
  };
  // Source buses come first so that the rows handed out by open remain correct indices, and the
  // offset added to the targets relies on the same order.
  for (auto& entry : source_buses_) {
    emit(entry.second);
  }
  for (Materialized& m : materialized_) {
    emit(m.plan);
  }
  out.unbound_amps = std::move(unbound_amps_);
  out.cab_bypassed = std::move(cab_bypassed_);
  return out;
}

}  // namespace tarvik_engine_host::effect_bus_plan
