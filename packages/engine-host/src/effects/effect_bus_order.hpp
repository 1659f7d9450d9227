// Planning the effect buses of one derivation: which tracks run an effect chain on a bus
// of their own, which mix-graph buses (and the master) are rendered as real effect buses
// ("materialised"), and the routes and meter taps of a track's signal given those
// choices.
//
// The planner itself is effect_bus_plan::EffectBusPlanner; this module holds the route
// helpers the derivation and the planner share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effect_bus_spec.hpp"
#include "mix_graph.hpp"
#include "mix_matrix.hpp"
#include "mixer.hpp"
#include "payload.hpp"
#include "placed_clip.hpp"

namespace tarvik_engine_host::effect_bus_order {

using mix_matrix::InstrumentRoute;
using mix_matrix::MixMatrix;
using mixer::LevelTap;

// Meter slot of each metered track id (track meters) or (track, bus) edge (send meters).
struct MeterSlots {
  std::map<std::string, std::uint16_t, std::less<>> tracks;
  std::map<std::pair<std::string, std::string>, std::uint16_t, std::less<>> sends;

  std::optional<std::uint16_t> track_slot(std::string_view id) const;
  std::optional<std::uint16_t> send_slot(std::string_view from, std::string_view to) const;
};

// The window of an offline render: (start frame, frame count); absent for a live
// connection (every clip counts).
using RenderWindow = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// How a source's registered samples are found: the source store's view for derivation.
struct ProgramSource {
  std::shared_ptr<const source_window::SourceWindow> window;
  double sample_rate = 0.0;
};
class SourceLookup {
 public:
  // Connection thread: the registered source `id`, or nullptr.
  virtual const ProgramSource* find(std::string_view id) const = 0;

 protected:
  ~SourceLookup() = default;
};

// A track's routes for one width, from MixGraph::distribute_for.
struct TrackRoutes {
  MixMatrix master;
  std::vector<placed_clip::MeterTap> track_taps;
  std::vector<placed_clip::MeterTap> send_taps;
  std::vector<mix_routes::BusInput> inputs;
};

// Per-derivation cache of track routes keyed by (track id, mono).
using RouteCache = std::map<std::pair<std::string, bool>, std::optional<TrackRoutes>, std::less<>>;

// Connection thread: the track's routes (nothing without a distribution).
const std::optional<TrackRoutes>& track_routes(const mix_graph::MixGraph& graph,
                                               const std::vector<bool>& materialized, RouteCache& cache,
                                               const MeterSlots& slots, std::string_view id, bool mono);

// Connection thread: the taps (level 1.0) of an instrument lane rendered on its plain
// route because no carrying bus was free.
std::vector<LevelTap> collapsed_lane_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                          std::string_view id);
// Connection thread: the same lane's send taps (level 1.0), one per metered send edge.
std::vector<LevelTap> collapsed_lane_send_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                               std::string_view id);

// Connection thread: the bus outputs of a materialized bus's inputs: each input whose bus
// is in `selected` feeds that position; a mono input into a stereo target reaches both
// channels (its right row copies the left). Level 1.0.
std::vector<effect_bus_spec::BusOutput> bus_outputs(const std::vector<mix_routes::BusInput>& inputs,
                                                    const std::vector<std::pair<std::string, bool>>& selected);

}  // namespace tarvik_engine_host::effect_bus_order
