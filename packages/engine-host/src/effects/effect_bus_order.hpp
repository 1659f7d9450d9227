// Planning the effect buses of one derivation: which tracks run an effect chain on a bus
// of their own, which mix-graph buses (and the master) are rendered as real effect buses
// ("materialised"), and the routes and meter taps of a track's signal given those
// choices.
//
// Stand-in until the effects land: the planner compiles no chain and materialises no
// bus, so every question about chains answers "none" and every request for a bus is
// refused without a line. The route helpers that need no chain (track routes, widths,
// collapsed lane taps) are complete. Derivation calls the planner exactly as it will
// call the real one.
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

// One input of an effect bus: the signal enters bus row `row` through `matrix`.
struct BusRow {
  std::size_t row = 0;
  MixMatrix matrix;
};

// Per track id: whether the track's material in the window includes mono and stereo.
struct TrackWidth {
  bool mono = false;
  bool stereo = false;
};
using TrackWidths = std::map<std::string, TrackWidth, std::less<>>;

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

// Connection thread: per track id, the widths of its clips that overlap the window
// (audio clips by their source's channel count, MIDI clips as stereo).
TrackWidths scan_widths(const payload::Payload& session, const SourceLookup& sources,
                        const RenderWindow& window);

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

// A track whose chain output has a known width: its route and taps after the chain.
struct FoldedBus {
  InstrumentRoute route;
  std::vector<LevelTap> track_taps;
  std::vector<LevelTap> send_taps;
  std::vector<mix_routes::BusInput> inputs;
};

// Connection thread: the folded route of track `id` for a chain output of width `mono`.
std::optional<FoldedBus> folded_bus(const mix_graph::MixGraph& graph, const std::vector<bool>& materialized,
                                    std::string_view id, const MeterSlots& slots, double pan, double gain,
                                    bool mono);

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

// A monitored input recorded on a carrying bus row.
struct MonitorInput {
  std::uint8_t left_channel = 0;
  bool stereo = true;
  std::uint8_t right_channel = 1;
  MixMatrix matrix;
  float gain = 1.0f;
};

struct PlannerCapacities {
  std::size_t source_buses = 16;
  std::size_t materialized_buses = 16;
  std::size_t stages_per_chain = 8;
  std::size_t carriers = 16;
  std::size_t monitor_carriers = 16;
};

// What `finish` returns besides the buses; handed to the amp and cabinet residences.
struct PlannerNames {
  std::vector<std::string> amp_stages;
  bool operator==(const PlannerNames&) const = default;
};
struct PlannerPairs {
  std::vector<std::pair<std::string, std::string>> cabinet_stages;
  bool operator==(const PlannerPairs&) const = default;
};

struct Finished {
  std::vector<mixer::EffectBus> buses;
  PlannerNames names;
  PlannerPairs pairs;
};

class EffectBusPlanner {
 public:
  // Connection thread: resolves the effect chains of `tracks` for one derivation.
  static EffectBusPlanner compile(std::span<const payload::Payload> tracks,
                                  const mix_graph::LiveValues& overlay, std::uint32_t device_rate, bool quiet,
                                  const PlannerCapacities& capacities, double tempo_bpm);

  bool has_chain(std::string_view track_id) const;
  // True when a bus or the master track has a chain (materialisation is then planned).
  bool has_bus_chain() const noexcept { return false; }
  // The signal width after the track's chain (the input width when it has none).
  bool fold_mono(std::string_view track_id, bool mono) const;
  // Opens the materialised buses; one flag per graph node.
  std::vector<bool> materialize(const mix_graph::MixGraph& graph, const MeterSlots& slots);
  // Row index and width flag of an opened materialised bus.
  std::optional<std::pair<std::size_t, bool>> materialized_entry(std::string_view bus_name) const;

  std::optional<std::size_t> bus_for(std::string_view track_id, bool mono, const InstrumentRoute& route,
                                     std::vector<LevelTap> taps, std::vector<LevelTap> send_taps,
                                     std::vector<BusRow> inputs);
  std::optional<std::size_t> carrier_for(std::string_view track_id, const InstrumentRoute& route,
                                         std::vector<LevelTap> taps, std::vector<LevelTap> send_taps,
                                         std::vector<BusRow> inputs);
  std::optional<std::size_t> monitor_carrier_for(std::string_view track_id, bool mono,
                                                 const InstrumentRoute& route, std::vector<LevelTap> taps,
                                                 std::vector<LevelTap> send_taps, std::vector<BusRow> inputs,
                                                 const MonitorInput& input);
  // Records the monitored input on a bus row that runs the track's own chain.
  void push_monitor(std::size_t row, const MonitorInput& input);
  // Appends a clip to bus row `row` (out of range: dropped).
  void push_clip(std::size_t row, placed_clip::PlacedClip clip);
  void push_contribution(std::size_t row, placed_clip::PlacedClip clip);
  // Appends instrument lane `lane` to the lanes bus `row` renders.
  void push_lane(std::size_t row, std::size_t lane);

  Finished finish();

 private:
  std::vector<mixer::EffectBus> buses_;
};

}  // namespace tarvik_engine_host::effect_bus_order
