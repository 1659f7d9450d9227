// Planning the effect buses of one render program: which tracks run their chain on a
// source bus of their own (keyed by track id and input width), which bus and master
// tracks become materialized buses, the caps on buses, pooled buffers, neural amp stages,
// model cores and convolvers, and the amp stage bindings. A planner lives for one program
// derivation on the connection thread; what it returns is immutable once published.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "effect_bus_order.hpp"
#include "effect_bus_spec.hpp"
#include "effect_chain.hpp"
#include "mix_graph.hpp"
#include "payload.hpp"
#include "placed_clip.hpp"

namespace tarvik_engine_host::effect_bus_plan {

using effect_bus_spec::AmpStageBinding;
using effect_bus_spec::BusOutput;
using effect_bus_spec::DirectRoute;
using effect_bus_spec::EffectBus;
using effect_bus_spec::MeterTap;
using effect_bus_spec::MonitorFold;
using effect_chain::AmpStageModel;
using effect_chain::EffectChainSpec;
using effect_chain::EffectStage;

// The fixed number of neural amp stages that may run a model core.
inline constexpr std::uint64_t kModelCoreCap = 3;

// Any thread: SipHash-1-3 (zero keys) over name, 0xFF and the flag byte.
std::uint64_t bus_key(std::string_view name, std::uint8_t flag);

// One bus as the planner holds it.
struct EffectBusPlan {
  std::optional<MonitorFold> monitor;
  std::string name;
  std::vector<MeterTap> track_taps;
  std::vector<MeterTap> send_taps;
  std::vector<BusOutput> outputs;  // targets are materialized rows
  std::vector<EffectStage> stages;
  std::vector<AmpStageBinding> amp_bindings;
  std::vector<AmpStageModel> amp_models;
  std::vector<placed_clip::PlacedClip> clips;
  std::vector<std::uint64_t> instrument_slots;
  std::uint64_t bus_key = 0;
  DirectRoute direct;
  bool mono = false;
};

// Connection thread: bypasses every live neural amp stage whose stage id an earlier live
// neural amp stage of the bus already has, with a model or without (the first occurrence
// keeps running). `unbound_ids` (effect ids without a model) name a duplicate no model
// names in the line.
void reject_duplicate_amps(EffectBusPlan& plan, std::span<const std::string> unbound_ids, bool report);

enum class AmpPass : std::uint8_t { WithModel, WithoutModel };

// Connection thread: counts the bus's live amp stages of this pass against `cap`; the
// first kModelCoreCap with a model get a model core, later ones are unbound; stages past
// the cap are bypassed.
void finalize_plan_amps(EffectBusPlan& plan, AmpPass pass, std::uint64_t cap, std::uint64_t& counter,
                        std::vector<std::string>& unbound_amps, bool report);

// Connection thread: the bindings of a bus's amp models whose own stage is live, and the
// effect ids left without one.
std::pair<std::vector<AmpStageBinding>, std::vector<std::string>> bindings_for(
    const std::vector<EffectStage>& stages, std::vector<AmpStageModel> models);

// The width of a signal after `chain` when it enters with width `mono`: a reverb or a
// ping-pong delay makes it stereo, a neural amp mono; bypassed stages count.
bool chain_fold_mono(const EffectChainSpec& chain, bool mono);

// Which bus and master tracks are materialized, in order, with their input widths.
struct MaterializedPlan {
  std::vector<std::pair<std::string, bool>> selected;  // (track id, input mono)
  std::vector<std::pair<std::string, bool>> overflow;  // (track id, is master)
};

using ChainMap = std::unordered_map<std::string, EffectChainSpec>;

// Which tracks carry mono and which stereo clips.
struct TrackWidths {
  std::vector<std::pair<std::string, bool>> order;                      // (track id, mono), first seen
  std::unordered_map<std::string, std::pair<bool, bool>> widths;        // (has mono, has stereo)

  // Sets the track's flag for this width; a newly set flag appends (track, mono) to order.
  void record(std::string_view track_id, bool mono);
  // The track's one recorded width (true: mono), none without exactly one.
  std::optional<bool> recorded(std::string_view track_id) const;
};

// Connection thread: the widths of the audio clips that count (usable pan, a source
// registered at `rate`, valid frames, overlapping `window`); when any clip is stereo, a
// track with a stereo clip is stereo for all its clips.
TrackWidths scan_widths(const payload::Payload& session, const effect_bus_order::SourceLookup& sources,
                        const mix_graph::LiveValues& overlay, std::uint32_t rate,
                        const effect_bus_order::RenderWindow& window);

// Connection thread: the bus and master tracks to materialize, in feed order (Kahn's
// order over the kept destinations, lowest index first; a cycle keeps kept order), with
// their input widths. `lanes` are the instrument tracks with a usable pan, `monitored`
// the monitored inputs (track id, mono).
MaterializedPlan plan_materialized(const mix_graph::MixGraph& graph, const ChainMap& bus_chains,
                                   const ChainMap& track_chains, const TrackWidths& widths,
                                   std::span<const std::string> lanes,
                                   std::span<const std::pair<std::string, bool>> monitored,
                                   std::uint64_t materialized_cap, std::uint64_t source_cap);

// How a track without a bus of its own reaches the mix, for one signal width.
struct FoldedRoute {
  std::vector<MeterTap> track_taps;
  std::vector<MeterTap> send_taps;
  DirectRoute direct;
  std::vector<mix_routes::BusInput> bus_inputs;
};

// Connection thread: the folded route of `track_id`: through the mix graph when `routed`,
// else by the flat pan law (level = gain).
FoldedRoute folded_bus(const mix_graph::MixGraph& graph, const std::vector<bool>& flags, bool routed,
                       std::string_view track_id, const effect_bus_order::MeterSlots& slots, double pan, double gain,
                       bool mono);

struct Finished {
  std::vector<EffectBus> buses;  // source buses, then materialized buses
  std::vector<std::string> unbound_amps;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cab_bypassed;  // (bus key, stage id)
};

class EffectBusPlanner {
 public:
  // Connection thread: resolves the chains of `tracks` (the mirror's "tracks").
  static EffectBusPlanner compile(std::span<const payload::Payload> tracks, const mix_graph::LiveValues& overlay,
                                  std::uint32_t rate, bool quiet, std::uint64_t source_cap,
                                  std::uint64_t materialized_cap, std::uint64_t buffer_cap, double bpm,
                                  std::uint64_t amp_cap, std::uint64_t convolver_cap);

  // Opens the materialized buses `plan` selected; one flag per graph node.
  std::vector<bool> materialize(const mix_graph::MixGraph& graph, const MaterializedPlan& plan,
                                const effect_bus_order::MeterSlots& slots);

  // The source bus (track, mono) that runs the track's chain; none when the track has no
  // chain or the source cap stops it.
  std::optional<std::uint64_t> bus_for(std::string_view track_id, bool mono, const DirectRoute& direct,
                                       std::vector<MeterTap> track_taps, std::vector<MeterTap> send_taps,
                                       std::vector<BusOutput> outputs);
  // The stage-less source bus (track, stereo) that carries an instrument lane.
  std::optional<std::uint64_t> carrier_for(std::string_view track_id, const DirectRoute& direct,
                                           std::vector<MeterTap> track_taps, std::vector<MeterTap> send_taps,
                                           std::vector<BusOutput> outputs);
  // The stage-less source bus (track, mono) that carries a monitored input.
  std::optional<std::uint64_t> monitor_carrier_for(std::string_view track_id, bool mono, const DirectRoute& direct,
                                                   std::vector<MeterTap> track_taps, std::vector<MeterTap> send_taps,
                                                   std::vector<BusOutput> outputs);

  // Appends a clip to a source bus / materialized bus; a row past the list drops it.
  void push_clip(std::uint64_t row, placed_clip::PlacedClip clip);
  void push_contribution(std::uint64_t row, placed_clip::PlacedClip clip);
  // Appends an instrument instance slot to a source bus; writes a source bus's monitor.
  void push_instrument_slot(std::uint64_t row, std::uint64_t slot);
  void set_monitor(std::uint64_t row, const MonitorFold& monitor);

  // (row, mono) of the materialized bus `name`; (materialized count, none) when absent.
  std::pair<std::uint64_t, std::optional<bool>> materialized_entry(std::string_view name) const;
  // The width after the track's chain (`mono` without one); whether it has a chain.
  bool fold_mono(std::string_view track_id, bool mono) const;
  bool has_chain(std::string_view track_id) const;

  const ChainMap& track_chains() const noexcept { return track_chains_; }
  const ChainMap& bus_chains() const noexcept { return bus_chains_; }
  const std::vector<std::pair<std::pair<std::string, bool>, EffectBusPlan>>& source_buses() const noexcept {
    return source_buses_;
  }
  std::uint64_t buffers_claimed() const noexcept { return buffers_claimed_; }

  // Consumes the planner: amp passes, convolvers and bindings, then the program's buses.
  Finished finish() &&;

 private:
  struct Materialized {
    std::string name;
    bool mono = false;
    EffectBusPlan plan;
  };

  void line(const std::string& message) const;
  bool was_reported(std::string_view name) const;
  void unbind_chain(const EffectChainSpec& chain);
  void claim_buffers(std::vector<EffectStage>& stages, std::string_view track_id);
  void claim_convolvers(std::vector<EffectStage>& stages, std::string_view name, std::uint64_t key);
  std::optional<std::uint64_t> find_source(std::string_view track_id, bool mono) const;
  std::uint64_t open(std::string_view track_id, bool mono, std::vector<EffectStage> stages,
                     std::vector<AmpStageModel> models, const DirectRoute& direct, std::vector<MeterTap> track_taps,
                     std::vector<MeterTap> send_taps, std::vector<BusOutput> outputs);

  std::vector<std::pair<std::pair<std::string, bool>, EffectBusPlan>> source_buses_;
  std::vector<Materialized> materialized_;
  std::vector<std::string> reported_;
  std::vector<std::string> unbound_amps_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cab_bypassed_;
  ChainMap track_chains_;
  ChainMap bus_chains_;
  std::uint64_t source_cap_ = 0;
  std::uint64_t materialized_cap_ = 0;
  std::uint64_t buffer_cap_ = 0;
  std::uint64_t buffers_claimed_ = 0;
  std::uint64_t amp_cap_ = 0;
  std::uint64_t amp_stages_ = 0;
  std::uint64_t convolver_cap_ = 0;
  std::uint64_t convolvers_claimed_ = 0;
  bool report_ = true;
};

}  // namespace tarvik_engine_host::effect_bus_plan
