#include "effect_bus_order.hpp"

#include <limits>

#include "saturate.hpp"
#include "session_document.hpp"

namespace tarvik_engine_host::effect_bus_order {

namespace {

using tarvik_common::saturate::add;

bool overlaps(const RenderWindow& window, std::uint64_t start, std::uint64_t count) noexcept {
  if (!window) {
    return true;
  }
  const std::uint64_t window_end = add(window->first, window->second);
  return start < window_end && add(start, count) > window->first;
}

}  // namespace

std::optional<std::uint16_t> MeterSlots::track_slot(std::string_view id) const {
  const auto it = tracks.find(id);
  return it == tracks.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::uint16_t> MeterSlots::send_slot(std::string_view from, std::string_view to) const {
  const auto it = sends.find(std::pair<std::string, std::string>(from, to));
  return it == sends.end() ? std::nullopt : std::optional(it->second);
}

TrackWidths scan_widths(const payload::Payload& session, const SourceLookup& sources,
                        const RenderWindow& window) {
  TrackWidths widths;
  for (const payload::Payload& element : session_document::clips(session)) {
    if (!element.is_object()) {
      continue;
    }
    if (session_document::is_midi_clip(element)) {
      const std::string* track = session_document::string_member(element, "trackId");
      if (track != nullptr) {
        widths[*track].stereo = true;
      }
      continue;
    }
    const auto clip = session_document::read_audio_clip(element);
    if (!clip || !overlaps(window, clip->start_frame, clip->frame_count)) {
      continue;
    }
    const ProgramSource* source = sources.find(clip->source_id);
    if (source == nullptr || !source->window) {
      continue;
    }
    auto it = widths.find(clip->track_id);
    if (it == widths.end()) {
      it = widths.emplace(std::string(clip->track_id), TrackWidth{}).first;
    }
    (source->window->channel_count() < 2 ? it->second.mono : it->second.stereo) = true;
  }
  return widths;
}

const std::optional<TrackRoutes>& track_routes(const mix_graph::MixGraph& graph,
                                               const std::vector<bool>& materialized, RouteCache& cache,
                                               const MeterSlots& slots, std::string_view id, bool mono) {
  const auto key = std::pair<std::string, bool>(id, mono);
  if (const auto it = cache.find(key); it != cache.end()) {
    return it->second;
  }
  std::optional<TrackRoutes> routes;
  if (auto d = graph.distribute_for(id, mono, materialized)) {
    routes.emplace();
    routes->master = d->master;
    for (const auto& tap : d->bus_taps) {
      if (const auto slot = slots.track_slot(tap.bus)) {
        routes->track_taps.push_back({*slot, tap.matrix});
      }
    }
    for (const auto& edge : d->send_edges) {
      if (const auto slot = slots.send_slot(edge.from, edge.to)) {
        routes->send_taps.push_back({*slot, edge.matrix});
      }
    }
    routes->inputs = std::move(d->inputs);
  }
  return cache.emplace(key, std::move(routes)).first->second;
}

std::optional<FoldedBus> folded_bus(const mix_graph::MixGraph& graph, const std::vector<bool>& materialized,
                                    std::string_view id, const MeterSlots& slots, double pan, double gain,
                                    bool mono) {
  FoldedBus folded;
  const auto own_slot = slots.track_slot(id);
  if (graph.flat) {
    folded.route = {mix_routes::stage_matrix(1.0, pan, mono), static_cast<float>(gain)};
    if (own_slot) {
      folded.track_taps.push_back({*own_slot, folded.route});
    }
    return folded;
  }
  auto d = graph.distribute_for(id, mono, materialized);
  if (!d) {
    return std::nullopt;
  }
  folded.route = {d->master, 1.0f};
  if (own_slot) {
    if (const auto stage = graph.stage_for(id, mono)) {
      folded.track_taps.push_back({*own_slot, {*stage, 1.0f}});
    }
  }
  for (const auto& tap : d->bus_taps) {
    if (const auto slot = slots.track_slot(tap.bus)) {
      folded.track_taps.push_back({*slot, {tap.matrix, 1.0f}});
    }
  }
  for (const auto& edge : d->send_edges) {
    if (const auto slot = slots.send_slot(edge.from, edge.to)) {
      folded.send_taps.push_back({*slot, {edge.matrix, 1.0f}});
    }
  }
  folded.inputs = std::move(d->inputs);
  return folded;
}

std::vector<LevelTap> collapsed_lane_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                          std::string_view id) {
  std::vector<LevelTap> taps;
  if (const auto own_slot = slots.track_slot(id)) {
    if (const auto stage = graph.stage_for(id, false); stage && !stage->is_zero()) {
      taps.push_back({*own_slot, {*stage, 1.0f}});
    }
  }
  for (const auto& tap : graph.bus_meter_routes_for(id, false)) {
    if (const auto slot = slots.track_slot(tap.bus)) {
      taps.push_back({*slot, {tap.matrix, 1.0f}});
    }
  }
  return taps;
}

std::vector<LevelTap> collapsed_lane_send_taps(const mix_graph::MixGraph& graph, const MeterSlots& slots,
                                               std::string_view id) {
  std::vector<LevelTap> taps;
  const auto d = graph.distribute_for(id, false, std::vector<bool>(graph.nodes.size(), false));
  if (!d) {
    return taps;
  }
  for (const auto& edge : d->send_edges) {
    if (const auto slot = slots.send_slot(edge.from, edge.to)) {
      taps.push_back({*slot, {edge.matrix, 1.0f}});
    }
  }
  return taps;
}

std::vector<effect_bus_spec::BusOutput> bus_outputs(const std::vector<mix_routes::BusInput>& inputs,
                                                    const std::vector<std::pair<std::string, bool>>& selected) {
  std::vector<effect_bus_spec::BusOutput> outputs;
  for (const auto& input : inputs) {
    for (std::size_t target = 0; target < selected.size(); ++target) {
      if (selected[target].first != input.bus) {
        continue;
      }
      MixMatrix m = input.matrix;
      if (!selected[target].second && input.mono) {
        m.m10 = m.m00;
        m.m11 = m.m01;
      }
      outputs.push_back({target, m, 1.0F});
      break;
    }
  }
  return outputs;
}

EffectBusPlanner EffectBusPlanner::compile(std::span<const payload::Payload> tracks,
                                           const mix_graph::LiveValues& overlay, std::uint32_t device_rate,
                                           bool quiet, const PlannerCapacities& capacities,
                                           double tempo_bpm) {
  (void)tracks, (void)overlay, (void)device_rate, (void)quiet, (void)capacities, (void)tempo_bpm;
  return EffectBusPlanner{};
}

bool EffectBusPlanner::has_chain(std::string_view track_id) const {
  (void)track_id;
  return false;
}

bool EffectBusPlanner::fold_mono(std::string_view track_id, bool mono) const {
  (void)track_id;
  return mono;
}

std::vector<bool> EffectBusPlanner::materialize(const mix_graph::MixGraph& graph, const MeterSlots& slots) {
  (void)slots;
  return std::vector<bool>(graph.nodes.size(), false);
}

std::optional<std::pair<std::size_t, bool>> EffectBusPlanner::materialized_entry(
    std::string_view bus_name) const {
  (void)bus_name;
  return std::nullopt;
}

std::optional<std::size_t> EffectBusPlanner::bus_for(std::string_view, bool, const InstrumentRoute&,
                                                     std::vector<LevelTap>, std::vector<LevelTap>,
                                                     std::vector<BusRow>) {
  return std::nullopt;
}

std::optional<std::size_t> EffectBusPlanner::carrier_for(std::string_view, const InstrumentRoute&,
                                                         std::vector<LevelTap>, std::vector<LevelTap>,
                                                         std::vector<BusRow>) {
  return std::nullopt;
}

std::optional<std::size_t> EffectBusPlanner::monitor_carrier_for(std::string_view, bool,
                                                                 const InstrumentRoute&,
                                                                 std::vector<LevelTap>, std::vector<LevelTap>,
                                                                 std::vector<BusRow>, const MonitorInput&) {
  return std::nullopt;
}

void EffectBusPlanner::push_monitor(std::size_t row, const MonitorInput& input) { (void)row, (void)input; }

void EffectBusPlanner::push_clip(std::size_t row, placed_clip::PlacedClip clip) {
  if (row < buses_.size()) {
    buses_[row].clips.push_back(std::move(clip));
  }
}

void EffectBusPlanner::push_contribution(std::size_t row, placed_clip::PlacedClip clip) {
  if (row < buses_.size()) {
    buses_[row].contributions.push_back(std::move(clip));
  }
}

void EffectBusPlanner::push_lane(std::size_t row, std::size_t lane) {
  if (row < buses_.size()) {
    buses_[row].instrument_lanes.push_back(lane);
  }
}

Finished EffectBusPlanner::finish() { return Finished{std::move(buses_), {}, {}}; }

}  // namespace tarvik_engine_host::effect_bus_order
